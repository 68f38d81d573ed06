// Sending one local file of a two-way pass to the service.
//
// The service always receives the plain content; a file protected by the
// data-protection plug-in is read through its decrypted view. What the
// service stored is only recorded as synced when it is what the pass
// hashed: the job hashes what it sends and looks at the file again before
// the last bytes go out, abandoning the upload when the file changed; a
// version the service took all the same is recorded as the service's, with
// no local state to match, so the next pass sends the change. A change of the local file's protection is made after
// the upload, in a read of its own, and the converted copy replaces the
// file only while the file is still the one that was uploaded.
#include <algorithm>
#include <cctype>
#include <functional>

#include "internal/pkg/sync/twoway/io.h"
#include "internal/pkg/sync/twoway/job_operations.h"
#include "internal/pkg/sync/twoway/sync_item_job.h"
#include "internal/pkg/sync/twoway/transfer_jobs.h"
#include "internal/pkg/sync/twoway/local_conversion.h"
#include "internal/pkg/sync/twoway/transfer_support.h"
#include "libs/fmtv/fmtv.h"
#include "libs/hash/background_digest.h"

namespace orvane::sync {

using structs::Path;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Hashes the bytes the uploader reads, as long as it reads them in order
// from the first byte on (on a thread beside the upload; the last read waits
// for the digest). Reading a part again after a rewind adds nothing;
// a jump past bytes not yet hashed stops the hashing (the upload then
// resumed after parts sent earlier, and only the looks at the file vouch
// for it).
//
// The read that hands out the last bytes is the last moment before the
// service can take the file as complete: there `lastLook` is asked whether
// the file is still the one the pass hashed (given the digest of what was
// sent, when every byte passed through). When it says no, or the file ends
// early, the read fails and the upload is abandoned before the service
// commits anything.
class hashingStream final : public interceptor::ReadSeekCloser {
 public:
  using lastLookFn = std::function<Error(const std::optional<std::string>& digest)>;

  hashingStream(std::unique_ptr<interceptor::ReadSeekCloser> inner, std::optional<libs::hash::DigestKind> kind,
                int64_t size, lastLookFn lastLook)
      : inner_(std::move(inner)), size_(size), lastLook_(std::move(lastLook)) {
    if (kind) digest_.emplace(*kind);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (changed_) return Fail(changed_);
    auto n = inner_->Read(buf);
    if (!n) return n;
    if (*n == 0 && pos_ < size_ && !buf.empty()) return Fail(refuse(lastLook_ ? lastLook_(std::nullopt) : Error()));
    const int64_t end = pos_ + static_cast<int64_t>(*n);
    if (digest_ && !lost_ && pos_ <= hashed_ && end > hashed_) {
      const size_t skip = static_cast<size_t>(hashed_ - pos_);
      digest_->Update(std::span<const char>(buf.data() + skip, *n - skip));
      hashed_ = end;
      if (hashed_ >= size_) whole_ = lower(digest_->HexFinal());
    }
    if (pos_ < size_ && end >= size_ && lastLook_) {
      if (Error err = lastLook_(wholeDigest())) return Fail(refuse(err));
    }
    pos_ = end;
    return n;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    auto p = inner_->Seek(offset, whence);
    if (!p) {
      lost_ = true;
      return p;
    }
    pos_ = *p;
    if (pos_ > hashed_) lost_ = true;
    return p;
  }
  Error Close() override { return inner_->Close(); }

  // The digest of the whole content, when every byte of it passed through
  // in order; empty otherwise.
  std::optional<std::string> wholeDigest() const {
    if (lost_ || hashed_ != size_) return std::nullopt;
    return whole_;
  }
  // Whether the upload was abandoned because the file changed under it.
  bool changed() const { return static_cast<bool>(changed_); }

 private:
  Error refuse(Error err) {
    changed_ = err ? err : Error("the file ended before its size");
    return changed_;
  }

  std::unique_ptr<interceptor::ReadSeekCloser> inner_;
  std::optional<libs::hash::BackgroundDigest> digest_;
  const int64_t size_;
  const lastLookFn lastLook_;
  std::optional<std::string> whole_;
  int64_t pos_ = 0;
  int64_t hashed_ = 0;
  bool lost_ = false;
  Error changed_;
};

std::optional<libs::hash::DigestKind> digestKindOf(const structs::Hash& h) {
  if (h.hash.empty()) return std::nullopt;
  if (h.method == structs::HashMethodMd5) return libs::hash::DigestKind::Md5;
  if (h.method == structs::HashMethodSha1) return libs::hash::DigestKind::Sha1;
  return std::nullopt;
}

class uploadRun {
 public:
  explicit uploadRun(syncItemJobImpl& job)
      : job_(job),
        item_(job.item()),
        log_(job.logger()),
        helper_(*job.folderHelper()),
        localFs_(*job.localFs()),
        remoteFs_(*job.remoteFs()) {}

  void run();

 private:
  enum class conversion { none, protect, unprotect };

  void fail(const Error& err) { job_.fail(err); }
  // Whether the network failed under `err`, also where the uploader wrapped
  // the failure of a part or of the join into a text of its own.
  bool failedInTheNetwork(const Error& err) const {
    for (Error e = err; e; e = e.Cause()) {
      if (remoteFs_.IsNetworkError(e)) return true;
    }
    return false;
  }
  int64_t remoteParentId() const;
  // Clears the remote entry that stands where the file goes. `retryAfter`
  // is set when the upload should first try to replace a file of the same
  // name and remove it only when the service refuses.
  bool clearRemoteWay(int64_t parentId, bool& removeOnRefusal);
  bool removeRemoteInWay();
  // Clears a remote folder at the file's name away, when nothing would be
  // lost with it.
  bool clearRemoteFolder(const structs::RemoteFileInfo& folder);
  Result<structs::RemoteFileInfo> upload(std::shared_ptr<hashingStream> stream, int64_t parentId, bool resume);
  S3Storage resumeCallbacks(bool resume);
  // Converts the local file in place after the upload; failures are the
  // item's.
  bool convertLocal(conversion how, const structs::LocalFileInfo& before);
  void setEncryptMark(int64_t fileId);

  syncItemJobImpl& job_;
  structs::OrvaneItem& item_;
  const libs::Logger& log_;
  folderHelper& helper_;
  LocalFs& localFs_;
  RemoteFs& remoteFs_;
  Path abs_;
  Path destPath_;
  // Whether the upload found a multipart upload of an earlier attempt.
  std::shared_ptr<bool> resumed_ = std::make_shared<bool>(false);
};

int64_t uploadRun::remoteParentId() const {
  if (SyncItemJob* parent = job_.GetParent()) return parent->GetFileID();
  return item_.ParentFileID;
}

bool uploadRun::removeRemoteInWay() {
  const structs::RemotePath target(item_.FilePath, item_.FileID, 0);
  if (Error err = remoteFs_.Remove(job_.ctx(), target)) {
    log_.Errorf("上传文件前,删除云端已存在的文件/目录失败: path: %v, error: %v", target.String(), err.Message());
    fail(err);
    return false;
  }
  return true;
}

bool uploadRun::clearRemoteFolder(const structs::RemoteFileInfo& folder) {
  auto children = remoteFs_.List(job_.ctx(), folder.FileID, nullptr, {});
  if (!children) {
    fail(children.error());
    return false;
  }
  if (children->empty()) return removeRemoteInWay();
  // A folder with content makes way only as the synced folder the user
  // replaced here: all of it as recorded, it goes to the service's bin
  // whole. Anything else in it (changed, new, never synced) keeps it, and
  // the next pass brings it down beside the file kept under a conflict name.
  structs::DbFileInfo seen;
  if (auto db = helper_.GetDb()) {
    auto got = db->GetRecordByPath(item_.FilePath);
    if (got && got->IsValid() && got->IsDir() && got->FileID == folder.FileID) seen = *got;
  }
  entryRemoval removal;
  if (seen.IsValid()) removal = removeSyncedRemoteEntry(job_, item_.FilePath, seen, true);
  if (removal.err) {
    log_.Errorf("上传文件前,删除云端已存在的文件/目录失败: path: %v, error: %v", item_.FilePath.String(),
                removal.err.Message());
    fail(removal.err);
    return false;
  }
  if (seen.IsValid() && removal.gone) return true;
  log_.Warningf("云端目录有未同步的内容, 不以文件替换: %v", item_.FilePath.String());
  fail(entryChangedError(libs::Sprintf("云端目录有未同步的内容, 不能以文件替换: %v", item_.FilePath.String())));
  return false;
}

bool uploadRun::clearRemoteWay(int64_t parentId, bool& removeOnRefusal) {
  removeOnRefusal = false;
  if (!job_.deleteExistItem() || item_.FileID <= 0) return true;
  // Look again: only what the pass saw there may go, and it goes only once
  // nothing would be lost with it.
  auto info = remoteFs_.GetFileInfo(job_.ctx(), item_.FileID);
  if (!info) {
    if (remoteFs_.IsNoSuchFileError(info.error())) return true;
    log_.Errorf("上传文件前,删除云端已存在的文件/目录失败: path: %v, error: %v", item_.FilePath.String(),
                info.error().Message());
    fail(info.error());
    return false;
  }
  const std::string name = item_.FilePath.GetFileName();
  if (info->ParentFileID != parentId || lower(info->Filename) != lower(name)) {
    // It moved away meanwhile: nothing stands in the way any more.
    return true;
  }
  if (info->IsDir()) return clearRemoteFolder(*info);
  if (item_.VersionID > 0 && info->VersionID != item_.VersionID) {
    log_.Errorf("上传文件前, 云端文件已经改变: %v", item_.FilePath.String());
    fail(Error(libs::Sprintf("云端文件已经改变: %v", item_.FilePath.String())));
    return false;
  }
  // A file: the upload makes a new version of it, which keeps the old one
  // on the service; only a service that refuses that needs it removed.
  removeOnRefusal = true;
  return true;
}

S3Storage uploadRun::resumeCallbacks(bool resume) {
  S3Storage s;
  if (!resume) {
    s.resumeLast = [](Upload&, std::vector<S3etag>&) { return Error(); };
    s.callbackCreate = [](const std::string&, const std::string&, const std::string&, const std::string&) {
      return Error();
    };
    s.callbackBlockFinish = [](const std::string&, int64_t, const std::string&, int64_t) { return Error(); };
    s.callbackComplete = [](const std::string&) { return Error(); };
    return s;
  }
  auto db = helper_.GetDb();
  const Path source = abs_;
  const Path dest = destPath_;
  const std::string hash = item_.Hash.String();
  const int64_t size = item_.Size;
  auto clock = job_.clock();
  const libs::Logger* log = &log_;
  s.resumeLast = [db, source, dest, hash, resumed = resumed_](Upload& rec, std::vector<S3etag>& parts) -> Error {
    if (!db) return Error("folder has no metadata store");
    auto got = db->GetUpload(source, dest);
    if (!got) return got.error();
    rec = *got;
    *resumed = !rec.S3UploadId.empty() && rec.Hash == hash;
    auto etags = db->GetEtags(source, dest);
    if (!etags) return etags.error();
    parts = *etags;
    return {};
  };
  s.callbackCreate = [db, source, dest, hash, size, clock](const std::string& uploadId, const std::string& objectKey,
                                                            const std::string& bucket,
                                                            const std::string& endpoint) -> Error {
    if (!db) return Error("folder has no metadata store");
    SyncUploadTask t;
    t.SourcePath = source.String();
    t.DestPath = dest.String();
    t.Upload.Hash = hash;
    t.Upload.S3UploadId = uploadId;
    t.Upload.S3Bucket = bucket;
    t.Upload.ObjectKey = objectKey;
    t.Upload.Endpoint = endpoint;
    t.Upload.FileSize = size;
    t.Upload.CreatedAt = clock->Unix();
    t.Upload.UpdatedAt = clock->Unix();
    // A new upload of this file: parts of an older one no longer count.
    if (Error err = db->DelEtags(source, dest)) return err;
    return db->SetUpload(t);
  };
  s.callbackBlockFinish = [db, source, dest](const std::string&, int64_t index, const std::string& etag,
                                             int64_t len) -> Error {
    if (!db) return Error("folder has no metadata store");
    S3etag e;
    e.MultipartIndex = index;
    e.Etag = etag;
    e.BlockLen = len;
    return db->SetEtag(source, dest, e);
  };
  s.callbackComplete = [db, source, dest, log](const std::string&) -> Error {
    if (!db) return {};
    if (Error err = db->DelUpload(source, dest)) {
      log->Errorf("删除上传记录失败: absLocalPath=%v, destPath=%v, err: %v", source.String(), dest.String(),
                  err.Message());
      return err;
    }
    if (Error err = db->DelEtags(source, dest)) {
      log->Errorf("删除上传etag记录失败: absLocalPath=%v, destPath=%v, err: %v", source.String(), dest.String(),
                  err.Message());
      return err;
    }
    return {};
  };
  return s;
}

Result<structs::RemoteFileInfo> uploadRun::upload(std::shared_ptr<hashingStream> stream, int64_t parentId,
                                                  bool resume) {
  auto progress = newTransferProgress(job_, structs::DirectionUp);
  UploadInput in;
  in.File = std::move(stream);
  in.FileSize = item_.Size;
  in.Hash = item_.Hash;
  in.RemoteParentFileId = parentId;
  in.Name = item_.FilePath.GetFileName();
  in.Callbacks.CallbackIO = [&progress](int64_t total, int64_t done, int64_t delta) {
    progress->Update(total, done, delta);
  };
  in.Callbacks.S3Storage = resumeCallbacks(resume);
  return remoteFs_.Upload(job_.ctx(), in);
}

bool uploadRun::convertLocal(conversion how, const structs::LocalFileInfo& before) {
  if (how == conversion::none) return true;
  const bool protect = how == conversion::protect;
  const localConversion done = convertLocalFile(job_, item_.FilePath, protect, before);
  // A file edited during the conversion stays as the user left it; the
  // upload itself went well, and the next pass looks at the edit.
  if (done.result == localConversion::fileChanged) return true;
  if (done.result == localConversion::failed) {
    fail(done.err);
    return false;
  }
  item_.Inode = done.after.Inode;
  item_.LocalModTime = done.after.ModTime;
  item_.LocalTime = structs::LocalTimes{done.after.ModTimeNs, done.after.ChangeTimeNs};
  item_.LocalExtraAttribute.Encrypted = protect;
  return true;
}

void uploadRun::setEncryptMark(int64_t fileId) {
  for (int i = 0; i < 3; ++i) {
    Error err = remoteFs_.SetEncryptMark(job_.ctx(), fileId);
    if (!err) {
      item_.RemoteExtraAttribute.Encrypted = true;
      return;
    }
    log_.Errorf("failed to set encrypt mark: %v", err.Message());
  }
  // Not recorded as marked: the next pass sees the difference and tries
  // again.
}

void uploadRun::run() {
  item_.Success = false;
  item_.Err = Error();
  abs_ = helper_.GetLocalAbsPath(item_.FilePath);

  if (Error err = localFs_.CheckFilenameLength(item_.FilePath.String(), item_.IsFile())) {
    log_.Errorf("file name is too long: path:%v, error:%v", abs_.String(), err.Message());
    return fail(err);
  }
  auto before = localFs_.GetFileInfo(abs_);
  if (!before) {
    log_.Errorf("上传文件前,获取文件信息出错: path:%v, error:%v", abs_.String(), before.error().Message());
    return fail(before.error());
  }
  // The file must still be the one the pass hashed. A protected file lists
  // with its plain size, so only a plain file's size can be compared.
  if (before->FileType != structs::FileTypeFile ||
      !sameLocalEntry(*before, item_, !item_.LocalExtraAttribute.Encrypted)) {
    log_.Errorf("上传文件前,文件已经改变: path:%v", abs_.String());
    return fail(localFileChangedError(abs_.String()));
  }

  const int64_t parentId = remoteParentId();
  const structs::RemotePath remoteParent(item_.FilePath.Parent(), parentId, 0);
  destPath_ = remoteParent.path().NewChild(abs_.GetFileName());
  // What the service held at the name is kept under a conflict name when
  // the decision asks for it; the file then goes up as a new one.
  if (!moveRemoteAside(job_, parentId)) return;
  bool removeOnRefusal = false;
  if (!clearRemoteWay(parentId, removeOnRefusal)) return;

  // What the service reads, and what becomes of the local file afterwards.
  const bool localProtected = item_.LocalExtraAttribute.Encrypted;
  conversion convert = conversion::none;
  if (item_.SecondInstruction == structs::SecondInstructionDecrypt) {
    if (!localProtected) {
      log_.Errorf("file changed: local file is not encrypted: %v", item_.GetFinalName().String());
      return fail(Error("local file is not encrypted"));
    }
    if (item_.RemoteExtraAttribute.Encrypted) {
      log_.Errorf("invalid second instruction: remote need encrypt, second instruction cannot be 'decrypt'");
      return fail(Error("invalid second instruction: cloud file shoud be encrypted"));
    }
    convert = conversion::unprotect;
  } else if (item_.SecondInstruction == structs::SecondInstructionEncrypt && !localProtected) {
    convert = conversion::protect;
  }
  // Parts of a multipart upload can be resumed in a later pass only when
  // they are the file's own bytes.
  const bool resume = !localProtected;

  auto makeStream = [&]() -> std::shared_ptr<hashingStream> {
    auto opened = localFs_.Open(abs_);
    if (!opened) {
      log_.Errorf("failed to open file '%v' before upload: %v", abs_.String(), opened.error().Message());
      fail(opened.error());
      return nullptr;
    }
    std::unique_ptr<interceptor::ReadSeekCloser> src = std::move(*opened);
    if (localProtected) {
      auto interceptor = job_.interceptor() ? job_.interceptor() : interceptor::Dummy();
      auto plain = interceptor->DecryptStream(std::move(src));
      if (!plain) {
        log_.Errorf("failed to create decrypted steam %v: %v", abs_.String(), plain.error().Message());
        fail(plain.error());
        return nullptr;
      }
      src = std::move(*plain);
    }
    // The file is looked at again just before the service is asked, and
    // once more when the last bytes are read.
    auto unchanged = [this, &before](const std::optional<std::string>& digest) -> Error {
      auto now = localFs_.GetFileInfo(abs_);
      const bool same = now && sameLocalStat(*before, *now) && (!digest || *digest == lower(item_.Hash.String()));
      if (same) return {};
      log_.Errorf("上传期间文件已经改变: path:%v", abs_.String());
      return localFileChangedError(abs_.String());
    };
    if (Error err = unchanged(std::nullopt)) {
      (void)src->Close();
      fail(err);
      return nullptr;
    }
    return std::make_shared<hashingStream>(std::move(src), digestKindOf(item_.Hash), item_.Size, unchanged);
  };

  auto stream = makeStream();
  if (!stream) return;
  auto uploaded = upload(stream, parentId, resume);
  (void)stream->Close();
  if (!uploaded && removeOnRefusal && remoteFs_.IsExistError(uploaded.error())) {
    if (!removeRemoteInWay()) return;
    stream = makeStream();
    if (!stream) return;
    uploaded = upload(stream, parentId, resume);
    (void)stream->Close();
  }
  if (!uploaded) {
    // Abandoned on the last read: the file changed, and the service took
    // nothing of it.
    if (stream->changed()) return fail(localFileChangedError(abs_.String()));
    log_.Errorf("上传文件失败: %v->%v, error: %v", abs_.String(), remoteParent.String(), uploaded.error().Message());
    if (*resumed_ && failedInTheNetwork(uploaded.error())) job_.failureNotCounted();
    return fail(uploaded.error());
  }

  // The service has committed a version. When the file changed after its
  // last bytes were read (or during an upload by hash, which reads
  // nothing), that version is still recorded as what the service holds,
  // but with no local state to match: the next pass hashes the file again
  // and sends the change as an ordinary edit. Leaving the version
  // unrecorded would make it look like an edit made by someone else.
  auto digest = stream->wholeDigest();
  auto after = localFs_.GetFileInfo(abs_);
  const bool sameContent = !digest || *digest == lower(item_.Hash.String());
  const bool changedMeanwhile = !sameContent || !after || !sameLocalStat(*before, *after);
  if (changedMeanwhile) {
    log_.Warningf("上传期间文件已经改变, 已上传的版本记为云端版本: path:%v", abs_.String());
    if (!uploaded->Hash.hash.empty()) {
      item_.Hash = uploaded->Hash;
    } else if (digest) {
      item_.Hash.hash = *digest;
    }
    item_.LocalModTime = 0;
    item_.LocalTime = structs::LocalTimes{};
    convert = conversion::none;
  }

  if (!convertLocal(convert, *before)) return;
  if (item_.CallServerEncryptApi) setEncryptMark(uploaded->FileID);

  item_.Success = true;
  item_.Err = Error();
  item_.FileID = uploaded->FileID;
  item_.RemoteModTime = uploaded->ModTime;
  item_.VersionID = uploaded->VersionID;
  item_.ParentFileID = uploaded->ParentFileID;
  log_.V(5).Debugf("成功上传文件: %v->(parent-path: %v, name: %v, file-id: %v, version-id: %v)", abs_.String(),
                   remoteParent.String(), uploaded->Filename, uploaded->FileID, uploaded->VersionID);
}

}  // namespace

void uploadFileJob(syncItemJobImpl& job) { uploadRun(job).run(); }

}  // namespace orvane::sync
