#include "internal/pkg/api/folder_ops.h"

#include <algorithm>
#include <climits>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string_view>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/remote_fs.h"
#include "internal/pkg/sync/twoway/ignore_file_judge.h"
#include "libs/core/json.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::api {

using structs::NewPath;
using structs::Path;

namespace {

// An ignore pattern that cannot be used is refused with the request, never
// dropped later with only a log line.
Error invalidFilter(const std::vector<std::string>& filters) {
  auto bad = sync::firstInvalidFilter(filters);
  if (!bad) return {};
  return NewError(i18n::TrFmt("参数错误: %v", libs::Sprintf("FilterByNames %q: %v", bad->entry, bad->reason)),
                  kCodeBadInput);
}

std::vector<Path> cleanPaths(const std::vector<std::string>& in) {
  std::vector<Path> out;
  out.reserve(in.size());
  for (const std::string& p : in) out.push_back(NewPath(p));
  return out;
}

// A remote path relative to the user's root: cleaned, without its leading
// slash; "" for the root itself.
std::string relativeToRoot(const std::string& target) {
  std::string p = NewPath(target).String();
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  if (p == ".") p.clear();
  return p;
}

// A remote root named by path in the service's own form: "/" first, no
// slash at the end ("Orvane" and "Orvane/" become "/Orvane"). Empty, "."
// and ".." components are refused: the path is stored as the root and
// compared with what the service reports for it. The user's root itself
// ("" or "/") is kept as sent.
Result<std::string> remoteRootInServiceForm(const std::string& raw) {
  size_t b = 0;
  size_t e = raw.size();
  while (b < e && raw[b] == '/') ++b;
  while (e > b && raw[e - 1] == '/') --e;
  if (b == e) return raw;
  std::string out;
  out.reserve(e - b + 1);
  size_t start = b;
  while (start <= e) {
    size_t end = raw.find('/', start);
    if (end == std::string::npos || end > e) end = e;
    const std::string_view part(raw.data() + start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return Fail(NewError(i18n::TrFmt("参数错误: %v", libs::Sprintf("RemoteRootPath %v", raw)), kCodeBadInput));
    }
    out += '/';
    out += part;
    start = end + 1;
  }
  return out;
}

Error remoteNotAFolder(const char* field, const std::string& what) {
  return NewError(i18n::TrFmt("参数错误: %v", libs::Sprintf("%v %v is not a folder", field, what)), kCodeBadInput);
}

Error badRoot(const std::string& why) {
  return NewError(i18n::TrFmt("参数错误: %v", libs::Sprintf("LocalRootPath %v", why)), kCodeBadInput);
}

// A local root as a request names it: an absolute path of this system, in
// text that can be shown and compared, and not the file system's root.
// Checked on the text as sent, before anything is made.
Error checkLocalRootText(const std::string& raw) {
  if (raw.find_first_not_of(" \t") == std::string::npos) return badRoot("is empty");
  if (jsonx::SanitizeUtf8(raw) != raw || raw.find("\xEF\xBF\xBD") != std::string::npos) {
    // (U+FFFD: a request body whose bytes were not UTF-8 arrives with them
    // replaced; that text names a folder nobody asked for.)
    return badRoot("is not valid UTF-8");
  }
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return badRoot("holds a control character");
  }
  // A backslash is a separator only on Windows; here it would become one
  // and make folders the request never named.
  if (raw.find('\\') != std::string::npos) return badRoot("holds a backslash: " + raw);
  if (raw.front() != '/') return badRoot("is not an absolute path: " + raw);
  const Path root = NewPath(raw);
  if (root.String() == "/" || root.IsEmpty()) return badRoot("is the root of the file system");
  if (root.String().size() >= PATH_MAX) return badRoot("is too long");
  for (const std::string& name : root.Components()) {
    if (name.size() > NAME_MAX) return badRoot("has a name longer than " + std::to_string(NAME_MAX) + " bytes");
  }
  return {};
}

std::string trimBlank(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// An empty listing is sent as null, a filled one as a list.
template <typename T, typename F>
Json listOrNull(const std::vector<T>& items, F each) {
  if (items.empty()) return nullptr;
  Json out = Json::array();
  for (const T& item : items) out.push_back(each(item));
  return out;
}

}  // namespace

Error checkSyncMode(int mode) {
  if (mode < 0 || mode > structs::SyncModeFileTransfer) {
    return NewError(i18n::TrFmt("参数错误: %v", libs::Sprintf("SyncMode %v", mode)), kCodeBadInput);
  }
  return {};
}

folderOps::folderOps(std::shared_ptr<sync::FolderManager> manager, std::shared_ptr<sync::Holder> holder,
                     std::shared_ptr<libs::Clock> clock)
    : manager_(std::move(manager)),
      holder_(std::move(holder)),
      clock_(clock ? std::move(clock) : libs::RealClock()),
      logger_(libs::NewLogger("executor")) {}

std::string folderOps::Status() { return manager_->Status(); }

void folderOps::Stop(std::function<void()> stopped) { manager_->Stop(std::move(stopped)); }

Result<Json> folderOps::infoOf(const Path& root) {
  auto info = manager_->FolderStatus(root);
  if (!info) return Fail(info.error());
  return Json(*info);
}

Result<std::shared_ptr<sync::RemoteFs>> folderOps::remoteFs() {
  std::shared_ptr<sync::RemoteFs> fs = holder_->RemoteFs();
  if (!fs) return Fail("no remote file system");
  return fs;
}

Result<std::optional<structs::RemoteFileInfo>> folderOps::findRemoteEntry(const std::string& targetPath) {
  const std::string p = relativeToRoot(targetPath);
  if (p.empty()) {
    structs::RemoteFileInfo root;
    root.FileID = 0;
    root.FileType = structs::FileTypeDirectory;
    return root;
  }
  auto fs = remoteFs();
  if (!fs) return Fail(fs.error());
  auto found = (*fs)->GetFileInfoWithRelativePath(Background(), 0, NewPath(p));
  if (found) return *found;
  if (!(*fs)->IsNoSuchFileError(found.error())) return Fail(found.error());
  return std::nullopt;
}

Result<int64_t> folderOps::getRemoteFolderID(const std::string& targetPath, bool autoCreate,
                                             std::vector<structs::RemotePath>* made) {
  auto found = findRemoteEntry(targetPath);
  if (!found) return Fail(found.error());
  if (*found) {
    if (!(*found)->IsDir()) return Fail(libs::Sprintf("%v is not a folder", targetPath));
    return (*found)->FileID;
  }
  if (!autoCreate) return Fail(libs::Sprintf("云端目录不存在: %v", targetPath));
  const std::string p = relativeToRoot(targetPath);
  auto fs = remoteFs();
  if (!fs) return Fail(fs.error());
  const Context ctx = Background();

  const std::vector<std::string> names = NewPath(p).Components();
  for (const std::string& name : names) {
    // The names go to the service as names of new folders.
    if (Error err = structs::ValidateEntryName(name)) return Fail(err);
  }
  // Which folders are really new (those a failed request takes away again):
  // the first missing one on the way and everything below it. (A Mkdir may
  // also answer with a folder that was there already.)
  size_t firstMissing = 0;
  if (made) {
    std::string prefix;
    for (; firstMissing + 1 < names.size(); ++firstMissing) {
      prefix += (prefix.empty() ? "" : "/") + names[firstMissing];
      auto there = (*fs)->GetFileInfoWithRelativePath(ctx, 0, NewPath(prefix));
      if (!there) {
        if (!(*fs)->IsNoSuchFileError(there.error())) return Fail(there.error());
        break;
      }
      if (!there->IsDir()) return Fail(libs::Sprintf("/%v is not a folder", prefix));
    }
  }
  int64_t parent = 0;
  std::string sofar;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    sofar += "/" + name;
    auto dir = (*fs)->Mkdir(ctx, parent, name);
    if (dir) {
      parent = dir->FileID;
      if (made && i >= firstMissing) made->push_back(structs::RemotePath(NewPath(sofar), dir->FileID, 0));
      continue;
    }
    if (!(*fs)->IsExistError(dir.error())) return Fail(dir.error());
    // The folder is there already (the path was missing further down):
    // go on with it.
    auto existing = (*fs)->GetFileInfoWithRelativePath(ctx, parent, NewPath(name));
    if (!existing) return Fail(existing.error());
    if (!existing->IsDir()) return Fail(libs::Sprintf("%v is not a folder", sofar));
    parent = existing->FileID;
  }
  return parent;
}

Result<std::string> folderOps::getRemoteFolderPath(int64_t id, structs::RemoteFileInfo* entry) {
  auto fs = remoteFs();
  if (!fs) return Fail(fs.error());
  auto info = (*fs)->GetFileInfo(Background(), id);
  if (!info) {
    logger_.Errorf("failed to query file metadata: target_id: %v, err: %v", id, info.error());
    return Fail(i18n::TrFmt("获取文件信息出错: %v", info.error()));
  }
  if (entry) *entry = *info;
  return info->Path.String();
}

void folderOps::removeMadeRemote(const std::vector<structs::RemotePath>& made) {
  if (made.empty()) return;
  auto fs = remoteFs();
  if (!fs) return;
  // From the deepest folder up: a folder goes only while it holds nothing
  // but the made folder below it (which goes with it). Whatever came to be
  // inside meanwhile keeps its folder and the folders above it.
  size_t top = made.size();
  for (size_t i = made.size(); i-- > 0;) {
    auto children = (*fs)->List(Background(), made[i].FileID, nullptr);
    if (!children) {
      logger_.Errorf("cannot list the remote folder %v made for a refused folder: %v", made[i].path(),
                     children.error());
      break;
    }
    const bool onlyTheNext = children->empty() || (i + 1 < made.size() && i + 1 == top && children->size() == 1 &&
                                                   children->front().FileID == made[i + 1].FileID);
    if (!onlyTheNext) break;
    top = i;
  }
  if (top == made.size()) {
    logger_.Infof("keeping the remote folder %v made for a refused folder: something is inside",
                  made.back().path());
    return;
  }
  if (Error err = (*fs)->Remove(Background(), made[top])) {
    logger_.Errorf("cannot remove the remote folder %v made for a refused folder: %v", made[top].path(), err);
  }
}

Result<Json> folderOps::createFolder(const createFolderInput& in) {
  // Everything is checked before anything is made; what is made (remote
  // folders, local folders) is taken away again when a later step fails.
  if (Error err = checkLocalRootText(in.LocalRootPath)) return Fail(err);
  if (Error err = checkSyncMode(in.SyncMode)) return Fail(err);
  if (!in.FolderDbDir.empty() && in.FolderDbDir.front() != '/') {
    return Fail(NewError(i18n::TrFmt("参数错误: %v", libs::Sprintf("FolderDbDir %v", in.FolderDbDir)), kCodeBadInput));
  }

  if (Error bad = invalidFilter(in.FilterByNames)) return Fail(bad);

  // From the first look at the other folders to the folder's entry in the
  // manager, or to the undo of what this request made.
  std::lock_guard layout(layoutLock_);
  std::string remoteRootPath = in.RemoteRootPath;
  int64_t remoteRootId = in.RemoteRootPathID.Int64();
  const bool byPath = remoteRootId <= 0;
  auto remoteFailed = [&](const Error& err) {
    logger_.Errorf("创建云端目录(%v)失败: %v", in.RemoteRootPath, err);
    return Fail(NewError(i18n::TrFmt("创建云端目录失败: %v", err), kCodeBadInput));
  };
  bool remoteMissing = false;
  if (byPath) {
    auto normal = remoteRootInServiceForm(in.RemoteRootPath);
    if (!normal) return Fail(normal.error());
    remoteRootPath = *normal;
    auto found = findRemoteEntry(remoteRootPath);
    if (!found) return remoteFailed(found.error());
    remoteMissing = !*found;
    if (remoteMissing && !in.AutoCreatePath) {
      return remoteFailed(Error(libs::Sprintf("云端目录不存在: %v", remoteRootPath)));
    }
    // A file there would leave a folder that never syncs.
    if (!remoteMissing && !(*found)->IsDir()) return Fail(remoteNotAFolder("RemoteRootPath", remoteRootPath));
    if (!remoteMissing) remoteRootId = (*found)->FileID;
  } else {
    structs::RemoteFileInfo entry;
    auto path = getRemoteFolderPath(remoteRootId, &entry);
    if (!path) {
      logger_.Errorf("获取文件(id:%v)信息失败: %v", remoteRootId, path.error());
      return Fail(NewError(path.error(), kCodeInternal));
    }
    if (!entry.IsDir()) {
      return Fail(remoteNotAFolder("RemoteRootPathID", libs::Sprintf("%v (%v)", remoteRootId, *path)));
    }
    remoteRootPath = *path;
  }

  const Path localRoot = NewPath(in.LocalRootPath);
  structs::SyncConfig config;
  config.FolderId = 0;
  config.SyncMode = in.SyncMode;
  config.FileEncrypt = in.NeedEncrypt;
  config.FolderDbDir = NewPath(in.FolderDbDir);
  config.LocalPath = localRoot;
  config.RemotePath = structs::RemotePath(NewPath(remoteRootPath), remoteMissing ? 0 : remoteRootId, 0);
  config.ExcludePaths = cleanPaths(in.ExcludePaths);
  config.Scheduler = in.Scheduler;
  config.Paused = false;
  config.RemoveOldDb = true;
  config.NewlyCreate = true;
  config.CreateTime = clock_->Unix();
  config.IgnoreExistError = in.IgnoreExistError;
  config.ExtraData = in.ExtraData;
  config.AutoBackup = in.AutoBackup;
  config.DeleteFileAfterUploaded = false;
  config.FilterByNames = in.FilterByNames;
  config.FilterBySize = in.FilterBySize;
  config.RemotePermission = structs::RemotePermissionReadWriteDelete;

  auto refused = [this](const Error& err) {
    logger_.Errorf("创建folder失败: %v\n", err);
    return Fail(NewError(i18n::TrFmt("创建任务失败: %v", err), kCodeInternal));
  };
  bool ignored = false;
  if (Error err = manager_->CheckFolder(config, &ignored)) return refused(err);
  // The folder is there already and the request says that is fine.
  if (ignored) return infoOf(localRoot);

  std::shared_ptr<sync::LocalFs> localFs = holder_->LocalFs();
  if (!localFs) return Fail("no local file system");
  auto exists = localFs->FileExist(localRoot);
  if (!exists) return Fail(exists.error());
  if (*exists) {
    auto facts = localFs->GetFileInfo(localRoot);
    if (!facts) return Fail(facts.error());
    if (!facts->IsDir()) return Fail(badRoot("is not a folder: " + in.LocalRootPath));
  } else if (!in.AutoCreatePath) {
    return Fail(NewError(i18n::TrFmt("本地目录不存在: %v", in.LocalRootPath), kCodeBadInput));
  }

  // Now the making.
  std::vector<structs::RemotePath> madeRemote;
  std::vector<Path> madeLocal;  // deepest first
  auto undo = [&] {
    for (const Path& dir : madeLocal) {
      // Only an empty folder goes: whatever came to be inside is kept.
      std::error_code ec;
      if (std::filesystem::is_directory(dir.String(), ec)) std::filesystem::remove(dir.String(), ec);
    }
    removeMadeRemote(madeRemote);
  };
  if (remoteMissing) {
    auto id = getRemoteFolderID(remoteRootPath, true, &madeRemote);
    if (!id) {
      undo();
      return remoteFailed(id.error());
    }
    config.RemotePath = structs::RemotePath(NewPath(remoteRootPath), *id, 0);
  }
  if (!*exists) {
    for (Path p = localRoot; !p.IsEmpty() && p.String() != "/"; p = p.Parent()) {
      auto there = localFs->FileExist(p);
      if (!there || *there) break;
      madeLocal.push_back(p);
    }
    if (Error err = localFs->Mkdir(localRoot)) {
      undo();
      return Fail(err);
    }
  }

  if (Error err = manager_->CreateFolder(config)) {
    undo();
    return refused(err);
  }
  return infoOf(localRoot);
}

Result<Json> folderOps::startFolder(const folderPathInput& in) {
  const Path root = NewPath(in.LocalRootPath);
  if (Error err = manager_->StartFolder(root, true, true)) {
    logger_.Errorf("开启同步异常: localRootPath: %v, error: %v", root, err);
    return Fail(err);
  }
  return infoOf(root);
}

Result<Json> folderOps::stopFolder(const folderPathInput& in) {
  const Path root = NewPath(in.LocalRootPath);
  if (Error err = manager_->StopFolder(root, true, i18n::Tr("手动停止"), false, true, sync::StoppedByManual)) {
    logger_.Errorf("关闭同步异常: localRootPath: %v, error: %v", root, err);
    return Fail(err);
  }
  return infoOf(root);
}

Result<Json> folderOps::destroyFolder(const folderPathInput& in) {
  std::lock_guard layout(layoutLock_);
  if (Error err = manager_->DestroyFolder(NewPath(in.LocalRootPath))) {
    logger_.Errorf("关闭同步异常: localRootPath: %v, error: %v", in.LocalRootPath, err);
    return Fail(err);
  }
  return Json();
}

Result<Json> folderOps::folderList(const folderListInput& in) {
  Json out = Json::array();
  for (const sync::FolderInfo& f : manager_->FoldersStatus()) {
    for (int mode : in.SyncMode) {
      if (mode == f.SyncMode) out.push_back(Json(f));
    }
  }
  return out;
}

Result<Json> folderOps::addExcludePath(const excludePathInput& in) {
  const Path root = NewPath(in.LocalRootPath);
  if (Error err = manager_->AddFolderExcludePath(root, cleanPaths(in.ExcludePaths))) return Fail(err);
  return infoOf(root);
}

Result<Json> folderOps::delExcludePath(const excludePathInput& in) {
  const Path root = NewPath(in.LocalRootPath);
  if (Error err = manager_->DelFolderExcludePath(root, cleanPaths(in.ExcludePaths))) return Fail(err);
  return infoOf(root);
}

Result<Json> folderOps::listBlacklist(const queryBlacklistInput& in) {
  auto page = manager_->ListFolderBlacklist(NewPath(in.LocalRootPath), in.Offset, in.Limit);
  if (!page) return Fail(page.error());
  Json out = Json::object();
  out["TotalCount"] = page->total;
  out["Items"] = Json::array();
  for (const sync::Blacklist& b : page->list) out["Items"].push_back(Json(b));
  return out;
}

Result<Json> folderOps::getFolderSetting(const folderIdInput& in) {
  auto setting = manager_->GetFolderSetting(in.FolderId);
  if (!setting) return Fail(setting.error());
  return Json(*setting);
}

Result<Json> folderOps::setFolderSetting(const folderSettingInput& in) {
  structs::SyncSetting setting = in.Setting;
  setting.FilterByNames.clear();
  for (const std::string& name : in.Setting.FilterByNames) {
    std::string trimmed = trimBlank(name);
    if (!trimmed.empty()) setting.FilterByNames.push_back(std::move(trimmed));
  }
  if (Error bad = invalidFilter(setting.FilterByNames)) return Fail(bad);
  if (Error err = manager_->SetFolderSetting(in.FolderId, setting)) return Fail(err);
  return Json();
}

Result<Json> folderOps::changeFolderPath(const changeFolderPathInput& in) {
  std::lock_guard layout(layoutLock_);
  if (Error err = manager_->ChangeFolderPath(in.FolderId, NewPath(in.LocalPath))) return Fail(err);
  return Json();
}

Result<Json> folderOps::syncLogList(const syncLogQueryInput& in) {
  auto common = holder_->CommonDb();
  if (!common) return Fail(common.error());
  auto logs = (*common)->GetSyncLogs(in.Offset, in.Limit, in.SyncMode);
  if (!logs) return Fail(logs.error());
  // This listing writes the file ids as decimal text; the folder's own
  // log below keeps them as numbers.
  return listOrNull(*logs, [](const structs::AutoBackupLog& log) {
    Json j = log;
    j["FileId"] = std::to_string(log.FileId);
    j["ParentFileId"] = std::to_string(log.ParentFileId);
    return j;
  });
}

Result<Json> folderOps::folderLogList(const folderLogQueryInput& in) {
  auto common = holder_->CommonDb();
  if (!common) return Fail(common.error());
  auto logs = (*common)->GetFolderFailSyncLogs(in.FolderId, in.Offset, in.Limit);
  if (!logs) return Fail(logs.error());
  return listOrNull(*logs, [](const structs::AutoBackupLog& log) { return Json(log); });
}

Result<Json> folderOps::clearSyncLog(const syncModeInput& in) {
  auto common = holder_->CommonDb();
  if (!common) return Fail(common.error());
  if (Error err = checkSyncMode(in.SyncMode)) return Fail(err);
  if (Error err = (*common)->ClearSyncLogs(in.SyncMode)) return Fail(err);
  return Json();
}

}  // namespace orvane::api
