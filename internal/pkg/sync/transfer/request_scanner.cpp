// The request scanner: runs the accepted sessions one after another and
// expands each request into persisted tasks, one per file and per folder.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"
#include "internal/pkg/sync/transfer/transfer_paths.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

namespace {

using namespace std::chrono_literals;

// Removes the session from the scanning table on every way out.
struct scanningGuard {
  // Must hold a callable before the guard goes out of scope: calling an empty std::function
  // throws, and a throw out of a destructor ends the process.
  std::function<void()> done;
  ~scanningGuard() { done(); }
};

// What a walked local folder hands to the entries below it: the task they hang under and the
// remote folder they go into. The remote id is -1 for a folder this scan queues, since its remote
// counterpart has no known id yet.
struct simpleTaskInfo {
  uint64_t TaskId = 0;
  int64_t RemoteFileId = 0;
};

// Builds display text for the failure event of a whole request. A path that itself holds a comma
// cannot be told apart afterwards, so the result is not meant to be split again.
std::string joinSources(const FileTransferRequest& req) {
  std::string out;
  for (const auto& s : req.Src) {
    if (!out.empty()) out += ",";
    out += s.Path;
  }
  return out;
}

}  // namespace

// Ends when the manager's context is done or when the queue's Read gives no item. One scan
// finishes before the next is read, so a long walk delays the requests behind it.
void fileTransferManagerImpl::scanningLoop() {
  while (!ctx_.Done()) {
    std::optional<std::shared_ptr<TransferSession>> item = sessionQueue_->Read();
    if (!item) return;
    std::shared_ptr<TransferSession> session = std::move(*item);
    // Anything that is not an upload is taken as a download below, so an empty direction has to be
    // stopped here rather than scanned the wrong way.
    Assert(session && !session->Direction.empty(), "a transfer session without direction");
    if (session->Direction == structs::DirectionUp) {
      scanningUploadSession(session);
    } else {
      scanningDownloadSession(session);
    }
    // Comes after the scan because it deletes the stored request: dropped earlier, a crash in
    // mid-scan would lose the rest. It also runs when the scan gave up early or the request was
    // cancelled, so such a request is not scanned again at the next start. Only a stop of the
    // manager keeps the record.
    endScanSession(*session);
    // Every task of the request is stored now: its dispatcher takes them at
    // once instead of at the end of its idle second. (Not at each task: a
    // bundle taken while the scan still adds files would hold only a few.)
    if (nudgeDispatchers_) nudgeOf(session->Direction).Nudge();
  }
}

// ---- upload sessions ----

void fileTransferManagerImpl::scanningUploadSession(std::shared_ptr<TransferSession> session) {
  logger_.Infof("start to scan upload session: %v", session->Req.String());
  runUploadSession(*session);
}

// Runs the same scan in the calling thread, without the session queue and without endScanSession.
// A session whose RecordId is 0 goes through without touching the stored requests, as
// beginScanSource and tasksOfResumedSource return at once for it.
void fileTransferManagerImpl::doUploadAfterEdit(std::shared_ptr<TransferSession> session) {
  logger_.Infof("start to upload session of edit file: %v", session->Req.String());
  runUploadSession(*session);
}

// Checks the destination and the encryption scheme once, then walks the sources in order. Nothing
// is returned: failures reach the user as scanning events, and tasks already stored stay queued
// when a later step fails.
void fileTransferManagerImpl::runUploadSession(TransferSession& session) {
  scanningGuard guard{[&] { endScanning(session); }};
  const FileTransferRequest& req = session.Req;
  TransferLivingData& living = *uploadLivingData_;

  structs::Path remoteRoot = structs::NewPath("/");
  // Id 0 stands for the remote root: no query is made and remoteRoot stays "/". For another id the
  // service must confirm a folder, whose path then becomes the prefix of each task's RemotePath.
  if (req.Dest.RemoteFileId != 0) {
    std::string failure;
    Result<structs::RemoteFileInfo> dest =
        remoteFs_->GetFileInfo(ctx_, req.Dest.RemoteFileId, LibraryFile{req.Dest.IsLibraryFile});
    if (!dest) {
      logger_.Errorf("fail to query remote dest %v in upload session %v: %v", req.Dest.String(), req.String(),
                     dest.error());
      failure = i18n::TrFmt("无法获取云端目录(file-id: %v)的信息: %v", req.Dest.RemoteFileId, dest.error().Message());
    } else if (dest->FileType != structs::FileTypeDirectory) {
      logger_.Errorf("remote dest %v in upload session %v is file, not directory", req.Dest.String(), req.String());
      failure = i18n::TrFmt("云端指定保存目录(file-id: %v)是文件", req.Dest.RemoteFileId);
    } else {
      remoteRoot = dest->Path;
    }
    if (!failure.empty()) {
      // No task exists yet, so the failure is shown as a made-up finished one: all sources joined
      // as its local path, and the same moment as start and end. The return gives up the whole
      // request, since all its sources share this destination.
      TaskDetail d;
      d.Direction = session.Direction;
      d.LocalPath = joinSources(req);
      d.RemoteFileId = req.Dest.RemoteFileId;
      d.TaskState = TaskStateFail;
      d.Msg = failure;
      d.CreateTime = d.FinishTime = clock_->Unix();
      eventSender_->Send(Event{EventFileTransferScanning, Json(living.DetailWithTaskDetail(d))});
      return;
    }
  }
  // Tested before the first createTask, so that a request with an unknown scheme leaves no tasks
  // behind.
  if (session.IsEncryptUpload() && req.Encrypt.Scheme != EncryptSchemeETF) {
    logger_.Errorf("unsupported encrypt scheme '%v'", req.Encrypt.Scheme);
    eventSender_->Send(Event{EventFileTransferScanning,
                             Json(living.DetailWithTaskScanning(TaskScanning{
                                 0, i18n::TrFmt("不支持的加密模式: %v", req.Encrypt.Scheme), true}))});
    return;
  }

  // Ends a walk early without counting as a failure. An encrypted source becomes one task for its
  // top entry, so its walk is broken off right after that entry, and the check behind the walk
  // recognises this sentinel.
  const Error errBreak = Error::Sentinel("break");
  int64_t taskCount = 0;
  std::function<void(Event)> msgSender = throttleMessageSender();
  // Each time a whole bundle's worth of tasks (a first task and as many as
  // a bundle takes with it) is stored, the upload dispatcher looks at once:
  // the first bundle is then as full as after the scan, and it is sent
  // while the scan goes on. (Smaller steps would start bundles holding only
  // the few files stored so far.)
  int64_t wakeEvery = 0;
  if (nudgeDispatchers_ && remoteFs_ && remoteFs_->IsBundlerUploadEnabled()) {
    // With a TakeLimit of 99, for example, this is 100, and the dispatcher is woken at tasks 100,
    // 200 and so on. The count runs across all sources of the request and includes folders.
    wakeEvery = 1 + PrepareBundleUploadInput::TakeLimit(remoteFs_->FileLimitOfBundlerUpload());
  }
  // NextSource is read only for the start: 0 for a new request, the source reached before the
  // restart for a resumed one. beginScanSource moves it along during the loop, which is why the
  // loop has an index of its own.
  for (size_t index = session.NextSource; index < req.Src.size(); ++index) {
    if (session.Ctx.Done()) break;
    const TransferFileSource& src = req.Src[index];
    // Entries a resumed source queued before the restart, by local path.
    std::map<std::string, uint64_t> made;
    for (const FileTransferEntity& t : tasksOfResumedSource(session, index)) made[t.LocalPath] = t.Id;
    // Has to run before the source's first createTask. It notes a task id as the floor, and a
    // resume finds this source's tasks by their ids being above it.
    beginScanSource(session, index);
    const std::string clean = structs::NewPath(src.Path).StripTailSlash().String();
    const std::string baseParent = getParentPath(clean);
    // The folder above the source gets task 0 and the destination's remote id, so the source
    // itself passes the parent lookup below and becomes a top-level task.
    std::map<std::string, simpleTaskInfo> taskIds{{baseParent, simpleTaskInfo{0, req.Dest.RemoteFileId}}};
    Error walked = walkOrdered(clean, [&](const WalkEntry& e) -> Error {
      if (session.Ctx.Done()) return session.Ctx.Err();
      // An entry that cannot be read is logged and left out; the walk goes on with the others, and
      // no failure event is sent for it.
      if (e.err) {
        logger_.Errorf("filepath.Walk error: file: %v, err: %v", e.path, e.err);
        return {};
      }
      // Relies on the walk giving a folder before its contents: the folder's own visit puts it
      // into taskIds. A missing parent ends the walk of this source, as the entry could not be
      // attached anywhere.
      auto parent = taskIds.find(getParentPath(e.path));
      if (parent == taskIds.end()) return Error("parent task is not found");
      if (e.type != structs::FileTypeFile && e.type != structs::FileTypeDirectory) {
        logger_.Infof("upload ignore this none-regular file: %v", e.path);
        return {};
      }
      const bool isDir = e.type == structs::FileTypeDirectory;
      // If "/home/a/docs" was queued as task 57 before the restart, it is entered here as {57,
      // -1}, and a file below it that was not yet queued gets 57 as its parent. Entries found here
      // raise neither taskCount nor the living counters. For an encrypted source the one task
      // already covers everything, so the walk ends.
      if (auto done = made.find(e.path); done != made.end()) {
        if (isDir) taskIds[e.path] = simpleTaskInfo{done->second, -1};
        return req.Encrypt.Scheme == EncryptSchemeETF ? errBreak : Error{};
      }
      // Keeps the source's own name in the remote path. With baseParent "/home/a", the file
      // "/home/a/docs/x.txt" gives "/docs/x.txt", which is then placed below remoteRoot.
      std::string rel = e.path.starts_with(baseParent) ? e.path.substr(baseParent.size()) : e.path;
      FileTransferEntity t;
      t.ParentTaskId = parent->second.TaskId;
      t.LocalPath = e.path;
      t.FileName = std::filesystem::path(e.path).filename().string();
      t.IsLibraryFile = req.Dest.IsLibraryFile;
      t.RemotePath = remoteRoot.NewChild(rel).String();
      t.FileSize = isDir ? 0 : e.size;
      t.Direction = structs::DirectionUp;
      t.FileType = isDir ? structs::FileTypeDirectory : structs::FileTypeFile;
      // For an entry inside a folder of this upload this is -1, so ParentTaskId is the link that
      // counts there; only the top entry carries the real destination id.
      t.RemoteParentFileId = parent->second.RemoteFileId;
      t.EncryptScheme = req.Encrypt.Scheme;
      t.State = TaskStateWaiting;
      t.CreateTime = clock_->Unix();
      const bool etf = t.EncryptScheme == EncryptSchemeETF;
      if (etf && isDir) {
        // The packed folder's size is estimated from its files and their
        // paths; links and other entries are not packed and not counted.
        int64_t sum = 0;
        Error sized = walkOrdered(e.path, [&](const WalkEntry& inner) -> Error {
          if (session.Ctx.Done()) return session.Ctx.Err();
          if (inner.err) {
            logger_.Errorf("filepath.Walk error: file: %v, err: %v", inner.path, inner.err);
            return {};
          }
          // A file of 1000 bytes at "/home/a/docs/x.txt", a path of 18 bytes, adds 1018. Folders
          // add nothing.
          if (inner.type == structs::FileTypeFile) sum += inner.size + static_cast<int64_t>(inner.path.size());
          return {};
        });
        if (sized) return sized;
        t.FileSize = sum;
      }
      // The password is handed over beside the task, and only for an encrypted one; the entity
      // itself carries just the scheme. A failed store ends the walk of this source, and the next
      // source is still tried.
      Result<FileTransferEntity> created = createTask(t, etf ? &req.Encrypt.Password : nullptr);
      if (!created) return created.error();
      if (isDir) {
        // The folder counters rise but TotalSize does not, so the estimated size of an encrypted
        // folder is kept in its task and not in the total.
        living.AllFolders.AddOne();
        living.RemainFolders.AddOne();
        taskIds[e.path] = simpleTaskInfo{created->Id, -1};
      } else {
        living.AllFiles.AddOne();
        living.RemainFiles.AddOne();
        living.TotalSize.Add(created->FileSize);
      }
      ++taskCount;
      msgSender(Event{EventFileTransferScanning, Json(living.DetailWithTaskScanning(TaskScanning{taskCount, "", false}))});
      if (wakeEvery > 0 && taskCount % wakeEvery == 0) uploadNudge_.Nudge();
      return etf ? errBreak : Error{};
    });
    // Three outcomes are no failure: a complete walk, the deliberate break, and a cancel. The
    // cancel needs both tests, so that a real error which merely coincides with a cancelled
    // session is still reported.
    if (!walked || Is(walked, errBreak) || (session.Ctx.Done() && Is(walked, session.Ctx.Err()))) continue;
    logger_.Errorf("fail to scan files of session %v: %v", req.String(), walked);
    eventSender_->Send(Event{EventFileTransferScanning,
                             Json(living.DetailWithTaskScanning(TaskScanning{
                                 taskCount, i18n::TrFmt("扫描上传文件失败: %v", walked.Message()), true}))});
  }
}

// ---- download sessions ----

void fileTransferManagerImpl::scanningDownloadSession(std::shared_ptr<TransferSession> sessionPtr) {
  TransferSession& session = *sessionPtr;
  const FileTransferRequest& req = session.Req;
  logger_.Infof("start to scan download session: %v", req.String());
  scanningGuard guard{[&] { endScanning(session); }};
  TransferLivingData& living = *downloadLivingData_;
  eventSender_->Send(Event{EventFileTransferScanning,
                           Json(living.DetailWithTaskScanning(TaskScanning{0, i18n::Tr("获取文件列表中"), false}))});
  int64_t taskCount = 0;
  std::function<void(Event)> msgSender = throttleMessageSender();
  // Captures taskCount by reference, so each failure event shows the number of tasks stored up to
  // that moment.
  auto scanError = [&](const std::string& text) {
    eventSender_->Send(Event{EventFileTransferScanning,
                             Json(living.DetailWithTaskScanning(
                                 TaskScanning{taskCount, i18n::TrFmt("扫描下载任务失败: %v", text), true}))});
  };

  for (size_t index = session.NextSource; index < req.Src.size(); ++index) {
    if (session.Ctx.Done()) break;
    const TransferFileSource& src = req.Src[index];
    // Entries a resumed source queued before the restart, by remote id.
    std::map<int64_t, FileTransferEntity> made;
    for (FileTransferEntity& t : tasksOfResumedSource(session, index)) made[t.RemoteFileId] = std::move(t);
    beginScanSource(session, index);
    Result<RemoteFs::VerboseInfo> info = getRemoteFileInfo(src);
    if (!info) {
      logger_.Errorf("fail to query remote target(remote-file-id: %v) of download session (Src: %v, Dest: %v): %v",
                     src.RemoteFileId, src.String(), req.Dest.String(), info.error());
      TaskDetail d;
      d.Direction = session.Direction;
      d.LocalPath = req.Dest.Path;
      d.RemotePath = libs::Sprintf("path: %v, remote-file-id: %v", src.Path, src.RemoteFileId);
      d.RemoteFileId = req.Dest.RemoteFileId;
      d.TaskState = TaskStateFail;
      d.Msg = i18n::TrFmt("无法获取下载文件(file-id: %v)信息: %v", src.RemoteFileId, info.error().Message());
      d.CreateTime = d.FinishTime = clock_->Unix();
      eventSender_->Send(Event{EventFileTransferScanning, Json(living.DetailWithTaskDetail(d))});
      return;
    }
    const structs::RemoteFileInfo& root = info->info;
    logger_.Infof("download scan: target: (path: %v, file-id: %v, version-id: %v)->%v", root.Path.String(),
                  root.FileID, root.VersionID, req.Dest.Path);

    // A name from the service becomes a local path component only when it
    // is one plain component; the target is then a free name in the folder.
    Result<std::string> localPath = Fail(Error("no target"));
    if (auto before = made.find(root.FileID); before != made.end()) {
      // The target chosen before the restart stays the target.
      localPath = before->second.LocalPath;
      // An unfinished target is reserved again, so that a later source of the same name is not
      // given its path. A finished one is left to the check of the disk in reserveDownloadTarget.
      if (!before->second.Success) AddTransientDownloadRoot(*localPath);
    } else {
      localPath = reserveDownloadTarget(req.Dest.Path, root.Filename);
    }
    if (!localPath) {
      logger_.Errorf("fail to scan tasks of download(direction: %v, src: %v, dest: %v): %v",
                     session.Direction.String(), src.String(), req.Dest.String(), localPath.error());
      scanError(localPath.error().Message());
      continue;
    }
    std::shared_ptr<FileInfoTree> tree;
    // Asks for the whole tree in one go where the service offers it. When that fails, tree stays
    // null and the walk lists folder by folder instead, so the error is logged but not shown to
    // the user.
    if (root.IsDir() && !src.IsLibraryFile && remoteFs_->Config().HasListBatch) {
      Result<std::shared_ptr<FileInfoTree>> batch =
          remoteFs_->FileListBatch(ctx_, root.FileID, [&](int64_t count) {
            eventSender_->Send(Event{
                EventFileTransferScanning,
                Json(living.DetailWithTaskScanning(
                    TaskScanning{0, libs::Sprintf(i18n::Tr("批量获取云端文件列表: 已读取 %v"), count), false}))});
          });
      if (batch) {
        tree = *batch;
      } else {
        logger_.Errorf("failed to list-batch(file-id: %v): %v", root.FileID, batch.error());
      }
    }
    // Above 0 it selects the organization listing for the folders below. Lookups of a version or a
    // library file return an empty verbose part, so they use the ordinary listing.
    const int64_t organizationId = info->verbose.InOrganization.OrganizationId;
    // Keyed by remote folder id and seeded with the target's own parent. For a target 40 inside
    // folder 7 it starts as {7: 0}; once the target is stored as task 101 it also holds {40: 101},
    // under which the children of 40 are attached.
    std::map<int64_t, uint64_t> taskIds{{root.ParentFileID, 0}};
    std::set<int64_t> walkedFolders;  // a listing that names a folder again must not make the walk endless
    // Local paths are built from the chosen target, not from the remote name. If folder "docs" was
    // given "/dl/docs-2", rel starts with "docs-2" and a child lands in "/dl/docs-2/a.txt", while
    // the FileName of the folder's task stays "docs".
    const std::string destDir = getParentPath(*localPath);

    // Depth first, storing a folder's task before listing its children, which need its task id. It
    // is a std::function because the lambda calls itself by this name.
    std::function<Error(const structs::RemoteFileInfo&, const std::string&)> walk =
        [&](const structs::RemoteFileInfo& entry, const std::string& rel) -> Error {
      if (session.Ctx.Done()) return session.Ctx.Err();
      auto parent = taskIds.find(entry.ParentFileID);
      if (parent == taskIds.end()) {
        logger_.Errorf("invalid state: parent task is not set");
        return Error("invalid task state");
      }
      std::optional<uint64_t> madeId;
      if (auto before = made.find(entry.FileID); before != made.end()) madeId = before->second.Id;
      FileTransferEntity t;
      t.ParentTaskId = parent->second;
      t.LocalPath = destDir + "/" + rel;
      t.FileName = entry.Filename;
      t.IsLibraryFile = src.IsLibraryFile;
      t.RemoteFileId = entry.FileID;
      t.RemotePath = entry.Path.String();
      t.VersionId = entry.VersionID;
      t.FileSize = entry.Size;
      t.Direction = structs::DirectionDown;
      t.FileType = entry.IsDir() ? structs::FileTypeDirectory : structs::FileTypeFile;
      t.EncryptScheme = req.Encrypt.Scheme;
      t.State = TaskStateWaiting;
      t.CreateTime = clock_->Unix();
      const bool etf = t.EncryptScheme == EncryptSchemeETF;
      if (madeId) {
        // Queued before the restart; only a folder's children may still be
        // missing.
        if (!entry.IsDir()) return {};
        taskIds[entry.FileID] = *madeId;
      } else {
        Result<FileTransferEntity> created = createTask(t, etf ? &req.Encrypt.Password : nullptr);
        if (!created) return created.error();
        rememberListedVersion(created->Id, entry);
        if (entry.IsDir()) {
          taskIds[entry.FileID] = created->Id;
          living.RemainFolders.AddOne();
          living.AllFolders.AddOne();
        } else {
          living.RemainFiles.AddOne();
          living.AllFiles.AddOne();
          living.TotalSize.Add(entry.Size);
        }
        ++taskCount;
        msgSender(
            Event{EventFileTransferScanning, Json(living.DetailWithTaskScanning(TaskScanning{taskCount, "", false}))});
      }
      if (!entry.IsDir()) return {};

      // A failed listing ends the walk of the whole source, after the folder's own task and those
      // before it were stored.
      Result<std::vector<structs::RemoteFileInfo>> children =
          tree ? tree->List(entry.FileID) : getChildrenOfRemoteFile(entry.FileID, organizationId, entry.IsLibraryFile);
      if (!children) return children.error();
      // Noted before descending: if folder 5 lists 6 and 6 lists 5 again, the second 5 is found
      // here and skipped. The set covers the whole source, so a folder that turns up again
      // elsewhere is skipped as well.
      walkedFolders.insert(entry.FileID);
      for (const auto& child : *children) {
        if (child.FileType == structs::FileTypeSkip) {
          logger_.Warningf("skip remote entry (file-id: %v) below '%v': neither file nor folder", child.FileID, rel);
          continue;
        }
        if (child.IsDir() && walkedFolders.count(child.FileID) > 0) {
          logger_.Errorf("skip remote folder (file-id: %v) below '%v': the service lists it inside itself",
                         child.FileID, rel);
          scanError("the service lists a folder inside itself");
          continue;
        }
        // Checked before the name is joined to rel, because from there on it is part of a local
        // path. The target's own name gets the same check in reserveDownloadTarget.
        if (Error bad = structs::ValidateEntryName(child.Filename)) {
          // One entry with a name that cannot be a local file fails alone.
          logger_.Errorf("skip remote entry (file-id: %v) below '%v': %v", child.FileID, rel, bad);
          scanError(bad.Message());
          continue;
        }
        if (Error err = walk(child, rel + "/" + child.Filename)) return err;
      }
      return {};
    };
    Error walked = walk(root, std::filesystem::path(*localPath).filename().string());
    if (!walked || (session.Ctx.Done() && Is(walked, session.Ctx.Err()))) continue;
    logger_.Errorf("fail to scan tasks of download(direction: %v, src: %v, dest: %v): %v", session.Direction.String(),
                   src.String(), req.Dest.String(), walked);
    scanError(walked.Message());
  }
}

// Up to three tries, with a second's wait after each failure. A version id takes precedence over
// the library flag, and only the plain case fills the verbose part. The calls and waits watch the
// manager's context, so cancelling a single request does not interrupt them.
Result<RemoteFs::VerboseInfo> fileTransferManagerImpl::getRemoteFileInfo(const TransferFileSource& src) {
  Error last;
  for (int i = 0; i < 3; ++i) {
    Result<RemoteFs::VerboseInfo> got;
    if (src.VersionId > 0) {
      auto r = remoteFs_->GetFileVersionInfo(ctx_, src.RemoteFileId, src.VersionId, LibraryFile{src.IsLibraryFile});
      got = r ? Result<RemoteFs::VerboseInfo>(RemoteFs::VerboseInfo{*r, {}}) : Fail(r.error());
    } else if (src.IsLibraryFile) {
      auto r = remoteFs_->GetFileInfo(ctx_, src.RemoteFileId, LibraryFile{true});
      got = r ? Result<RemoteFs::VerboseInfo>(RemoteFs::VerboseInfo{*r, {}}) : Fail(r.error());
    } else {
      got = remoteFs_->GetFileInfoVerbose(ctx_, src.RemoteFileId);
    }
    if (got) {
      // Set from the request, because the walk passes the flag of this entry on when it lists the
      // target's children.
      got->info.IsLibraryFile = src.IsLibraryFile;
      return got;
    }
    last = got.error();
    if (!clock_->SleepFor(ctx_, 1s)) break;
  }
  return Fail(last);
}

// Up to three tries, answering the last error when all fail. The ordinary listing waits a second
// between tries; the organization listing is repeated at once.
Result<std::vector<structs::RemoteFileInfo>> fileTransferManagerImpl::getChildrenOfRemoteFile(int64_t fileId,
                                                                                            int64_t organizationId,
                                                                                            bool isLibraryFile) {
  Error last;
  for (int i = 0; i < 3; ++i) {
    Result<std::vector<structs::RemoteFileInfo>> got =
        organizationId > 0 ? remoteFs_->OrganizationFileList(ctx_, fileId, organizationId)
                           : remoteFs_->List(ctx_, fileId, nullptr, LibraryFile{isLibraryFile});
    if (got) return got;
    last = got.error();
    if (organizationId <= 0 && !clock_->SleepFor(ctx_, 1s)) break;
    // Needed for the organization listing, which skips the sleep and so would not notice a stop
    // there.
    if (ctx_.Done()) break;
  }
  return Fail(last);
}

// Picks the local path and reserves it in one step. Two sources both named "a.txt" show why: the
// first reserves "/dl/a.txt" while nothing is on the disk yet, and the second then sees it as
// taken and gets another name.
Result<std::string> fileTransferManagerImpl::reserveDownloadTarget(const std::string& destDir,
                                                                    const std::string& name) {
  if (Error bad = structs::ValidateEntryName(name)) return Fail(bad);
  Result<structs::Path> joined = structs::NewPath(destDir).SafeChild(name);
  if (!joined) return Fail(joined.error());
  // A name counts as taken when an earlier scan chose it, when something
  // is there, and when the disk cannot tell: a failed query must never
  // lead a download onto an existing file.
  auto taken = [this](const std::string& path) {
    if (IsTransientDownloadRoot(path)) return true;
    Result<bool> exists = localFs_->FileExist(structs::NewPath(path));
    if (!exists) {
      logger_.Errorf("cannot query local file info '%v': %v", path, exists.error());
      return true;
    }
    return *exists;
  };
  std::string path = joined->String();
  if (taken(path)) {
    // Uses the same test for its candidates, so the replacement name avoids earlier reservations
    // as well as existing files.
    Result<std::string> free = clashFreePath(ctx_, joined->Parent().String(), name, taken);
    if (!free) return Fail(free.error());
    path = *free;
  }
  AddTransientDownloadRoot(path);
  return path;
}

}  // namespace orvane::sync
