// The two operations the command line runs before the server starts.
#include "internal/pkg/api/api.h"
#include "internal/pkg/i18n/i18n.h"
#include "sdk/api/v3/api.h"

namespace orvane::api {

Error API::Init(const std::string& endpoint, const std::string& username, const std::string& password,
                const std::string& accessKey, const std::string& secretKey, const std::string& clientUUID) {
  initInput in;
  in.Endpoint = endpoint;
  in.Username = username;
  in.Password = password;
  // An empty ID gets a new UUID on each call, so only a caller that passes its own keeps the same
  // one between runs.
  in.ClientUUID = clientUUID.empty() ? sdk::v3::NewUUID() : clientUUID;
  in.AccessKey = accessKey;
  in.SecretKey = secretKey;
  // init switches to this language once the endpoint has parsed, so a later login failure is
  // already worded in it below.
  in.Lang = "zh_cn";
  if (Error err = executor_->init(std::move(in))) {
    logger_.Errorf("初始化出错: %v", err.Message());
    return Error::WrapWithMessage(err, i18n::TrFmt("初始化出错: %v", err.Message()));
  }
  return {};
}

Error API::AddFolder(const std::string& localPath, const std::string& remotePath, int64_t remotePathID,
                     bool autoCreatePath) {
  createFolderInput in;
  // Mode 3 is the one folderOp refuses when the login has no primary service client; 0 passes that
  // check.
  in.SyncMode = 0;
  in.LocalRootPath = localPath;
  in.RemoteRootPath = remotePath;
  in.RemoteRootPathID = bigint::NewBigInt(remotePathID);
  in.ExcludePaths = {};
  in.AutoCreatePath = autoCreatePath;
  in.IgnoreExistError = true;
  // folderOp answers "not initialised" unless Init has succeeded before, so this call must come
  // second.
  auto created = executor_->folderOp(&FolderManager::createFolder, in);
  if (!created) {
    logger_.Errorf("添加同步目录失败: %v", created.error().Message());
    return Error::WrapWithMessage(created.error(), i18n::TrFmt("添加同步目录失败: %v", created.error().Message()));
  }
  return {};
}

}  // namespace orvane::api
