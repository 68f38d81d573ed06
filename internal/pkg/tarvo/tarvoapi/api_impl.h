// The client behind Api: the request factory, the body and header encoding,
// reply decoding and debug output of the second service.
#pragma once

#include <memory>
#include <string>

#include "internal/pkg/tarvo/tarvoapi/api.h"
#include "sdk/request.h"

namespace orvane::tarvo::tarvoapi {

// Members the service uses for secrets ("password", "sign", "token") and
// the query of URLs (pre-signed ones carry their signature there), in
// request and reply bodies; the debug output and error texts show them
// masked.
std::string MaskSecrets(std::string_view jsonText);

class apiImpl : public Api {
 public:
  apiImpl(sdk::Session s, ServiceKeys keys, std::shared_ptr<libs::Clock> clock, libs::Logger logger);

  Result<tarvoapi::AccountInfo> AccountInfo(const Context& ctx) override;
  Result<TaskResult> AddTask(const Context& ctx, const TaskInput& in) override;
  Result<TaskInfo> CheckTask(const Context& ctx, const CheckTaskInput& in) override;
  Result<S3InitOutput> CreateUpload(const Context& ctx, const S3InitInput& in) override;
  Result<TaskResult> Delete(const Context& ctx, const DeleteInput& in) override;
  Result<DownloadOutput> Download(const Context& ctx, const DownloadInput& in) override;
  Result<tarvoapi::FileInfo> FileInfo(const Context& ctx, const FileInfoInput& in) override;
  Result<tarvoapi::FileInfo> FolderInfo(const Context& ctx, const FolderInfoInput& in) override;
  Result<std::vector<RootFileInfo>> GetRootDir(const Context& ctx) override;
  Result<std::vector<S3UploadUrlParam>> GetUploadUrl(const Context& ctx, const S3GetUploadUrlInput& in) override;
  Result<ListResult> List(const Context& ctx, const ListInput& in) override;
  Result<LoginInfo> LoginByPassword(const Context& ctx) override;
  Result<tarvoapi::FileInfo> Mkdir(const Context& ctx, const MkdirInput& in) override;
  Result<S3MultipartCommitOutput> MultipartCommit(const Context& ctx, const S3MultipartCommitInput& in) override;
  Result<tarvoapi::FileInfo> RenameFile(const Context& ctx, const RenameFileInput& in) override;
  Result<tarvoapi::FileInfo> RenameFolder(const Context& ctx, const RenameFolderInput& in) override;
  sdk::Session Session() const override { return session_.Snapshot(); }
  Error UploadBlock(const Context& ctx, const S3UploadUrlParam& param, std::shared_ptr<Reader> body,
                    int64_t length) override;
  std::string UserId() const override { return userId_; }

  Error CancelTask(const Context& ctx, const CancelTaskInput& in);
  void SetSpeedLimit(uint64_t upload, uint64_t download);
  void SetLanguage(const std::string& lang);
  void SetUserAgent(const std::string& text);
  void Debug(bool on);
  void setUserId(std::string id) { userId_ = std::move(id); }
  void setToken(const std::string& token);

 private:
  // One request and its id (the id only names it in debug output).
  struct call {
    sdk::Request r;
    std::string id;
  };

  // A JSON call: POST of the encrypted input; the envelope's data on code 200.
  template <typename T>
  Result<T> jsonCall(const Context& ctx, const char* path, std::shared_ptr<sdk::Parameter> in);
  Error jsonCallNoData(const Context& ctx, const char* path, std::shared_ptr<sdk::Parameter> in);

  // The request of a JSON call: "Accept-Language" and the common headers.
  call newNoSignRequest(const sdk::Session& s, sdk::HttpOperation op, std::shared_ptr<sdk::Parameter> in,
                        std::shared_ptr<sdk::Response> out);
  // The base of every request, also the raw part upload and the download.
  call newRequest(const sdk::Session& s, sdk::HttpOperation op, std::shared_ptr<sdk::Parameter> in,
                  std::shared_ptr<sdk::Response> out, std::map<std::string, std::string> headers);
  // Runs the pipeline; `encrypted` plugs in the body encoding and the reply
  // decoding of JSON calls.
  Error send(call& c, bool encrypted);
  void sign(call& c);
  void decodeReply(call& c, bool debug);
  void debugDump(call& c, bool encrypted);

  sdk::SharedSession session_;
  const ServiceKeys keys_;
  const std::shared_ptr<libs::Clock> clock_;
  const libs::Logger logger_;
  std::string userId_;  // set by Build before the client is shared
};

}  // namespace orvane::tarvo::tarvoapi
