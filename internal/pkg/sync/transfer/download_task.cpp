#include "internal/pkg/sync/transfer/download_task.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <system_error>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/plugins/errortranslator/errortranslator.h"
#include "internal/pkg/plugins/etffile/etf_file.h"
#include "internal/pkg/sync/transfer/transfer_paths.h"
#include "libs/fmtv/fmtv.h"
#include "libs/hash/digest.h"

namespace orvane::sync {

namespace {

constexpr int64_t kResumeRecordStep = 104857600;  // a resume record per 100 MiB
constexpr int kDownloadTries = 3;

}  // namespace

TransferDownloadTask::TransferDownloadTask(const TransferRunnerEnv& env, const FileTransferEntity& task)
    : transferTaskBase(env.parent, task, env.living, env.clock), env_(env), logger_(libs::NewLogger("DownloadTask")) {}

void TransferDownloadTask::Run() {
  FileTransferEntity task = TaskEntity();
  if (Error reason = ErrUserSet()) {
    report({}, reason);
    return;
  }
  if (task.RemoteFileId <= 0) {
    report({}, Error(libs::Sprintf("下载目标未设置: file-id: %v", task.RemoteFileId)));
    return;
  }
  if (Error err = env_.localFs->CheckFilenameLength(task.LocalPath, task.IsFile())) {
    report({}, err);
    return;
  }
  if (task.IsDir()) {
    report({}, env_.localFs->Mkdir(structs::NewPath(task.LocalPath)));
    return;
  }
  report({}, plugins::TranslateUnexpectedEOF(download(task)));
}

Error TransferDownloadTask::download(const FileTransferEntity& original) {
  FileTransferEntity task = original;
  const structs::Path local = structs::NewPath(task.LocalPath);
  task.LocalPath = local.String();
  updateTask([&](FileTransferEntity& t) { t.LocalPath = local.String(); });
  if (!env_.downloadTargetNoted) env_.manager->storeDownloadingFile(task.Id, task.LocalPath);
  if (Error err = env_.localFs->Mkdir(local.Parent())) {
    logger_.Errorf("fail to create path(%v): %v", local.Parent().String(), err);
    return err;
  }

  // The version as the service knows it now. Its size and hash are what
  // the finished file must match before it takes its place, and bytes kept
  // from an earlier run are used again only for this very content. A
  // version the scan listed in this process is known already: its content
  // cannot have changed since.
  const LibraryFile library{task.IsLibraryFile};
  Result<structs::RemoteFileInfo> remote;
  std::optional<fileTransferManagerImpl::listedVersion> listed = env_.manager->takeListedVersion(task.Id);
  // Listed by this process's scan: the task is new, and no earlier run of
  // it can have left anything behind.
  const bool madeHere = listed.has_value();
  if (listed && task.VersionId > 0 && listed->versionId == task.VersionId) {
    remote->FileType = structs::FileTypeFile;
    remote->FileID = task.RemoteFileId;
    remote->VersionID = task.VersionId;
    remote->Size = listed->size;
    remote->Hash = std::move(listed->hash);
  } else if (task.VersionId > 0) {
    remote = env_.remoteFs->GetFileVersionInfo(ctx(), task.RemoteFileId, task.VersionId, library);
  } else {
    remote = env_.remoteFs->GetFileInfo(ctx(), task.RemoteFileId, library);
  }
  if (!remote) {
    logger_.Errorf("fail to query remote file(file-id: %v, version-id: %v): %v", task.RemoteFileId, task.VersionId,
                   remote.error());
    return remote.error();
  }
  if (remote->IsDir()) return Error(libs::Sprintf("remote file(file-id: %v) is a folder", task.RemoteFileId));

  FileTransferDB& db = *env_.db;
  const uint64_t id = task.Id;
  // The last process may have moved this very file into place and ended
  // before it recorded the success (a kill in between): the target then
  // holds the version already, byte for byte. That is the download done;
  // fetched again, the file would only take a numbered name beside itself.
  if (!madeHere && holdsVersion(local, *remote)) {
    logger_.Infof("'%v' holds the version of task %v already; nothing to fetch", local.String(), id);
    (void)db.DeleteDownload(id);
    return {};
  }
  DownloadInput in;
  in.Remote.FileID = task.RemoteFileId;
  in.Remote.VersionID = task.VersionId;
  in.FileSize = remote->Size;
  in.Hash = remote->Hash;
  in.Local = local;
  // Its own temporary file: no other task, whatever target it was given,
  // ever writes into this one.
  in.TempOwner = downloadTaskOwner(id);
  in.NoEarlierTemp = madeHere;
  in.IsLibraryFile = LibraryFile{task.IsLibraryFile};
  in.Callbacks.CallbackIO = [this](int64_t total, int64_t done, int64_t delta) {
    if (!progressStep(total, done, delta, true)) return;
    const int64_t bps = speed();
    sendProgress(*env_.events, "", bps);
  };
  // A record names the content it counts bytes of.
  const std::string hash = in.Hash.String();
  const int64_t size = in.FileSize;
  auto storeRecord = [this, &db, id, hash, size](int64_t finished) {
    Download record;
    record.Hash = hash;
    record.FileSize = size;
    record.FinishSize = finished;
    storedFinished_ = finished;
    return db.StoreDownload(id, record);
  };
  in.Callbacks.CallbackBlockFinish = [this, storeRecord](int64_t finished) -> Error {
    resume_.FinishSize = finished;
    if (finished - storedFinished_ <= kResumeRecordStep) return {};
    return storeRecord(finished);
  };
  // A task new in this process has a resume record only once this run has
  // stored one: there is none to read first, nor to remove after a run that
  // stored none.
  in.Callbacks.CallbackComplete = [this, &db, id, madeHere] {
    if (!madeHere || storedFinished_ > 0) (void)db.DeleteDownload(id);
  };
  in.Callbacks.ResumeLast = [this, &db, id, hash, size, madeHere](Download& out) -> Error {
    if (resume_.FinishSize == 0 && !madeHere) {
      Result<Download> got = db.GetDownload(id);
      if (!got) return got.error();
      // A record of another version counts nothing.
      if (got->Hash == hash && got->FileSize == size) {
        resume_ = *got;
        storedFinished_ = got->FinishSize;
      }
    }
    out = resume_;
    out.Hash = hash;
    out.FileSize = size;
    return {};
  };

  // The name was free when the task was made. Whatever stands there once
  // the file is whole came since and is the user's: it stays, and the
  // file, fetched once, takes the next free name beside it.
  in.Callbacks.FinalTarget = [this, &in, &task]() -> Result<structs::Path> {
    Result<bool> exists = env_.localFs->FileExist(in.Local);
    if (!exists) return Fail(exists.error());
    if (!*exists) return in.Local;
    Result<std::string> free =
        env_.manager->reserveDownloadTarget(in.Local.Parent().String(), in.Local.GetFileName());
    if (!free) return Fail(free.error());
    logger_.Warningf("'%v' appeared during the download and is kept; the file goes to '%v'", in.Local.String(),
                     *free);
    task.LocalPath = *free;
    updateTask([&](FileTransferEntity& t) { t.LocalPath = task.LocalPath; });
    return structs::NewPath(*free);
  };

  Error err;
  for (int i = 0; i < kDownloadTries; ++i) {
    err = env_.remoteFs->Download(ctx(), in);
    if (!Is(err, plugins::ErrUnexpectedEOF)) break;
    logger_.Errorf("download: got unexpected eof error: file: (file-id: %v, local-file: %v)", task.RemoteFileId,
                   task.LocalPath);
  }
  if (Is(ErrUserSet(), env_.manager->reasons().Delete)) {
    env_.manager->removeDownloadTemps(task);
  } else if (err && resume_.FinishSize > storedFinished_) {
    // A pause or a failure keeps the bytes written so far; the record says
    // how many, so that the next run goes on from there rather than from
    // the last 100 MiB step.
    if (Error e = storeRecord(resume_.FinishSize)) logger_.Errorf("fail to store download progress: %v", e);
  }
  if (!err && task.EncryptScheme == EncryptSchemeETF) err = decryptEtf(task);
  return err;
}

bool TransferDownloadTask::holdsVersion(const structs::Path& local, const structs::RemoteFileInfo& remote) {
  const structs::Hash& h = remote.Hash;
  if (h.hash.empty() || (h.method != structs::HashMethodMd5 && h.method != structs::HashMethodSha1)) return false;
  Result<structs::LocalFileInfo> st = env_.localFs->GetFileInfo(local);
  if (!st || st->FileType != structs::FileTypeFile || st->Size != remote.Size) return false;
  std::ifstream in(local.String(), std::ios::binary);
  if (!in) return false;
  libs::hash::Digest digest(h.method == structs::HashMethodMd5 ? libs::hash::DigestKind::Md5
                                                               : libs::hash::DigestKind::Sha1);
  std::vector<char> buf(libs::hash::kHashReadSize);
  int64_t read = 0;
  while (in) {
    if (ctx().Done()) return false;
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    digest.Update(std::span<const char>(buf.data(), static_cast<size_t>(n)));
    read += n;
  }
  if (in.bad() || read != remote.Size) return false;
  std::string want = h.String();
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return digest.HexFinal() == want;
}

Error TransferDownloadTask::decryptEtf(const FileTransferEntity& task) {
  const std::string password = env_.manager->EtfPassword(task.Id);
  if (password.empty()) return Error(i18n::Tr("未找到解密密码"));
  const structs::Path local = structs::NewPath(task.LocalPath);
  const std::string folder = local.Parent().String();
  // The archive is unpacked into a private folder first and its entries
  // are then moved in under names that are free, so nothing that already
  // sits in the folder is replaced.
  Result<std::string> work = makePrivateDir(folder, ".orvane-etf-");
  if (!work) return work.error();
  std::error_code ec;
  etffile::LoggerSink sink(logger_);
  Result<std::vector<std::string>> created = etffile::Decrypt(sink, password, task.LocalPath, *work);
  Error err;
  if (!created) {
    logger_.Errorf("fail to decrypt file '%v': %v", task.LocalPath, created.error());
    err = created.error();
  } else {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(*work, ec)) {
      names.push_back(entry.path().filename().string());
    }
    for (const auto& name : names) {
      const std::string wanted = folder + "/" + name;
      std::string target = wanted;
      if (std::filesystem::symlink_status(wanted, ec).type() != std::filesystem::file_type::not_found) {
        Result<std::string> free = clashFreePath(ctx(), folder, name, [](const std::string& p) {
          std::error_code e;
          return std::filesystem::symlink_status(p, e).type() != std::filesystem::file_type::not_found;
        });
        if (!free) {
          err = free.error();
          break;
        }
        target = *free;
      }
      std::filesystem::rename(*work + "/" + name, target, ec);
      if (ec) {
        err = Error(libs::Sprintf("fail to move '%v' to '%v': %v", name, target, ec.message()));
        break;
      }
    }
  }
  // What is left in the private folder is only what this run unpacked.
  std::filesystem::remove_all(*work, ec);
  if (err) return err;
  if (std::remove(task.LocalPath.c_str()) != 0) logger_.Errorf("fail to remove '%v'", task.LocalPath);
  env_.manager->DropEtfPassword(task.Id);
  return {};
}

}  // namespace orvane::sync
