// The upload task of one-way folders: sends one local file to the service,
// encrypted with a key of its own when the folder asks for it.
#include <fcntl.h>
#include <openssl/crypto.h>

#include <cerrno>

#include "internal/pkg/cryptor/cryptor.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/oneway/copyer_crypto_file.h"
#include "internal/pkg/sync/oneway/copyer_task.h"
#include "internal/pkg/sync/oneway/uploaded_file.h"
#include "internal/pkg/sync/twoway/hash_tool.h"
#include "internal/pkg/win/sys.h"
#include "internal/pkg/sync/twoway/io.h"
#include "libs/fmtv/fmtv.h"
#include "libs/hash/random.h"

namespace orvane::sync {

using structs::Path;

namespace {

constexpr const char* kEncryptSuffix = ".__encrypt__";

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

class uploadTask final : public baseTask {
 public:
  using baseTask::baseTask;

 private:
  Error work() override {
    auto clock = session_.clock();
    taskItem_.TaskStartTime = clock->Now();
    const Path absLocalPath = session_.GetLocalAbsPath(taskItem_.Path);
    absLocalPath_ = absLocalPath;

    auto info = localFs_->GetFileInfo(absLocalPath);
    if (!info) {
      logger_.Errorf("上传文件前,获取文件信息出错: path:%v, error:%v", absLocalPath.String(), info.error().Message());
      return info.error();
    }
    if (info->ModTime != taskItem_.LocalModTime) {
      logger_.Errorf("上传文件前,文件已经改变: path:%v, mod-time: now: %v, expect: %v", absLocalPath.String(),
                     info->ModTime, taskItem_.LocalModTime);
      return Error(libs::Sprintf("文件已经改变: path:%v", absLocalPath.String()));
    }

    if (taskItem_.LocalExtraAttribute.Encrypted && !interceptor_) {
      return Error(libs::Sprintf("no data-protection plug-in to read the protected file %v", absLocalPath.String()));
    }

    // The upload stream; every way out below closes it (and removes an
    // encrypted copy).
    std::shared_ptr<interceptor::ReadSeekCloser> stream;
    std::shared_ptr<cryptoFile> copy;
    struct release {
      std::shared_ptr<interceptor::ReadSeekCloser>& stream;
      std::shared_ptr<cryptoFile>& copy;
      ~release() {
        if (copy) {
          (void)copy->Dispose();
        } else if (stream) {
          (void)stream->Close();
        }
      }
    } onReturn{stream, copy};

    int64_t uploadSize = taskItem_.Size;
    if (taskItem_.Encrypt) {
      auto made = encrypt(absLocalPath);
      if (!made) {
        logger_.Errorf("failed to encrypt file: %v", made.error().Message());
        return made.error();
      }
      copy = std::move(*made);
      stream = copy;
      // The service holds the ciphertext: its hash and size are what is
      // sent. The record keeps the local file's size, which is what the
      // next walk compares.
      taskItem_.Hash = copy->Hash();
      uploadSize = copy->Size();
    } else if (taskItem_.LocalExtraAttribute.Encrypted) {
      auto opened = localFs_->Open(absLocalPath);
      if (!opened) {
        logger_.Errorf("failed to open file '%v' for upload: %v", absLocalPath.String(), opened.error().Message());
        return opened.error();
      }
      auto plain = interceptor_->DecryptStream(std::move(*opened));
      if (!plain) {
        logger_.Errorf("failed to create decrypted stream for upload: %v", plain.error().Message());
        return plain.error();
      }
      stream = std::move(*plain);
    } else {
      auto opened = localFs_->Open(absLocalPath);
      if (!opened) {
        logger_.Errorf("failed to open file '%v': %v", taskItem_.Path.String(), opened.error().Message());
        return opened.error();
      }
      stream = std::move(*opened);
    }

    if (taskItem_.Hash.empty()) {
      const auto started = clock->Now();
      auto hash = computeHash();
      if (!hash) {
        logger_.Errorf("failed to computer hash of file '%v': %v", absLocalPath.String(), hash.error().Message());
        return hash.error();
      }
      taskItem_.Hash = hash->String();
      taskItem_.TaskHash = clock->Now() - started;
    }

    const Path destPath = taskItem_.Path.Parent().NewChild(absLocalPath.GetFileName());
    structs::RemotePath absDestPath = session_.GetRemoteAbsPath(structs::RemotePath(destPath, -1, 0));
    fromTo_ = taskItem_.Hash + absLocalPath.String() + absDestPath.String();
    uploadSize_ = uploadSize;
    absDestPath_ = absDestPath.String();
    if (session_.Resumed() && !taskItem_.Encrypt && alreadyUploaded()) {
      taskItem_.TaskFinishTime = clock->Now();
      return {};
    }

    auto bar = session_.newProgressbar(taskItem_.Summary(), TaskStageTransferring,
                                       [this](int percent, int64_t) { taskItem_.Progress = percent; });
    const auto uploadStart = clock->Now();

    UploadInput in;
    in.File = stream;
    in.FileSize = uploadSize;
    in.Hash = structs::ParseHash(taskItem_.Hash);
    in.RemoteParentFileId = taskItem_.ParentFileID;
    in.Name = taskItem_.Path.GetFileName();
    in.Callbacks.CallbackIO = [this, bar](int64_t total, int64_t done, int64_t delta) {
      taskItem_.FinishedSize = done;
      bar->Update(total, done, delta);
    };
    in.Callbacks.S3Storage = resumeCallbacks();
    auto uploaded = remoteFs_->Upload(ctx_, in);
    if (!uploaded) {
      logger_.Errorf("上传文件失败: %v->%v, error: %v", absLocalPath.String(), absDestPath.String(),
                     uploaded.error().Message());
      return uploaded.error();
    }
    if (taskItem_.Encrypt) {
      if (Error e = bindKey(uploaded->FileID, absDestPath.path())) return e;
    }

    absDestPath.FileID = uploaded->FileID;
    taskItem_.FileID = uploaded->FileID;
    taskItem_.RemoteModTime = uploaded->ModTime;
    taskItem_.VersionID = uploaded->VersionID;
    taskItem_.ParentFileID = uploaded->ParentFileID;
    taskItem_.TaskFinishTime = clock->Now();
    if (logger_.V(5)) {
      logger_.V(5).Debugf("成功上传文件: %v->%v, upload-time: %v, total-time: %v", absLocalPath.String(),
                          absDestPath.String(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - uploadStart).count(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(taskItem_.TotalTime()).count());
    }
    return {};
  }

  // A pass that ended unexpectedly may have sent the file before it could
  // record that: the file at the destination with this size and hash is
  // taken as this upload, instead of sending it again as a second version.
  // An encrypted upload cannot be compared (its ciphertext is new each
  // time) and is sent again.
  bool alreadyUploaded() {
    if (taskItem_.ParentFileID < 0 || taskItem_.Hash.empty()) return false;
    auto there = remoteFs_->GetFileInfoWithRelativePath(ctx_, taskItem_.ParentFileID,
                                                        structs::NewPath(taskItem_.Path.GetFileName()));
    if (!there) {
      if (!remoteFs_->IsNoSuchFileError(there.error())) {
        logger_.Warningf("cannot look at '%v' before sending it again: %v", absDestPath_, there.error().Message());
      }
      return false;
    }
    if (there->FileType != structs::FileTypeFile || there->Size != uploadSize_ ||
        !there->Hash.Equal(structs::ParseHash(taskItem_.Hash))) {
      return false;
    }
    logger_.Infof("'%v' is on the service already (file-id %v, version %v): not sent again", absDestPath_,
                  there->FileID, there->VersionID);
    taskItem_.FileID = there->FileID;
    taskItem_.RemoteModTime = there->ModTime;
    taskItem_.VersionID = there->VersionID;
    taskItem_.ParentFileID = there->ParentFileID;
    // Whatever a multipart upload of it left for resuming is of no use now.
    auto repo = session_.GetTaskRepo();
    if (Error e = repo->DelUpload(fromTo_)) logger_.Warningf("cannot drop the upload record of %v: %v", absDestPath_, e);
    if (Error e = repo->DelEtags(fromTo_)) logger_.Warningf("cannot drop the upload parts of %v: %v", absDestPath_, e);
    return true;
  }

  // Delete after upload comes only once the item's record is written; the
  // removal takes the record away first, so that no later pass reads the
  // missing file as a deletion to pass on to the service.
  void afterSuccess() override {
    if (!session_.GetFolderConfig().DeleteFileAfterUploaded) return;
    uploadedFile file;
    file.absLocalPath = absLocalPath_;
    file.relativePath = taskItem_.Path;
    file.size = taskItem_.Size;
    file.localModTime = taskItem_.LocalModTime;
    file.fileId = taskItem_.FileID;
    file.hash = taskItem_.Hash;
    auto journal = session_.GetJournalRepo();
    if (Error e = removeUploadedFile(ctx_, *localFs_, *remoteFs_, journal.get(), file)) {
      logger_.Infof("failed to deleted successfully uploaded file: %v", e.Message());
      return;
    }
    logger_.Infof("delete successfully uploaded file: %v", absLocalPath_.String());
  }

  // A key the service cannot hand out again leaves the new file unreadable:
  // the binding is tried a few times, then the file is taken off the
  // service so that nobody meets it, and the task fails.
  Error bindKey(int64_t fileId, const Path& remotePath) {
    Error err;
    for (int i = 0; i < kBindKeyTries; ++i) {
      if (i > 0 && !session_.clock()->SleepFor(ctx_, std::chrono::seconds(1))) break;
      err = remoteFs_->BindFileWithEncryptKey(ctx_, fileId, taskItem_.EncryptKeyPair);
      if (!err) return {};
      logger_.Errorf("failed to bind file and its encrypt key: %v", err.Message());
    }
    // Taken off even when the pass is being stopped: an unreadable file
    // must not stay behind.
    if (Error e = remoteFs_->Remove(Background(), structs::RemotePath(remotePath, fileId, 0))) {
      if (!remoteFs_->IsNoSuchFileError(e)) {
        logger_.Errorf("cannot remove cloud file %v whose key is not bound: %v", fileId, e.Message());
      }
    }
    if (ctx_.Done()) return ErrCanceled;
    return Error::WrapWithMessage(err, libs::Sprintf("failed to bind file and its encrypt key: %v", err.Message()));
  }

  S3Storage resumeCallbacks() {
    S3Storage s;
    auto repo = session_.GetTaskRepo();
    s.resumeLast = [this, repo](Upload& rec, std::vector<S3etag>& parts) -> Error {
      auto got = repo->GetUpload(fromTo_);
      if (!got) return got.error();
      rec = *got;
      auto etags = repo->GetEtags(fromTo_);
      if (!etags) return etags.error();
      parts = std::move(*etags);
      return {};
    };
    s.callbackCreate = [this, repo](const std::string& uploadId, const std::string& objectKey,
                                    const std::string& bucket, const std::string& endpoint) -> Error {
      UploadTask t;
      t.TaskId = taskItem_.TaskId;
      t.FromTo = fromTo_;
      t.Upload.Hash = taskItem_.Hash;
      t.Upload.S3UploadId = uploadId;
      t.Upload.Endpoint = endpoint;
      t.Upload.S3Bucket = bucket;
      t.Upload.ObjectKey = objectKey;
      t.Upload.FileSize = uploadSize_;
      t.Upload.CreatedAt = session_.clock()->Unix();
      t.Upload.UpdatedAt = session_.clock()->Unix();
      return repo->SetUpload(t);
    };
    s.callbackBlockFinish = [this, repo](const std::string& uploadId, int64_t index, const std::string& etag,
                                         int64_t blockLen) -> Error {
      S3etag part;
      part.UploadId = uploadId;
      part.MultipartIndex = index;
      part.Etag = etag;
      part.BlockLen = blockLen;
      return repo->SetEtag(fromTo_, std::move(part));
    };
    s.callbackComplete = [this, repo](const std::string&) -> Error {
      if (Error e = repo->DelUpload(fromTo_)) {
        logger_.Errorf("删除上传记录失败: absLocalPath=%v, destPath=%v, err: %v", absLocalPath_.String(), absDestPath_,
                       e.Message());
        return e;
      }
      if (Error e = repo->DelEtags(fromTo_)) {
        logger_.Errorf("删除上传etag记录失败: absLocalPath=%v, destPath=%v, err: %v", absLocalPath_.String(),
                       absDestPath_, e.Message());
        return e;
      }
      return {};
    };
    return s;
  }

  // The encrypted copy of the file, hashed while it is written and
  // positioned at its start. It lies beside the file under a fresh name,
  // made only if no entry has that name, and its name is taken off the disk
  // at once: nothing of it outlives the task, not even after a crash.
  Result<std::shared_ptr<cryptoFile>> encrypt(const Path& absPath) {
    auto pair = remoteFs_->GetEncryptKeyPair(ctx_);
    if (!pair) return Fail(pair.error());
    auto key = pair->Key();
    auto iv = pair->IV();
    // The plain key never leaves this call: not in the item, the log or a
    // store.
    wipe(pair->PlainText);
    taskItem_.EncryptKeyPair = *pair;
    if (!key || !iv) {
      return Fail(Error(libs::Sprintf("the service issued an encryption key of too few bytes (key id %v)",
                                      pair->KeyId)));
    }
    auto cipher = cryptor::NewAESCryptor(*key, *iv);
    wipe(*key);
    wipe(*iv);

    auto kind = cryptoDigestKind(remoteFs_->HashMethod());
    if (!kind) return Fail(kind.error());
    auto source = localFs_->Open(absPath);
    if (!source) return Fail(source.error());
    std::unique_ptr<interceptor::File> src = std::move(*source);
    struct closeSource {
      std::unique_ptr<interceptor::File>& f;
      ~closeSource() { (void)f->Close(); }
    } onReturn{src};

    // Hidden and random, so no walk takes it for the user's file and it
    // never meets an existing one.
    auto created = createOwnTempFile(*localFs_, absPath.Parent(), taskItem_.Name, kEncryptSuffix);
    if (!created) return Fail(created.error());
    std::shared_ptr<cryptoFile> copy = std::make_shared<cryptoFile>(std::move(created->file), *kind);
    if (Error e = copy->Unlink()) logger_.Warningf("encrypted copy %v stays until the upload ends: %v", copy->Name(), e);
    if (Error e = cipher->Encrypt(ctx_, *src, *copy)) {
      logger_.Errorf("failed to encrypt file '%v': %v", taskItem_.Path.String(), e.Message());
      (void)copy->Dispose();
      return Fail(e);
    }
    copy->ComputeHash();
    if (auto pos = copy->Seek(0, SEEK_SET); !pos) {
      (void)copy->Dispose();
      return Fail(pos.error());
    }
    return copy;
  }

  Result<structs::Hash> computeHash() {
    auto bar = session_.newProgressbar(taskItem_.Summary(), TaskStageComputeHash, nullptr);
    auto tool = newHashTool();
    const Path absPath = session_.GetLocalAbsPath(taskItem_.Path);
    auto opened = localFs_->Open(absPath);
    if (!opened) {
      logger_.Errorf("failed to open '%v' for compute file hash: %v", absPath.String(), opened.error().Message());
      return Fail(opened.error());
    }
    std::unique_ptr<interceptor::ReadSeekCloser> reader = std::move(*opened);
    if (taskItem_.LocalExtraAttribute.Encrypted) {
      auto plain = interceptor_->DecryptStream(std::move(reader));
      if (!plain) {
        logger_.Errorf("failed to decrypt file '%v': %v", absPath.String(), plain.error().Message());
        return Fail(plain.error());
      }
      reader = std::move(*plain);
    }
    struct closeReader {
      std::unique_ptr<interceptor::ReadSeekCloser>& r;
      ~closeReader() { (void)r->Close(); }
    } onReturn{reader};
    HashTarget target{absPath, reader.get(), taskItem_.Size};
    auto hash = tool->ComputeHash(
        ctx_, remoteFs_->HashMethod(), target,
        [bar](int64_t total, int64_t done, int64_t delta) { bar->Update(total, done, delta); },
        [this] { return ctx_.Done(); });
    if (!hash) {
      logger_.Errorf("计算文件hash值出错: file: %v, error: %v", absPath.String(), hash.error().Message());
      return Fail(hash.error());
    }
    return *hash;
  }

  Path absLocalPath_;
  std::string absDestPath_;
  std::string fromTo_;
  int64_t uploadSize_ = 0;
};

}  // namespace

std::shared_ptr<TaskInf> newUploadTask(const Context& ctx, CopySession& session, TaskItem item,
                                       std::shared_ptr<LocalFs> localFs, std::shared_ptr<RemoteFs> remoteFs,
                                       std::shared_ptr<interceptor::Interceptor> interceptor, TaskCallback& callback) {
  return std::make_shared<uploadTask>(ctx, session, std::move(item), std::move(localFs), std::move(remoteFs),
                                      std::move(interceptor), callback);
}

}  // namespace orvane::sync
