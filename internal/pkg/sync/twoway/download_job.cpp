// Fetching one remote file of a two-way pass onto the disk.
//
// The content arrives in a temporary file beside the target and replaces
// the target only once it is whole, has the hash the pass saw, and the
// target is still what the pass saw there (or what the item is meant to
// clear away). A transfer cut short is tried again after a pause and
// continues from the bytes already written, as long as they are known to
// belong to this very content.
//
// A directory that must make way for a file goes to the trash only when all
// of it is synced; one holding anything else (new, changed, ignored entries,
// conflict copies) is moved aside whole under a conflict name instead.
#include <algorithm>
#include <cctype>

#include "internal/pkg/plugins/errortranslator/errortranslator.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/discovery.h"
#include "internal/pkg/sync/twoway/io.h"
#include "internal/pkg/sync/twoway/job_operations.h"
#include "internal/pkg/sync/twoway/sync_item_job.h"
#include "internal/pkg/sync/twoway/transfer_jobs.h"
#include "internal/pkg/sync/twoway/transfer_support.h"
#include "libs/fmtv/fmtv.h"
#include "libs/hash/background_digest.h"

namespace orvane::sync {

using structs::Path;

namespace {

constexpr int64_t kGiB = 1073741824;
// Progress is stored once this much more than at the last store arrived.
constexpr int64_t kStoreEvery = 104857600;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Passes the bytes through and hashes them.
class hashingReader final : public Reader {
 public:
  hashingReader(Reader& inner, libs::hash::DigestKind kind) : inner_(inner), digest_(kind) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_.Read(buf);
    if (n && *n > 0) {
      digest_.Update(std::span<const char>(buf.data(), *n));
      count_ += static_cast<int64_t>(*n);
    }
    return n;
  }
  int64_t count() const { return count_; }
  std::string hex() { return lower(digest_.HexFinal()); }

 private:
  Reader& inner_;
  libs::hash::BackgroundDigest digest_;
  int64_t count_ = 0;
};

class downloadRun {
 public:
  // Fetches `item`'s remote file to its path. With `replaceExisting` the
  // entry found there makes way (the item means to clear it away); without,
  // only the file the pass saw there may be replaced.
  downloadRun(syncItemJobImpl& job, structs::OrvaneItem& item, bool replaceExisting)
      : job_(job),
        item_(item),
        copy_(item.Instruction == structs::InstructionConflict && isConflictFile(item.FilePath.GetFileName())),
        replaceExisting_(replaceExisting && !copy_),
        log_(job.logger()),
        helper_(*job.folderHelper()),
        localFs_(*job.localFs()),
        remoteFs_(*job.remoteFs()),
        protect_(item_.SecondInstruction == structs::SecondInstructionEncrypt),
        hash_(item_.Hash.String()) {}

  void run();

 private:
  void fail(const Error& err) {
    item_.Success = false;
    item_.Err = err ? err : Error("操作失败");
  }
  DownloadInput input(progressbar& progress);
  Error resumeLast(Download& out);
  Error blockFinish(int64_t finishSize);
  // Stores record_ as the progress of this file.
  Error storeProgress();
  Error beforeReplace();
  // Clears the directory `now` at the target away for the file.
  Error makeWayForFile(const structs::LocalFileInfo& now);
  // Writes the protected form of the plain body into the temporary file.
  Error protectingCopy(Reader& in, Writer& out);

  // Another name for a conflict copy whose own is taken meanwhile.
  Result<Path> nextCopyName();

  syncItemJobImpl& job_;
  structs::OrvaneItem& item_;
  // A conflict copy coming down under a name of its own: it replaces
  // nothing, and takes the next free name when its own is taken.
  const bool copy_;
  const bool replaceExisting_;
  const libs::Logger& log_;
  folderHelper& helper_;
  LocalFs& localFs_;
  RemoteFs& remoteFs_;
  const bool protect_;
  const std::string hash_;
  structs::RemotePath remotePath_;
  Path abs_;
  Path movedTo_;      // where a conflict copy went instead of its own name
  Download record_;  // the progress of this run, shared by its attempts
  int64_t lastStoreSize_ = 0;
  int64_t storedFinish_ = 0;  // what the store holds for this file
};

Error downloadRun::resumeLast(Download& out) {
  out = Download{};
  // The protected copy is not a prefix of the content: it starts over.
  // Without a hash nothing tells whose bytes a leftover file holds.
  if (protect_ || hash_.empty()) return {};
  if (record_.FinishSize > 0) {
    out = record_;
    return {};
  }
  auto db = helper_.GetDb();
  if (!db) return {};
  auto got = db->GetDownload(remotePath_.path(), abs_);
  if (!got) return got.error();
  if (lower(got->Hash) != lower(hash_) || got->FileSize != item_.Size) return {};
  record_ = *got;
  storedFinish_ = got->FinishSize;
  out = record_;
  return {};
}

Error downloadRun::blockFinish(int64_t finishSize) {
  if (protect_) return {};
  record_.Hash = hash_;
  record_.FileSize = item_.Size;
  record_.FinishSize = finishSize;
  if (finishSize - lastStoreSize_ <= kStoreEvery) return {};
  lastStoreSize_ = finishSize;
  return storeProgress();
}

Error downloadRun::storeProgress() {
  record_.UpdatedAt = job_.clock()->Unix();
  auto db = helper_.GetDb();
  if (!db || hash_.empty()) return {};
  SyncDownloadTask t;
  t.SourcePath = remotePath_.path().String();
  t.DestPath = abs_.String();
  t.Download = record_;
  if (Error err = db->SetDownload(t)) return Error(libs::Sprintf("保持下载进度失败: %v", err.Message()));
  storedFinish_ = record_.FinishSize;
  return {};
}

Error downloadRun::beforeReplace() {
  auto now = localFs_.GetFileInfo(abs_);
  if (!now) {
    if (localFs_.IsNoSuchFileError(now.error())) return {};
    return now.error();
  }
  // A copy never replaces what stands at its name: the move goes to the
  // next free name instead.
  if (copy_) return {};
  if (replaceExisting_) {
    // The entry the item replaces makes way only now that its replacement
    // is here, and only a file the pass saw there: one that appeared since
    // is the user's and stays.
    if (now->IsDir()) return makeWayForFile(*now);
    if (item_.Inode == 0 || now->FileType != structs::FileTypeFile || !sameLocalEntry(*now, item_, false)) {
      log_.Warningf("下载完成前本地出现了未同步的文件, 保留本地文件: %v", abs_.String());
      return localFileChangedError(abs_.String());
    }
    if (Error err = localFs_.Remove(abs_)) {
      log_.Errorf("下载文件前,删除本地文件/目录失败: path:%v, error: %v", abs_.String(), err.Message());
      return err;
    }
    return {};
  }
  // Only the file the pass saw may be replaced; one written meanwhile, or
  // one that appeared where the pass saw nothing, is the user's and stays.
  if (item_.Inode == 0 || now->FileType != structs::FileTypeFile || !sameLocalEntry(*now, item_, false)) {
    log_.Warningf("下载完成前本地文件已经改变, 保留本地文件: %v", abs_.String());
    return localFileChangedError(abs_.String());
  }
  return {};
}

Result<Path> downloadRun::nextCopyName() {
  const Path rel = item_.FilePath;
  auto free = freeConflictName(rel.GetFileName(), item_.ConflictFile, item_.RemoteModTime,
                               localNameTaken(localFs_, abs_.Parent()));
  if (!free) return Fail(free.error());
  movedTo_ = rel.Parent().NewChild(*free);
  log_.Warningf("冲突文件名已被占用, 改为: %v -> %v", rel.String(), movedTo_.String());
  return helper_.GetLocalAbsPath(movedTo_);
}

Error downloadRun::makeWayForFile(const structs::LocalFileInfo& now) {
  structs::DbFileInfo seen;
  if (auto db = helper_.GetDb()) {
    auto got = db->GetRecordByPath(item_.FilePath);
    if (got && got->IsValid() && got->IsDir()) seen = *got;
  }
  if (seen.IsValid()) {
    entryRemoval removal = removeSyncedLocalEntry(job_, item_.FilePath, seen, true);
    if (removal.err) {
      log_.Errorf("下载文件前,删除本地目录失败: path:%v, error: %v", abs_.String(), removal.err.Message());
      return removal.err;
    }
    if (removal.gone) return {};
  }
  // Something in it was never synced or changed since: the directory keeps
  // all of it under a conflict name beside the file.
  const std::string name = item_.FilePath.GetFileName();
  auto free = freeConflictName(createConflictName(name, "", now.ModTime), name, now.ModTime,
                               localNameTaken(localFs_, abs_.Parent()));
  if (!free) {
    log_.Errorf("failed to move directory aside: %v: %v", abs_.String(), free.error().Message());
    return free.error();
  }
  const Path aside = abs_.Parent().NewChild(*free);
  if (Error err = localFs_.Move(abs_, aside)) {
    log_.Errorf("failed to move directory aside: %v -> %v: %v", abs_.String(), aside.String(), err.Message());
    return err;
  }
  log_.Warningf("本地目录中有未同步或已改变的内容, 已移到冲突目录: %v -> %v", abs_.String(), aside.String());
  return {};
}

Error downloadRun::protectingCopy(Reader& in, Writer& out) {
  const std::string rel = item_.FilePath.String();
  helper_.AddTempExcludeFile(rel);
  struct endExclusion {
    folderHelper& h;
    const std::string& rel;
    ~endExclusion() { h.DelTempExcludeFile(rel); }
  } onReturn{helper_, rel};

  std::optional<hashingReader> hashing;
  Reader* plain = &in;
  if (item_.Hash.method == structs::HashMethodMd5 || item_.Hash.method == structs::HashMethodSha1) {
    if (!hash_.empty()) {
      hashing.emplace(in, item_.Hash.method == structs::HashMethodMd5 ? libs::hash::DigestKind::Md5
                                                                      : libs::hash::DigestKind::Sha1);
      plain = &*hashing;
    }
  }
  auto interceptor = job_.interceptor() ? job_.interceptor() : interceptor::Dummy();
  auto protectedStream = interceptor->EncryptStream(std::make_unique<fakeSeekerCloser>(*plain));
  if (!protectedStream) return protectedStream.error();
  cancelableReader src(job_.ctx(), **protectedStream);
  auto copied = copyStream(job_.ctx(), src, out);
  Error closed = (*protectedStream)->Close();
  if (!copied) return copied.error();
  if (closed) return closed;
  // The plain bytes never reach the disk as such: check them on the way.
  if (hashing && hashing->count() == item_.Size && hashing->hex() != lower(hash_)) {
    return Error(libs::Sprintf("downloaded content does not match its hash: expected %v", hash_));
  }
  return {};
}

DownloadInput downloadRun::input(progressbar& progress) {
  DownloadInput in;
  in.Remote = remotePath_;
  in.FileSize = item_.Size;
  in.Hash = item_.Hash;
  in.Local = abs_;
  if (protect_) in.Translator = [this](Reader& src, Writer& dst) { return protectingCopy(src, dst); };
  in.Callbacks.CallbackIO = [&progress](int64_t total, int64_t done, int64_t delta) {
    progress.Update(total, done, delta);
  };
  in.Callbacks.CallbackBlockFinish = [this](int64_t n) { return blockFinish(n); };
  in.Callbacks.CallbackComplete = [this] {
    if (auto db = helper_.GetDb()) (void)db->DelDownload(remotePath_.path(), abs_);
  };
  in.Callbacks.ResumeLast = [this](Download& out) { return resumeLast(out); };
  in.Callbacks.BeforeReplace = [this] { return beforeReplace(); };
  if (copy_) in.Callbacks.FinalTarget = [this] { return nextCopyName(); };
  return in;
}

void downloadRun::run() {
  item_.Success = false;
  item_.Err = Error();
  remotePath_ = helper_.GetRemoteAbsPath(structs::RemotePath(item_.FilePath, item_.FileID, item_.VersionID));
  abs_ = helper_.GetLocalAbsPath(item_.FilePath);

  if (Error err = localFs_.CheckFilenameLength(item_.FilePath.String(), item_.IsFile())) {
    log_.Errorf("下文件失败: %v->%v, error: %v", remotePath_.String(), abs_.String(), err.Message());
    return fail(err);
  }

  auto progress = newTransferProgress(job_, structs::DirectionDown);
  const int attempts = static_cast<int>(std::min<int64_t>(1000, 3 + 3 * (std::max<int64_t>(item_.Size, 0) / kGiB)));
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1 && !pauseBeforeRetry(*job_.clock(), job_.ctx(), attempt)) {
      last = job_.ctx().Err() ? job_.ctx().Err() : ErrCanceled;
      break;
    }
    lastStoreSize_ = 0;
    last = remoteFs_.Download(job_.ctx(), input(*progress));
    if (!last.SameAs(plugins::ErrUnexpectedEOF)) break;
    log_.Warningf("download: got unexpected eof error: file: (file-id: %v, local-file: %v)", item_.FileID,
                  abs_.String());
  }
  if (last && !protect_ && record_.FinishSize > storedFinish_) {
    // A cut or a cancelled transfer keeps its bytes; the store says how
    // many, so that the next pass goes on from there and not from the last
    // 100 MiB step (or from the start).
    if (Error err = storeProgress()) log_.Errorf("%v", err.Message());
  }
  if (last) {
    log_.Errorf("下文件失败: %v->%v, error: %v", remotePath_.String(), abs_.String(), last.Message());
    return fail(plugins::TranslateUnexpectedEOF(last));
  }

  if (!movedTo_.IsEmpty()) {
    // The copy lives under the other name; a record planned for its own
    // name goes.
    if (auto db = helper_.GetDb()) {
      auto planned = db->GetRecordByPath(item_.FilePath);
      if (planned && isPlannedConflictCopy(*planned)) (void)db->DelRecord(item_.FilePath, false);
    }
    item_.FilePath = movedTo_;
    abs_ = helper_.GetLocalAbsPath(movedTo_);
  }
  auto info = localFs_.GetFileInfo(abs_);
  if (!info) {
    log_.Errorf("下文件后,获取文件信息出错: %v, error: %v", abs_.String(), info.error().Message());
    return fail(info.error());
  }
  item_.Success = true;
  item_.Err = Error();
  item_.Inode = info->Inode;
  item_.LocalModTime = info->ModTime;
  item_.LocalTime = structs::LocalTimes{info->ModTimeNs, info->ChangeTimeNs};
  if (helper_.RemotePermission() == structs::RemotePermissionRead && helper_.ChangeLocalFilePermission()) {
    (void)localFs_.Chmod(abs_, 0444);
  }
  log_.V(5).Debugf("成功下载文件: %v->%v", remotePath_.String(), abs_.String());
}

}  // namespace

void downloadFileJob(syncItemJobImpl& job) { downloadRun(job, job.item(), job.deleteExistItem()).run(); }

Error downloadConflictCopy(syncItemJobImpl& job, const structs::RemoteFileInfo& remote, const Path& rel) {
  structs::OrvaneItem copy;
  copy.FilePath = rel;
  fillOrvaneItemWithRemoteFileInfo(copy, remote);
  if (job.item().SecondInstruction == structs::SecondInstructionEncrypt || remote.ExtraAttribute.Encrypted) {
    copy.SecondInstruction = structs::SecondInstructionEncrypt;
  }
  downloadRun(job, copy, false).run();
  return copy.Success ? Error() : copy.Err;
}

}  // namespace orvane::sync
