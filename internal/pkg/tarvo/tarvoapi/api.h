// The client of the second cloud service.
//
// Every call is a POST of an encrypted JSON body, with the client-info
// header "remoteInfo", the fixed "encrypted-key" header and the token in
// "Authorization"; replies are an encrypted envelope {code, message, data}
// in which only code 200 means success. The request pipeline of the service
// SDK carries the calls (build, send, error replies); this client plugs in
// its own body encoding, reply decoding and debug output.
//
// One client serves every folder at once: each call works on its own copy
// of the connection state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/tarvo/tarvoapi/keys.h"
#include "internal/pkg/tarvo/tarvoapi/records.h"
#include "libs/clock/clock.h"
#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/log/log.h"
#include "sdk/session.h"
#include "sdk/speed_limiter.h"
#include "sdk/transport/http_client.h"

namespace orvane::tarvo::tarvoapi {

class Api {
 public:
  virtual ~Api() = default;

  virtual Result<tarvoapi::AccountInfo> AccountInfo(const Context& ctx) = 0;
  virtual Result<TaskResult> AddTask(const Context& ctx, const TaskInput& in) = 0;
  virtual Result<TaskInfo> CheckTask(const Context& ctx, const CheckTaskInput& in) = 0;
  virtual Result<S3InitOutput> CreateUpload(const Context& ctx, const S3InitInput& in) = 0;
  virtual Result<TaskResult> Delete(const Context& ctx, const DeleteInput& in) = 0;
  // The download URL, then a ranged GET of it.
  virtual Result<DownloadOutput> Download(const Context& ctx, const DownloadInput& in) = 0;
  virtual Result<tarvoapi::FileInfo> FileInfo(const Context& ctx, const FileInfoInput& in) = 0;
  virtual Result<tarvoapi::FileInfo> FolderInfo(const Context& ctx, const FolderInfoInput& in) = 0;
  virtual Result<std::vector<RootFileInfo>> GetRootDir(const Context& ctx) = 0;
  virtual Result<std::vector<S3UploadUrlParam>> GetUploadUrl(const Context& ctx, const S3GetUploadUrlInput& in) = 0;
  virtual Result<ListResult> List(const Context& ctx, const ListInput& in) = 0;
  virtual Result<LoginInfo> LoginByPassword(const Context& ctx) = 0;
  virtual Result<tarvoapi::FileInfo> Mkdir(const Context& ctx, const MkdirInput& in) = 0;
  virtual Result<S3MultipartCommitOutput> MultipartCommit(const Context& ctx, const S3MultipartCommitInput& in) = 0;
  virtual Result<tarvoapi::FileInfo> RenameFile(const Context& ctx, const RenameFileInput& in) = 0;
  virtual Result<tarvoapi::FileInfo> RenameFolder(const Context& ctx, const RenameFolderInput& in) = 0;
  // A copy of the connection state.
  virtual sdk::Session Session() const = 0;
  // Sends `length` bytes of `body` raw to the part's pre-signed URL.
  virtual Error UploadBlock(const Context& ctx, const S3UploadUrlParam& param, std::shared_ptr<Reader> body,
                            int64_t length) = 0;
  // The user id as decimal text.
  virtual std::string UserId() const = 0;
};

// Builds one client. Build() checks the service keys, then logs in (grant
// "password") or asks for the account (any other grant).
struct Builder {
  // The service base URL; call paths are appended to it. Without a scheme
  // it is taken as https; plain http only when written out.
  std::string endPointer;
  std::shared_ptr<sdk::HttpClient> httpClient;
  // Sent with every JSON call (the holder puts "User-Agent" here).
  std::map<std::string, std::string> commonHttpHeaders;
  // "Accept-Language"; "zh-CN" when empty.
  std::string language;
  // "password" or "token" (any other non-empty text acts as "token").
  std::string grantType;
  sdk::Credentials credential;
  sdk::ClientIdentity clientIdentity;
  // SecretKey is the token sent as "Authorization".
  sdk::AccessToken accessToken;
  std::shared_ptr<sdk::SpeedLimiter> speedLimiter;
  std::string appVersion;
  bool debug = false;
  // The values shared with the service (configuration).
  ServiceKeys keys;
  // Time of the login and pace of task polls; the real clock when null.
  std::shared_ptr<libs::Clock> clock;
  // Where the client logs (a logger with prefix "API" when unset).
  std::optional<libs::Logger> logger;

  Result<std::shared_ptr<Api>> Build() const;
};

// The further setters of the client, for configuration before the first
// call. `api` must come from Builder::Build.
void SetSpeedLimit(Api& api, uint64_t upload, uint64_t download);
void SetLanguage(Api& api, const std::string& lang);
void SetUserAgent(Api& api, const std::string& text);
void Debug(Api& api, bool on);
sdk::AccessToken ExtractToken(const Api& api);
sdk::ClientIdentity ExtractClientIdentity(const Api& api);
// Cancels a batch task. No caller in the program needs it.
Error CancelTask(Api& api, const Context& ctx, const CancelTaskInput& in);

// The endpoint as the client uses it: without a scheme it gets "https://".
std::string NormalizeEndpoint(const std::string& endpoint);

// Waits for a batch task to end: asks every `interval` until its status is
// above 3 and returns that status record. Ends early with the context's
// error when `ctx` is done, and with an error when the task has not ended
// within `limit` (a task that never ends must not hold its caller forever).
Result<TaskInfo> WaitTask(const Context& ctx, Api& api, const CheckTaskInput& in, libs::Clock& clock,
                          std::chrono::nanoseconds interval = std::chrono::seconds(1),
                          std::chrono::nanoseconds limit = std::chrono::minutes(30));

// The login sign: lower-case hex MD5 of user name, password, time and
// random text joined with nothing between.
std::string LoginSign(const std::string& username, const std::string& password, const std::string& time,
                      const std::string& random);

}  // namespace orvane::tarvo::tarvoapi
