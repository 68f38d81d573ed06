/*
 * Compares one directory of the source side of a one-way copy with the stored records and turns
 * each difference into a task. Discovery first checks both roots, then lists the source, pairs
 * names with records and filters the pairs. What remains goes through process to finalize, which
 * stores the task before it queues a further pass for a folder, so a folder's task exists before
 * those of its children. The passes share the session: the pass for the top directory must run
 * first, because it stores the remote path information that each remote listing needs.
 */
#include "internal/pkg/sync/oneway/copyer_discovery.h"

#include <map>
#include <set>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/oneway/copyer_session.h"
#include "internal/pkg/sync/twoway/local_root_guard.h"
#include "internal/pkg/sync/oneway/uploaded_file.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

using structs::NewPath;
using structs::Path;

const std::vector<std::string>& requiredPermissionForUpload() {
  static const std::vector<std::string> letters{"L", "W"};
  return letters;
}

const std::vector<std::string>& requiredPermissionForDownload() {
  static const std::vector<std::string> letters{"L", "R"};
  return letters;
}

// Judges the source side against the record alone; the other side plays no part. Going up, hash
// stays empty, so a file whose time moved from 100 to 200 is an Update even at equal size. Going
// down, the same file with an unchanged hash is only an UpdateMetadata.
structs::Instruction decideCopyInstruction(const fileEntry& entry, const structs::Direction& direction) {
  const structs::DbFileInfo& record = entry.db;
  bool present = false;
  structs::FileType type = structs::FileTypeFile;
  int64_t time = 0, recordTime = 0, size = 0;
  std::string hash;
  if (direction == structs::DirectionUp) {
    present = entry.hasLocal();
    type = entry.local.FileType;
    time = entry.local.ModTime;
    recordTime = record.LocalModTime;
    size = entry.local.Size;
  } else {
    present = entry.hasRemote();
    type = entry.remote.FileType;
    time = entry.remote.ModTime;
    recordTime = record.RemoteModTime;
    size = entry.remote.Size;
    hash = entry.remote.Hash.String();
  }
  // Must come before the type test: the type and times of an absent side are just defaults and say
  // nothing about the entry.
  if (!present) return structs::InstructionDelete;
  if (type != record.FileType) return structs::InstructionChangeType;
  const bool isDir = type == structs::FileTypeDirectory;
  // A file whose size changed within the same second still changed.
  const bool changed = time != recordTime || (!isDir && size != record.Size);
  if (!changed) return structs::InstructionNone;
  if (isDir || (!hash.empty() && hash == record.Hash.String())) return structs::InstructionUpdateMetadata;
  return structs::InstructionUpdate;
}

copyDiscoveryImpl::copyDiscoveryImpl(copyDiscoveryInput in) : in_(std::move(in)) {
  // report calls the handler without testing it, so an empty one is replaced here.
  if (!in_.errorHandle) in_.errorHandle = [](const Error&) {};
}

std::shared_ptr<copyDiscoveryImpl> newCopyDiscovery(copyDiscoveryInput in) {
  return std::make_shared<copyDiscoveryImpl>(std::move(in));
}

void copyDiscoveryImpl::report(const Error& err) {
  // A pass being stopped ends its calls with the cancel error; that is no
  // news for the folder.
  if (isCanceled()) return;
  in_.errorHandle(err);
}

namespace {

bool acceptableName(std::string_view name) { return !structs::ValidateEntryName(name); }

bool endsWithLnk(const std::string& lowerKey) {
  // The length test comes first because size() - 4 is unsigned: for a name of three characters it
  // would wrap to a huge position and compare would throw.
  return lowerKey.size() >= 4 && lowerKey.compare(lowerKey.size() - 4, 4, ".lnk") == 0;
}

}  // namespace

void copyDiscoveryImpl::Discovery() {
  if (isCanceled()) return;
  CopySession& session = *in_.session;
  const libs::Logger& logger = in_.logger;
  const PathTarget& target = in_.pathTarget;
  const SessionRecord record = session.Record();
  logger.Infof("sync directory:tep%v", target.Path.String());
  const Path localAbs = session.GetLocalAbsPath(target.Path);
  const structs::RemotePath remoteAbs = session.GetRemoteAbsPath(structs::RemotePath(target.Path, target.FileId, 0));
  if (logger.V(5)) logger.V(5).Debugf("scan - local: %v  <---> remote: %v", localAbs.String(), remoteAbs.String());
  session.Progress().ScanMessage(target.Path.String());

  const structs::RemotePath remoteRoot = session.GetRemoteRootPath();
  // This check comes first, as on the top directory it also stores the remote path information
  // that getRemoteFileList asserts on. An error and a plain "no" are kept apart: the first is
  // reported as it came, the second as a deleted root.
  if (auto ok = syncRemoteRootNotChanged(); !ok) {
    logger.Errorf("获取云端同步根目录(%v)出错: %v", remoteRoot.String(), ok.error().Message());
    report(ok.error());
    return;
  } else if (!*ok) {
    logger.Errorf("云端同步根目录已被删除: %v", remoteRoot.String());
    report(ErrRemoteRootDeleted);
    return;
  }
  if (auto ok = hasSufficientRemotePermission(); !ok) {
    logger.Errorf("获取云端同步根目录(%v)出错: %v", remoteRoot.String(), ok.error().Message());
    report(ok.error());
    return;
  } else if (!*ok) {
    logger.Errorf("云端同步根目录(%v)权限不足", remoteRoot.String());
    report(ErrInsufficientRemotePermission);
    return;
  }
  // Unlike the two checks above, this one does its lookup for every directory. If the root
  // vanished in the middle of a pass, getLocalFileList would answer with an empty list, and each
  // record of the directory would then look like a deletion.
  if (auto ok = syncLocalRootNotDelete(); !ok) {
    logger.Errorf("获取本地同步根目录(%v)出错: %v", record.LocalRootPath, ok.error().Message());
    report(ok.error());
    return;
  } else if (!*ok) {
    logger.Errorf("本地同步根目录已被删除: %v", record.LocalRootPath);
    report(ErrLocalRootDeleted);
    return;
  }

  // Only the source side is listed and the other list stays empty. An entry that exists on the
  // other side alone, without a record, is therefore never seen by this pass.
  std::vector<structs::RemoteFileInfo> remoteList;
  std::vector<structs::LocalFileInfo> localList;
  const bool up = in_.direction == structs::DirectionUp;
  if (up) {
    auto listed = getLocalFileList(target);
    // The directory is given up when its listing fails. Going on with an empty list would turn its
    // records into deletions.
    if (!listed) {
      logger.Errorf("获取本地目录文件列表出错: path:%v, error:%v", localAbs.String(), listed.error().Message());
      return;
    }
    localList = std::move(*listed);
    if (target.Path.IsEmpty()) {
      // A pass that may delete on the service must not read an unmounted
      // or replaced root as "everything was deleted".
      if (Error e = checkLocalRootMarker(*session.folderHelper(), *in_.localFs, localList, in_.propagateDelete,
                                         logger)) {
        report(e.SameAs(ErrLocalRootReplaced) || e.SameAs(ErrLocalRootEmptied) ? NewNoRetryableStop(e) : e);
        return;
      }
    }
  } else {
    auto listed = getRemoteFileList(target);
    if (!listed) {
      logger.Errorf("获取云端目录文件列表出错: path:%v, error:%v", target.Path.String(), listed.error().Message());
      return;
    }
    remoteList = std::move(*listed);
  }

  auto db = session.GetJournalRepo();
  // A session without a store is treated like a failed read and ends the directory, since without
  // records every entry would look new and be copied again.
  auto records = db ? db->GetFileList(target.Path) : Result<std::vector<structs::DbFileInfo>>(Fail("no store"));
  if (!records) {
    logger.Errorf("查询数据库文件列表出错: path: %v, error: %v", target.Path.String(), records.error().Message());
    return;
  }

  // Pairing by name without regard to case, local side first, then the
  // records, then the remote side. Names that occur twice on one side in
  // different cases cannot live side by side on the service; names that
  // cannot be one local component are refused.
  std::map<std::string, fileEntry> entries;       // by key
  std::map<std::string, std::string> lowerIndex;  // lower-cased name -> key
  std::set<std::string> twins, refused;           // lower-cased names
  {
    // Counted per side, so "A.txt" and "a.txt" both found locally give "a.txt" a count of 2 and
    // make it a twin, while a local "A.txt" and a recorded "a.txt" are simply a pair.
    std::map<std::string, int> localCount, remoteCount;
    for (const auto& l : localList) ++localCount[structs::LowerName(l.Filename)];
    for (const auto& r : remoteList) ++remoteCount[structs::LowerName(r.Filename)];
    for (const auto* counts : {&localCount, &remoteCount}) {
      for (const auto& [lower, n] : *counts) {
        if (n > 1) twins.insert(lower);
      }
    }
  }
  auto interceptor = session.interceptor_;
  for (auto l : localList) {
    if (interceptor) {
      // The interceptor may hand back a changed entry, so the lower-cased name and the path below
      // are taken from its result. When it gives none, the entry stays as listed.
      if (auto processed = interceptor->ProcessLocalFile(l)) l = *processed;
    }
    const std::string lower = structs::LowerName(l.Filename);
    auto child = target.Path.SafeChild(l.Filename);
    if (!child || !acceptableName(l.Filename)) {
      refused.insert(lower);
    } else {
      l.Path = *child;
    }
    // A refused entry is stored all the same. Left out, its record would stand alone in the map
    // and be taken for a deletion; stored, it reaches the refusal in the loop below.
    entries[l.Filename].local = l;
    lowerIndex[lower] = l.Filename;
  }
  for (const auto& d : *records) {
    const std::string lower = structs::LowerName(d.Filename);
    auto it = lowerIndex.find(lower);
    // The spelling met first is the key: with a local "Report.txt", a record "report.txt" joins
    // the entry "Report.txt". Only a name not met before opens an entry of its own.
    const std::string key = it != lowerIndex.end() ? it->second : d.Filename;
    // A record without an inode (from an older version) is taken out so that
    // the entry is matched afresh; it still counts in this pass. Where the
    // volume has no inodes, or the walk copies down and never sees one, the
    // record stays: taking it out would copy the entry again on every pass.
    const bool localWithoutInode = entries.count(key) && entries[key].hasLocal() && entries[key].local.Inode == 0;
    if (up && d.Inode == 0 && !localWithoutInode) {
      // For a folder this also removes every record below it, so the whole subtree is matched
      // afresh and not just the folder.
      if (Error e = db->DelRecord(d.Path, d.IsDir())) {
        logger.Errorf("删除inode为0的数据库操作出错: %v", e.Message());
        return;
      }
    }
    entries[key].db = d;
    lowerIndex[structs::LowerName(key)] = key;
  }
  const Path remoteRootPath = NewPath(record.RemoteRootPath);
  for (auto r : remoteList) {
    const std::string lower = structs::LowerName(r.Filename);
    auto it = lowerIndex.find(lower);
    const std::string key = it != lowerIndex.end() ? it->second : r.Filename;
    auto child = target.Path.SafeChild(r.Filename);
    // These entries stay in the map for the same reason as refused local ones. isRemoteLoop is
    // asked last, so it sees only entries with a usable name and a positive id.
    if (!child || !acceptableName(r.Filename) || r.FileID <= 0 || isRemoteLoop(r.FileID)) {
      refused.insert(lower);
    } else {
      // Needs the path as the service gave it, so it runs before r.Path is replaced below. An
      // entry with nothing left once the root is stripped ends the whole directory, before any
      // task has been made for it.
      if (r.Path.StripParentDir(remoteRootPath).IsEmpty()) {
        logger.Errorf("invalid directory path: absRemotePath: %v, absLocalRootPath: %v, absRemoteRootPath: %v",
                      remoteAbs.String(), record.LocalRootPath, record.RemoteRootPath);
        return;
      }
      // The service's own path is not trusted: the entry sits in this
      // directory under its checked name.
      r.Path = *child;
    }
    entries[key].remote = r;
    lowerIndex[structs::LowerName(key)] = key;
  }

  auto folder = session.folderHelper();
  // Held in a variable of its own because ignore may refer to the object inside it for the whole
  // loop.
  auto judge = folder->IgnoreFileJudge();
  const IgnoreFileJudge& ignore = judge ? *judge : DefaultIgnoreFileJudge();
  // An entry that leaves this loop through continue gets no task and keeps its record, so being
  // filtered is never mistaken for being deleted. The quiet filters stand before the twin and
  // refusal tests, so an ignored name raises no error even if it is also unusable.
  for (auto& [key, entry] : entries) {
    if (isCanceled()) {
      logger.Infof("DiscoveryPhrase已停止,退出文件对比过程");
      return;
    }
    const std::string lower = structs::LowerName(key);
    if (endsWithLnk(lower)) continue;
    if (entry.hasLocal() && entry.local.FileType == structs::FileTypeSkip) continue;
    // Neither file nor folder on the service (a kind of entry a synced
    // folder cannot hold): nothing is done with it.
    if (entry.remote.FileID > 0 && entry.remote.FileType == structs::FileTypeSkip && !refused.count(lower)) continue;
    const bool hasLocal = entry.hasLocal(), hasRemote = entry.hasRemote();
    if (hasLocal && ignore.IsIgnored(entry.local.Filename)) {
      logger.Infof("忽略预定的文件名: %v", entry.local.Filename);
      continue;
    }
    if (hasRemote && ignore.IsIgnored(entry.remote.Filename)) {
      logger.Infof("忽略预定的文件名: %v", entry.remote.Filename);
      continue;
    }
    if (hasLocal && !entry.local.IsDir() && folder->IgnoreBySize(entry.local.Size)) {
      logger.Infof("忽略超过大小限制的文件名: %v", entry.local.Filename);
      continue;
    }
    if (hasRemote && !entry.remote.IsDir() && folder->IgnoreBySize(entry.remote.Size)) {
      logger.Infof("忽略超过大小限制的文件名: %v", entry.remote.Filename);
      continue;
    }
    // Neither twin is copied, as both may have landed in one map entry and there is no telling
    // which of them the record belongs to.
    if (twins.count(lower)) {
      logger.Errorf("skip entry %q of '%v': names that differ only in letter case cannot be synced side by side",
                    key, target.Path.String());
      continue;
    }
    if (refused.count(lower)) {
      logger.Errorf("refuse entry %q of '%v': the name, or the service's description of it, cannot be used", key,
                    target.Path.String());
      report(Error(libs::Sprintf("entry %q of '%v' cannot be copied: its name or its description is not usable",
                                 key, target.Path.String())));
      continue;
    }
    const Path childPath = target.Path.NewChild(key);
    if (folder->IsNoSyncPath(childPath) || folder->IsTempExcludeFile(childPath.String())) {
      logger.Infof("该目录被设置为不同步: %v", childPath.String());
      continue;
    }
    process(entry);
  }
}

void copyDiscoveryImpl::process(const fileEntry& entry) {
  if (entry.hasDb()) {
    processSyncTuple(entry);
  } else {
    processNewTuple(entry);
  }
}

void copyDiscoveryImpl::processSyncTuple(const fileEntry& entry) {
  if (!entry.hasDb()) AssertFail("processSyncTuple without a record");
  CopySession& session = *in_.session;
  const structs::DbFileInfo& record = entry.db;
  // The task starts out as a copy of the record, and only the fields of the source side are
  // overwritten further down. What the record knows of the other side, such as the file id when
  // going up, thus stays in the task and names the copy to be changed.
  TaskItem item;
  item.Instruction = structs::InstructionNone;
  item.Path = record.Path;
  item.Name = record.Filename;
  item.Size = record.Size;
  item.FileType = record.FileType;
  item.Hash = record.Hash.String();
  item.Inode = record.Inode;
  item.LocalModTime = record.LocalModTime;
  item.LocalTime = record.ExtraData.LocalTime;
  item.FileID = record.FileID;
  item.VersionID = record.VersionID;
  item.RemoteModTime = record.RemoteModTime;
  item.ParentFileID = record.ParentFileID;
  item.Direction = in_.direction;
  item.Instruction = decideCopyInstruction(entry, in_.direction);
  const bool up = in_.direction == structs::DirectionUp;
  const structs::SyncConfig config = session.GetFolderConfig();

  if (item.Instruction == structs::InstructionDelete) {
    // Where files are removed after their upload, a local folder is no
    // mirror of its remote copy: deleting it on the service would take the
    // backed-up files with it.
    const bool keepRemote = !in_.propagateDelete || (record.IsDir() && config.DeleteFileAfterUploaded);
    if (keepRemote) {
      // Only the records go, together with all below the path, and the copy on the other side
      // stays. Should the entry turn up again at the source, it has no record and is handled as
      // new.
      if (auto db = session.GetJournalRepo()) (void)db->DelRecord(record.Path, true);
      return;
    }
  }
  // Only a file that still matches its record gets here. One edited after its upload has another
  // time or size, so it becomes an Update and is uploaded again first; it can be removed once a
  // later pass finds it unchanged.
  if (up && config.DeleteFileAfterUploaded && item.Instruction == structs::InstructionNone && !record.IsDir()) {
    uploadedFile file;
    file.absLocalPath = NewPath(session.Record().LocalRootPath).Append(entry.local.Path);
    file.relativePath = record.Path;
    file.size = record.Size;
    file.localModTime = record.LocalModTime;
    file.fileId = record.FileID;
    file.hash = record.Hash.String();
    auto db = session.GetJournalRepo();
    if (Error e = removeUploadedFile(in_.ctx, *in_.localFs, *in_.remoteFs, db.get(), file)) {
      in_.logger.Errorf("failed to remove uploaded file '%v': %v", file.absLocalPath.String(), e.Message());
    } else {
      in_.logger.Infof("delete uploaded file '%v'", file.absLocalPath.String());
    }
    return;
  }
  if (item.Instruction == structs::InstructionUpdate || item.Instruction == structs::InstructionUpdateMetadata) {
    if (up) {
      // The recorded hash belongs to the old content and the local listing brings no new one, so
      // it must not travel with the task.
      item.Hash.clear();
      item.LocalModTime = entry.local.ModTime;
      item.LocalTime = structs::LocalTimes{entry.local.ModTimeNs, entry.local.ChangeTimeNs};
      item.Inode = entry.local.Inode;
      item.Size = entry.local.Size;
      item.LocalExtraAttribute = entry.local.ExtraAttribute;
    } else {
      item.Hash = entry.remote.Hash.String();
      item.RemoteModTime = entry.remote.ModTime;
      item.Size = entry.remote.Size;
      item.RemoteExtraAttribute = entry.remote.ExtraAttribute;
      // A new version is decrypted like the first one was.
      if (item.Instruction == structs::InstructionUpdate && takeKeyFields(entry.remote, item)) return;
    }
  }
  finalize(item);
}

// Without a record the entry can only come from the source listing, so that side is present. The
// -1 values stand for what the other side cannot supply yet, such as the file id of something not
// uploaded.
void copyDiscoveryImpl::processNewTuple(const fileEntry& entry) {
  if (entry.hasDb()) AssertFail("processNewTuple with a record");
  CopySession& session = *in_.session;
  TaskItem item;
  item.Instruction = structs::InstructionNew;
  if (in_.direction == structs::DirectionUp) {
    const auto& l = entry.local;
    item.Hash.clear();
    item.FileID = -1;
    item.VersionID = -1;
    item.RemoteModTime = -1;
    item.ParentFileID = -1;
    item.Path = l.Path;
    item.Name = l.Filename;
    item.Size = l.Size;
    item.FileType = l.FileType;
    item.Inode = l.Inode;
    item.LocalModTime = l.ModTime;
    item.LocalTime = structs::LocalTimes{l.ModTimeNs, l.ChangeTimeNs};
    item.LocalExtraAttribute = l.ExtraAttribute;
    // Going up, the folder's setting decides on encryption; going down, takeKeyFields decides from
    // the key stored with the remote file.
    item.Encrypt = session.folderHelper()->NeedEncrypt();
  } else if (in_.direction == structs::DirectionDown) {
    const auto& r = entry.remote;
    item.LocalModTime = -1;
    item.Path = r.Path;
    item.Name = r.Filename;
    item.FileType = r.FileType;
    item.Hash = r.Hash.String();
    item.FileID = r.FileID;
    item.VersionID = r.VersionID;
    item.RemoteModTime = r.ModTime;
    item.ParentFileID = r.ParentFileID;
    item.RemoteExtraAttribute = r.ExtraAttribute;
    // A folder enters with size 0, whatever size the service lists for it.
    item.Size = r.IsDir() ? 0 : r.Size;
    // On failure the entry is dropped without a task and without touching any record, so a later
    // pass meets it as new again.
    if (takeKeyFields(r, item)) return;
  } else {
    AssertFail("unsupported direction: " + in_.direction.String());
  }
  item.Direction = in_.direction;
  finalize(item);
}

// Fills in the task's encryption fields, with one extra request for a file whose listing left them
// open. An error means the state is unknown and the caller must drop the entry: going on would
// leave Encrypt false, and an encrypted file could be copied as if it were plain.
Error copyDiscoveryImpl::takeKeyFields(const structs::RemoteFileInfo& remote, TaskItem& item) {
  structs::RemoteFileInfo keys = remote;
  if (remote.KeyFieldsUnknown && !remote.IsDir()) {
    auto read = in_.remoteFs->GetFileInfo(in_.ctx, remote.FileID, LibraryFile{remote.IsLibraryFile});
    if (!read) {
      const Error& e = read.error();
      // A file deleted between the listing and this request is an ordinary event, so it is logged
      // but not reported to the folder.
      if (in_.remoteFs->IsNoSuchFileError(e)) {
        in_.logger.Infof("remote file '%v' went away while the folder was read: %v", item.Path.String(), e.Message());
      } else {
        in_.logger.Errorf("cannot tell whether remote file '%v' is stored encrypted: %v", item.Path.String(),
                          e.Message());
        report(Error::WrapWithMessage(e, libs::Sprintf("cannot tell whether remote file '%v' is stored encrypted: %v",
                                                       item.Path.String(), e.Message())));
      }
      return e;
    }
    keys = *read;
  }
  item.Encrypt = !keys.EncryptionKey.empty();
  item.EncryptKeyPair.KeyId = keys.KeyId;
  item.EncryptKeyPair.CipherText = keys.EncryptionKey;
  return {};
}

// When the task cannot be stored, the folder is not entered either, so no child tasks appear
// without their parent's. A Delete is not followed downwards, as the source has nothing left to
// list there.
void copyDiscoveryImpl::finalize(const TaskItem& item) {
  if (Error e = storeTask(item)) {
    in_.logger.Errorf("failed to store task '%v': %v", item.String(), e.Message());
    return;
  }
  const auto& ins = item.Instruction;
  if (ins == structs::InstructionNew || ins == structs::InstructionUpdate || ins == structs::InstructionChangeType ||
      ins == structs::InstructionUpdateMetadata) {
    if (item.IsDir()) createSubDiscovery(item);
  } else if (ins == structs::InstructionNone) {
    // An unchanged folder time does not prove an unchanged subtree: editing a/b/x.txt in place
    // leaves the time of "a" as it was. MayBeInChanged decides whether to look inside; if it says
    // no, the whole subtree is passed over.
    if (item.IsDir() && in_.session->MayBeInChanged(item.Path)) createSubDiscovery(item);
  } else if (ins != structs::InstructionDelete) {
    AssertFail("unsupported instruction: " + ins.String());
  }
}

Error copyDiscoveryImpl::storeTask(const TaskItem& item) {
  // Success without a task, so that finalize can still descend into an unchanged folder.
  if (item.Instruction == structs::InstructionNone) return {};
  CopySession& session = *in_.session;
  if (!item.IsDir()) session.transferSize_.fetch_add(item.Size);
  if (Error e = session.GetTaskRepo()->CreateTask(taskMetadataOf(item))) {
    in_.logger.Errorf("failed to store task: %v", e.Message());
    return e;
  }
  // Told only after CreateTask succeeded, so progress never announces a task that was not stored.
  session.Progress().NoticeNewTask(item.Summary(), TaskStageCreate);
  return {};
}

// remoteAncestors holds the folders above this one, and the current folder is compared separately.
// After descending through 1, 5 and 9, the pass for 9 carries 1 and 5, so an entry with id 1, 5 or
// 9 is a loop. Without this test the walk would go round for ever with ever longer paths.
bool copyDiscoveryImpl::isRemoteLoop(int64_t id) const {
  const auto& up = in_.remoteAncestors;
  if (id != in_.pathTarget.FileId && std::find(up.begin(), up.end(), id) == up.end()) return false;
  in_.logger.Errorf("the service lists folder %v inside itself below '%v'; the entry is left alone", id,
                    in_.pathTarget.Path.String());
  return true;
}

// The input is copied whole, so direction, session and delete policy carry over, and the current
// folder joins the ancestors of the new pass. Going up, a new folder still has the id -1; this
// does no harm, because only remote listings use the id to read a directory.
void copyDiscoveryImpl::createSubDiscovery(const TaskItem& item) {
  copyDiscoveryInput in = in_;
  in.remoteAncestors.push_back(in_.pathTarget.FileId);
  in.pathTarget = PathTarget{in_.pathTarget.Path.NewChild(item.Name), item.FileID};
  in_.queue->Send(newCopyDiscovery(std::move(in)));
}

// ---- root checks ----

Result<bool> copyDiscoveryImpl::syncRemoteRootNotChanged() {
  // Only the pass for the top directory asks the service; deeper ones answer true at once and rely
  // on what that pass stored.
  if (!in_.pathTarget.Path.IsEmpty()) return true;
  CopySession& session = *in_.session;
  const SessionRecord record = session.Record();
  auto info = in_.remoteFs->GetFileInfoVerbose(in_.ctx, record.RemoteRootFileId);
  if (!info) {
    if (in_.remoteFs->IsNoSuchFileError(info.error())) return false;
    return Fail(info.error());
  }
  // The root is looked up by id, so a moved folder is still found and only its path gives the move
  // away. The path information is stored after this test, never for a moved root.
  if (!info->info.Path.Equal(NewPath(record.RemoteRootPath))) {
    in_.logger.Errorf("同步目录已经被移动: %v->%v", session.GetRemoteRootPath().String(), info->info.Path.String());
    return Fail(ErrRemoteRootMoved);
  }
  session.SetRemotePathInfo(info->info.Path, info->verbose);
  return true;
}

Result<bool> copyDiscoveryImpl::hasSufficientRemotePermission() {
  CopySession& session = *in_.session;
  const SessionRecord record = session.Record();
  // Permission is asked for at the root only; any other folder passes without a request.
  if (in_.pathTarget.FileId != record.RemoteRootFileId) return true;
  const auto& letters = in_.direction == structs::DirectionUp ? requiredPermissionForUpload()
                                                              : requiredPermissionForDownload();
  auto ok = in_.remoteFs->HaveSufficientPermission(in_.ctx, record.RemoteRootFileId, letters);
  if (!ok) {
    in_.logger.Errorf("查询文件 '%v' 权限出错: %v", session.GetRemoteRootPath().String(), ok.error().Message());
    return Fail(ok.error());
  }
  return *ok;
}

Result<bool> copyDiscoveryImpl::syncLocalRootNotDelete() {
  const Path root = in_.session->GetLocalRootPath();
  auto info = in_.localFs->GetFileInfo(root);
  if (!info) {
    // A missing root is answered with false, which Discovery turns into ErrLocalRootDeleted. A
    // root that cannot be looked up or has become a file fails with that same error directly, so
    // the folder hears one error for all three.
    if (in_.localFs->IsNoSuchFileError(info.error())) {
      in_.logger.Errorf("本地同步目录已经被删除: %v", root.String());
      return false;
    }
    in_.logger.Errorf("获取本地同步根目录出错: %v, error: %v", root.String(), info.error().Message());
    return Fail(ErrLocalRootDeleted);
  }
  if (!info->IsDir()) {
    in_.logger.Errorf("本地同步根目录已变成了文件: %v", root.String());
    return Fail(ErrLocalRootDeleted);
  }
  return true;
}

// ---- listings ----

Result<std::vector<structs::RemoteFileInfo>> copyDiscoveryImpl::getRemoteFileList(const PathTarget& path) {
  CopySession& session = *in_.session;
  if (!session.IsRemotePathFetched()) AssertFail("remote listing before the remote root was checked");
  const auto verbose = session.GetRemotePathVerboseInfo();
  Result<std::vector<structs::RemoteFileInfo>> listed;
  // A root inside an organization is listed through a call of its own, which takes no progress
  // callback; the count of entries read is shown only for the other kind.
  if (verbose.InOrganization.OrganizationId > 0) {
    listed = in_.remoteFs->OrganizationFileList(in_.ctx, path.FileId, verbose.InOrganization.OrganizationId);
  } else {
    listed = in_.remoteFs->List(in_.ctx, path.FileId, [this, &session](int64_t n) {
      session.Progress().ScanMessage(in_.pathTarget.Path.String() + " " +
                                     i18n::TrFmt("获取云端文件列表: 已读取 %v", n));
    });
  }
  if (!listed) {
    // The folder may have gone since its parent was listed. An empty list lets its records be
    // handled as deletions, whereas any other error is passed on and stops the directory.
    if (in_.remoteFs->IsNoSuchFileError(listed.error())) {
      in_.logger.Infof("云端目录不存在: path:%v, error:%v", path.Path.String(), listed.error().Message());
      return std::vector<structs::RemoteFileInfo>{};
    }
    in_.logger.Errorf("获取云端目录文件列表出错: path:%v, error:%v", path.Path.String(), listed.error().Message());
  }
  return listed;
}

Result<std::vector<structs::LocalFileInfo>> copyDiscoveryImpl::getLocalFileList(const PathTarget& path) {
  CopySession& session = *in_.session;
  // The last callback lets a long listing notice that the pass was canceled, rather than only
  // after all entries have been read.
  auto listed = in_.localFs->List(
      session.GetLocalAbsPath(path.Path),
      [this, &session](int64_t n) {
        session.Progress().ScanMessage(in_.pathTarget.Path.String() + " " +
                                       i18n::TrFmt("获取本地文件列表: 已读取 %v", n));
      },
      [this] { return isCanceled(); });
  if (!listed) {
    // As with the remote listing, a vanished directory counts as empty and its records become
    // deletions. This relies on Discovery having checked the local root just before.
    if (in_.localFs->IsNoSuchFileError(listed.error())) {
      in_.logger.Infof("本地目录不存在: path:%v, error:%v", path.Path.String(), listed.error().Message());
      return std::vector<structs::LocalFileInfo>{};
    }
    in_.logger.Errorf("获取本地目录文件列表出错: path:%v, error:%v", path.Path.String(), listed.error().Message());
  }
  return listed;
}

}  // namespace orvane::sync
