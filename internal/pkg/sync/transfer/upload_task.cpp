/*
 * Runs one upload from start to report. Run works on a copy of the task, turns away unusable ones,
 * and either makes a remote folder or calls upload, which opens or packs the source, hashes it,
 * rewinds the handle and hands it to the remote file system. The S3 callbacks keep upload state in
 * the database under the task id, so a later run can pick it up. Packing leaves its output in
 * etfWorkDir_, which must outlive the open file and is removed once upload has returned.
 */
#include "internal/pkg/sync/transfer/upload_task.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/plugins/etffile/etf_file.h"
#include "internal/pkg/sync/transfer/transfer_paths.h"
#include "internal/pkg/sync/twoway/hash_tool.h"
#include "libs/bytestool/readable.h"

namespace orvane::sync {

TransferUploadTask::TransferUploadTask(const TransferRunnerEnv& env, const FileTransferEntity& task)
    : transferTaskBase(env.parent, task, env.living, env.clock), env_(env), logger_(libs::NewLogger("UploadTask")) {}

// Covers a run left before its own cleanup; after a normal run the path is already cleared and
// this does nothing.
TransferUploadTask::~TransferUploadTask() { removeEtfWorkDir(); }

void TransferUploadTask::Run() {
  FileTransferEntity task = TaskEntity();
  if (Error reason = ErrUserSet()) {
    report({}, reason);
    return;
  }
  // Only negative ids count as unset; 0 passes.
  if (task.RemoteParentFileId < 0) {
    logger_.Errorf("remote-parent-file-id of task %v is not set", task.String());
    report({}, Error("remote-parent-file-id is not set"));
    return;
  }
  if (Error err = env_.localFs->CheckFilenameLength(task.LocalPath, task.IsFile())) {
    logger_.Errorf("name of task %v exceeds limit: %v", task.String(), err);
    report({}, err);
    return;
  }
  const LibraryFile library{task.IsLibraryFile};
  // A folder with an encrypt scheme skips this branch: under ETF, upload packs it into a single
  // file, so no remote folder is made.
  if (task.IsDir() && task.EncryptScheme.empty()) {
    Result<structs::RemoteFileInfo> made = env_.remoteFs->Mkdir(ctx(), task.RemoteParentFileId, task.FileName, library);
    // A folder that already exists counts as success: its info is looked up and reported as if
    // just made. Other Mkdir errors are reported unchanged.
    if (!made && env_.remoteFs->IsExistError(made.error())) {
      made = env_.remoteFs->GetFileInfoWithRelativePath(ctx(), task.RemoteParentFileId,
                                                        structs::NewPath(task.FileName), library);
      if (!made) {
        logger_.Errorf("remote-file(remote-parent-file-id: %v, name: %v) should exist, but fail to query: %v",
                       task.RemoteParentFileId, task.FileName, made.error());
      }
    }
    report(made ? *made : structs::RemoteFileInfo{}, made ? Error{} : made.error());
    return;
  }
  structs::RemoteFileInfo out;
  Error err = upload(task, out);
  // upload has closed the file by now, so the folder can go before the outcome is reported, on
  // success and failure alike.
  removeEtfWorkDir();
  report(out, err);
}

// Takes task by reference because packing replaces FileName and FileSize, and the hash and the
// upload below need the packed values.
Error TransferUploadTask::upload(FileTransferEntity& task, structs::RemoteFileInfo& out) {
  if (Error err = env_.remoteFs->Config().AllowUpload(task.FileName, task.FileSize)) {
    logger_.Errorf("file(path: %v, size: %v) is not allowed to upload: %v", task.LocalPath, task.FileSize, err);
    return err;
  }
  Result<std::unique_ptr<interceptor::File>> opened = openFile(task);
  if (!opened) return opened.error();
  std::shared_ptr<interceptor::File> file(std::move(*opened));
  // Closes the file on every return below. It refers to the variable file itself, so file must be
  // copied into the upload input, not moved: a move would leave null here.
  struct closer {
    std::shared_ptr<interceptor::File>& f;
    ~closer() { (void)f->Close(); }
  } closeOnExit{file};

  const std::string hashPath = etfWorkDir_.empty() ? task.LocalPath : etfWorkDir_;
  // The service names contents by the tenant's digest (MD5 on object
  // storage, SHA-1 on its own): a hash of the other kind would never match
  // a stored content, and the service's own storage refuses the upload.
  Result<structs::Hash> hash = newHashTool()->ComputeHash(
      ctx(), env_.remoteFs->HashMethod(), HashTarget{structs::NewPath(hashPath), file.get(), task.FileSize},
      [this](int64_t total, int64_t done, int64_t delta) {
        // The state changes only when progressStep accepts a step, so rejected steps cost neither
        // an update nor an event.
        if (!progressStep(total, done, delta, false)) return;
        updateTask([](FileTransferEntity& t) { t.State = TaskStateComputeHash; });
        sendProgress(*env_.events, "", 0);
      },
      nullptr);
  if (!hash) return hash.error();
  // Hashing was given this same handle; without the rewind the upload could start wherever the
  // hash stopped reading.
  if (Result<int64_t> pos = file->Seek(0, SEEK_SET); !pos) {
    logger_.Errorf("fail to seek to start of file in task %v: %v", task.String(), pos.error());
    return pos.error();
  }
  // Leaves the hashing state and drops its percentage, so upload progress counts from 0 again.
  updateTask([](FileTransferEntity& t) { t.State = TaskStateRunning; });
  setPercent(0);

  const uint64_t id = task.Id;
  const int64_t size = task.FileSize;
  const std::string hashText = hash->String();
  FileTransferDB& db = *env_.db;
  UploadInput in;
  in.File = file;
  in.FileSize = task.FileSize;
  in.Hash = *hash;
  in.RemoteParentFileId = task.RemoteParentFileId;
  in.Name = task.FileName;
  in.IsLibraryFile = LibraryFile{task.IsLibraryFile};
  in.Callbacks.CallbackIO = [this](int64_t total, int64_t done, int64_t delta) {
    if (!progressStep(total, done, delta, true)) return;
    const int64_t bps = speed();
    const double percent = Progress().Percent;
    sendProgress(*env_.events, i18n::TrFmt("上传中 -- %v%% %v", percent, libs::ToReadable(bps)), bps);
  };
  // Fills record and parts only when the lookup succeeds; on an error both stay as the caller
  // passed them.
  in.Callbacks.S3Storage.resumeLast = [&db, id](Upload& record, std::vector<S3etag>& parts) -> Error {
    Result<TaskProgressDB::UploadWithParts> got = db.GetUpload(id);
    if (!got) return got.error();
    record = got->Upload;
    parts = got->Parts;
    return {};
  };
  // Hash and size are stored beside the upload's ids, tying the record to the content it was begun
  // for.
  in.Callbacks.S3Storage.callbackCreate = [&db, id, size, hashText, clock = clock()](
                                              const std::string& uploadId, const std::string& objectKey,
                                              const std::string& bucket, const std::string& endpoint) -> Error {
    Upload record;
    record.Hash = hashText;
    record.S3UploadId = uploadId;
    record.Endpoint = endpoint;
    record.S3Bucket = bucket;
    record.ObjectKey = objectKey;
    record.FileSize = size;
    record.CreatedAt = record.UpdatedAt = clock->Unix();
    return db.StoreUpload(id, record);
  };
  in.Callbacks.S3Storage.callbackBlockFinish = [&db, id](const std::string& uploadId, int64_t part,
                                                         const std::string& etag, int64_t len) -> Error {
    return db.StoreS3etag(id, S3etag{uploadId, part, etag, len});
  };
  in.Callbacks.S3Storage.callbackComplete = [&db, id](const std::string&) -> Error { return db.DeleteUpload(id); };

  Result<structs::RemoteFileInfo> uploaded = env_.remoteFs->Upload(ctx(), in);
  if (!uploaded) return uploaded.error();
  out = *uploaded;
  // Dropped only after success: a failed upload keeps the password, which packEtf needs if the
  // task runs again.
  if (task.EncryptScheme == EncryptSchemeETF) env_.manager->DropEtfPassword(id);
  return {};
}

Result<std::unique_ptr<interceptor::File>> TransferUploadTask::openFile(FileTransferEntity& task) {
  if (task.EncryptScheme != EncryptSchemeETF) return env_.localFs->Open(structs::NewPath(task.LocalPath));
  return packEtf(task);
}

// Checks the password and walks the source before making the work folder, so a failure in either
// leaves nothing on disk.
Result<std::unique_ptr<interceptor::File>> TransferUploadTask::packEtf(FileTransferEntity& task) {
  auto [etfPath, etfName] = toEtfFilePath(task.LocalPath, task.Id);
  const std::string password = env_.manager->EtfPassword(task.Id);
  if (password.empty()) {
    logger_.Errorf("fail to find ETF password for file '%v'", task.LocalPath);
    return Fail(i18n::Tr("没有加密密码"));
  }
  // Only regular files and folders are packed: a link could lead out of
  // the source, and a device or pipe has no content to speak of.
  const std::string source = structs::NewPath(task.LocalPath).StripTailSlash().String();
  const std::string parent = getParentPath(source);
  std::vector<etffile::FileItem> items;
  Error walked = walkOrdered(source, [&](const WalkEntry& e) -> Error {
    if (ctx().Done()) return ctx().Err();
    if (e.err) {
      logger_.Errorf("fail to walk: path: %v, err: %v", e.path, e.err);
      return {};
    }
    if (e.type != structs::FileTypeFile && e.type != structs::FileTypeDirectory) return {};
    // Names in the pack start at the source's own name: with parent "/home/u",
    // "/home/u/docs/a.txt" becomes "docs/a.txt". The min keeps substr from throwing on a path
    // shorter than the parent.
    std::string rel = e.path.substr(std::min(e.path.size(), parent.size()));
    while (rel.starts_with('/')) rel.erase(0, 1);
    items.push_back(etffile::FileItem{rel, e.path, e.type == structs::FileTypeDirectory,
                                      e.type == structs::FileTypeDirectory ? 0 : e.size, e.modTime});
    return {};
  });
  if (walked) {
    logger_.Errorf("fail to walk path '%v' which will be upload encrypt: %v", source, walked);
    return Fail(walked);
  }
  // The ETF file is built in a private folder, never beside the source,
  // where a file of the same name might already exist.
  Result<std::string> dir = makePrivateDir("", "orvane-etf-");
  if (!dir) return Fail(dir.error());
  // Recorded before anything is written there, so later failures are cleaned up too.
  etfWorkDir_ = *dir;
  const std::string target = etfWorkDir_ + "/" + std::filesystem::path(etfPath).filename().string();
  Result<etffile::EtfFile> etf = etffile::CreateEncryptFile(password, target, items);
  if (!etf) return Fail(etf.error());
  std::error_code ec;
  const auto size = std::filesystem::file_size(target, ec);
  // The caller's closer does not own this handle yet, so it is closed here.
  if (ec) {
    logger_.Errorf("fail to query file info '%v': %v", target, ec.message());
    (void)etf->File->Close();
    return Fail(ec.message());
  }
  // Both copies change: the local one feeds the upload, the shared one what TaskEntity returns.
  task.FileName = etfName;
  task.FileSize = static_cast<int64_t>(size);
  updateTask([&](FileTransferEntity& t) {
    t.FileName = etfName;
    t.FileSize = static_cast<int64_t>(size);
  });
  return std::move(etf->File);
}

// The error_code form keeps file system errors from throwing, which matters in the destructor. The
// path is cleared even if removal fails, so it is tried once.
void TransferUploadTask::removeEtfWorkDir() {
  if (etfWorkDir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(etfWorkDir_, ec);
  if (ec) logger_.Errorf("fail to remove '%v': %v", etfWorkDir_, ec.message());
  etfWorkDir_.clear();
}

}  // namespace orvane::sync
