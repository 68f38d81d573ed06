// The edit-at-local session: one remote file into a private temporary
// folder as a high-priority download; its success starts the native editor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/structs/path.h"
#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"
#include "internal/pkg/sync/transfer/native_editor.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

namespace {
// The prefix is used in two places: doEditLocalSession makes its folders with it, and editCopyDir
// recognises them by it. If it changes, folders made under the old prefix are no longer removed by
// removeEditCopy.
constexpr const char* kEditDirPrefix = "orvane-edit-";

// The remote name becomes the last part of a local path, so "a/b.docx" or ".." must not get
// through: the copy has to lie directly in its private folder, or editCopyDir would not find it. A
// NUL would cut the path short in C calls such as unlink.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}
}  // namespace

void fileTransferManagerImpl::doEditLocalSession(std::shared_ptr<TransferSession> session) {
  const FileTransferRequest& req = session->Req;
  logger_.Infof("start to edit-local session: %v", req.String());
  struct ender {
    fileTransferManagerImpl& m;
    TransferSession& s;
    // Ends the scanning on every return below, refusals included. The session parameter outlives
    // this local object, so the reference is still valid here.
    ~ender() { m.endScanning(s); }
  } endOnReturn{*this, *session};

  if (session->Direction != structs::DirectionDown) {
    logger_.Errorf("edit-local session expects a download direction, not '%v'", session->Direction.String());
    return;
  }
  // Must come before the front() below, which is undefined on an empty list. Like the direction
  // check, it is logged without an event to the user.
  if (req.Src.size() != 1) {
    logger_.Errorf("edit-local session expects exactly one src, not '%v'", req.Src.size());
    return;
  }
  TransferLivingData& living = *downloadLivingData_;
  auto scanning = [&](int64_t count, const std::string& msg, bool isError) {
    eventSender_->Send(
        Event{EventFileTransferScanning, Json(living.DetailWithTaskScanning(TaskScanning{count, msg, isError}))});
  };
  const TransferFileSource& src = req.Src.front();
  // The copy would be packed without a password it could be opened with;
  // the download could only fail.
  if (!req.Encrypt.Scheme.empty()) {
    logger_.Errorf("edit-local: encryption '%v' is not supported: file-id: %v", req.Encrypt.Scheme, src.RemoteFileId);
    scanning(1, i18n::TrFmt("扫描下载任务失败: %v", i18n::Tr("本地编辑不支持加密传输")), true);
    return;
  }
  scanning(0, i18n::Tr("获取文件列表中"), false);

  Result<structs::RemoteFileInfo> info = Fail("not queried");
  // Up to three queries with no pause between them, whatever the error was. The "not queried"
  // value is overwritten by the first one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    info = remoteFs_->GetFileInfo(ctx_, src.RemoteFileId, LibraryFile{src.IsLibraryFile});
    if (info) break;
  }
  if (!info) {
    logger_.Errorf("edit-local: fail to query file info of file(file-id: %v): %v", src.RemoteFileId, info.error());
    scanning(1, i18n::TrFmt("扫描下载任务失败: %v", info.error().Message()), true);
    return;
  }
  const structs::RemoteFileInfo& remote = *info;
  if (remote.FileType == structs::FileTypeDirectory) {
    logger_.Errorf("edit-local: do not support directory: file-id: %v, name: %v", remote.FileID, remote.Filename);
    scanning(1, i18n::TrFmt("本地编辑不支持目录: %v", remote.Filename), true);
    return;
  }
  if (!isPlainName(remote.Filename)) {
    logger_.Errorf("edit-local: invalid remote name: file-id: %v, name: %q", remote.FileID, remote.Filename);
    scanning(1, i18n::TrFmt("扫描下载任务失败: %v", "invalid file name"), true);
    return;
  }
  // Opening such a file with the desktop would run it.
  if (IsExecutableType(remote.Filename)) {
    logger_.Errorf("edit-local: refuse an executable type: file-id: %v, name: %v", remote.FileID, remote.Filename);
    scanning(1, i18n::TrFmt("本地编辑不支持可执行文件: %v", remote.Filename), true);
    return;
  }

  // A private folder (0700) of its own: nobody else can place or swap a
  // file at the copy's path.
  std::string tmpl = EditTempBase(editor_) + "/" + kEditDirPrefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // Taken at once, since the logging and translation calls that follow may change errno.
    const std::string err = std::strerror(errno);
    logger_.Errorf("edit-local: fail to store task(file-id: %v, name: %v): mkdtemp: %v", remote.FileID,
                   remote.Filename, err);
    scanning(1, i18n::TrFmt("保存任务失败: %v", err), true);
    return;
  }
  FileTransferEntity task;
  // mkdtemp has replaced the XXXXXX in tmpl by now, so this is the real folder. The clock value is
  // cut to milliseconds: 1700000000000000000 ns gives "1700000000000 - report.docx".
  task.LocalPath = tmpl + "/" + libs::Sprintf("%v - %v", clock_->UnixNano() / 1000000, remote.Filename);
  task.FileName = remote.Filename;
  task.IsLibraryFile = src.IsLibraryFile;
  task.RemoteFileId = remote.FileID;
  task.RemotePath = remote.Path.String();
  // Pins the version just queried, so a positive id makes the download fetch this one even if a
  // newer version is saved before it starts.
  task.VersionId = remote.VersionID;
  task.FileSize = remote.Size;
  task.Direction = structs::DirectionDown;
  task.FileType = remote.FileType;
  task.RemoteParentFileId = remote.ParentFileID;
  task.State = TaskStateWaiting;
  task.PostAction = PostActionEditAtLocal;
  task.HighPriority = true;
  task.CreateTime = clock_->Unix();
  auto stored = db_->CreateTask(task);
  if (!stored) {
    logger_.Errorf("edit-local: fail to store task(file-id: %v, name: %v): %v", remote.FileID, remote.Filename,
                   stored.error());
    ::rmdir(tmpl.c_str());
    scanning(1, i18n::TrFmt("保存任务失败: %v", stored.error().Message()), true);
    return;
  }
  // The dispatcher may reach the stored task too; the hand-over starts it
  // at most once (see doDownloadTask), and a task no longer waiting is not
  // handed again.
  FileTransferEntity entity = *stored;
  // A wait of zero or less means the hand-over has nothing more to ask for. Otherwise the task is
  // read again after the sleep, because it may have been changed or finished meanwhile. If the
  // sleep is broken off, the stored task stays in the database.
  for (;;) {
    Duration wait = doDownloadTask(entity);
    if (wait <= Duration::zero()) break;
    if (!clock_->SleepFor(ctx_, wait)) break;
    auto now = db_->GetTaskFromUnfinished(entity.ToRef());
    if (!now || now->State != TaskStateWaiting) break;
    entity = *now;
  }
}

void fileTransferManagerImpl::startNativeEditor(const FileTransferEntity& task) {
  // The task is captured by value, so the closure does not depend on the caller's entity. The
  // result of runNativeEditor is dropped here.
  sessions_.Go([this, task] { runNativeEditor(task); });
}

bool fileTransferManagerImpl::runNativeEditor(const FileTransferEntity& task) {
  nativeEditor editor(*this, editor_, task);
  if (!editor.Open()) return false;
  return editor.Watch();
}

// Returns the folder only for a path exactly two levels below the temporary base and with the
// prefix, else an empty string. With the base /tmp, "/tmp/orvane-edit-Ab12Cd/1 - a.txt" gives
// "/tmp/orvane-edit-Ab12Cd", while "/tmp/a.txt" gives nothing, as its folder's parent is "/".
std::string fileTransferManagerImpl::editCopyDir(const std::string& localPath) const {
  const structs::Path dir = structs::NewPath(localPath).Parent();
  if (dir.Parent().String() != structs::NewPath(EditTempBase(editor_)).String()) return {};
  if (!dir.GetFileName().starts_with(kEditDirPrefix)) return {};
  return dir.String();
}

void fileTransferManagerImpl::removeEditCopy(const std::string& localPath) {
  const std::string dir = editCopyDir(localPath);
  // This guard keeps a path outside the edit folders from being unlinked below.
  if (dir.empty()) return;
  // Only the copy and its own folder go; anything else keeps the folder.
  if (::unlink(localPath.c_str()) != 0 && errno != ENOENT) {
    logger_.Warningf("edit-local: fail to remove copy '%v': %v", localPath, std::strerror(errno));
    return;
  }
  // The copy must go first, since rmdir refuses a folder that is not empty. A copy already missing
  // (ENOENT) still gets its folder removed.
  if (::rmdir(dir.c_str()) != 0) logger_.Warningf("edit-local: fail to remove folder '%v': %v", dir, std::strerror(errno));
}

}  // namespace orvane::sync
