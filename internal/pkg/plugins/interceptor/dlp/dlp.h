// The data-protection plug-in: the Interceptor that lets syncing work with
// files protected by the DLP vendor's library.
//
// It recognises protected local files (and reports their plaintext size),
// gives the engines plaintext streams for hashing and uploading, and
// protects downloaded content again. At creation it reads the tenant's
// protection switches from the service, builds the library configuration
// from the built-in template, the installation's deployment values and
// those switches, initialises the library and enables protection for a
// fixed list of program categories.
//
// After creation it holds nothing that changes; its operations run
// concurrently from every folder and job, one protection header per stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/pkg/plugins/interceptor/dlp/xgsdk.h"
#include "internal/pkg/plugins/interceptor/dlp/xgsdk_config.h"
#include "internal/pkg/plugins/interceptor/interceptor.h"
#include "libs/core/error.h"
#include "libs/log/log.h"
#include "sdk/api/v3/api.h"

namespace orvane::dlp {

// The deployment's values of the library's "user" section. They belong to
// the installation, not the program: FromEnvironment reads them from
// ORVANE_DLP_ENTERPRISE_ID, ORVANE_DLP_KEY, ORVANE_DLP_USER_ID and
// ORVANE_DLP_USER_DATA.
struct Deployment {
  std::string EnterpriseID;
  std::string Key;
  std::string UserID;
  std::string UserData;

  static Deployment FromEnvironment();
};

// GET "/file-encrypt/settings" through the client's generic signed call. A
// reply without settings counts as a failure, so the caller falls back to
// the protecting defaults rather than to every protection off.
Result<xgSettings> getXgSettings(sdk::v3::APIv3& api);

class Dlp final : public interceptor::Interceptor {
 public:
  Dlp(libs::Logger logger, std::shared_ptr<xgSDK> sdk, XgsdkConfig config, std::shared_ptr<sdk::v3::APIv3> api)
      : logger(std::move(logger)), xgSDK_(std::move(sdk)), xgsdkConfig(std::move(config)), api(std::move(api)) {}

  Result<std::unique_ptr<interceptor::ReadSeekCloser>> DecryptStream(
      std::unique_ptr<interceptor::ReadSeekCloser> stream) override;
  Result<std::unique_ptr<interceptor::ReadSeekCloser>> EncryptStream(
      std::unique_ptr<interceptor::ReadSeekCloser> stream) override;
  Result<std::unique_ptr<interceptor::WriteSeekCloser>> EncryptWriter(
      std::unique_ptr<interceptor::WriteSeekCloser> writer) override;
  // A protected file comes back marked, its size less the library's header
  // length; anything else unchanged. A file the library calls protected but
  // that is shorter than a header cannot be one and stays unmarked.
  Result<structs::LocalFileInfo> ProcessLocalFile(const structs::LocalFileInfo& info) override;
  void Release() override;

  const XgsdkConfig& Config() const { return xgsdkConfig; }

 private:
  libs::Logger logger;
  std::shared_ptr<xgSDK> xgSDK_;
  XgsdkConfig xgsdkConfig;
  std::shared_ptr<sdk::v3::APIv3> api;
};

struct NewDLPOptions {
  Deployment deployment = Deployment::FromEnvironment();
  libs::Logger logger = libs::NewLogger("DLP");
  libs::Logger sdkLogger = libs::NewLogger("XgSDK");
};

// Makes the plug-in for a login (see the header comment). `configFile` is
// the DLP configuration file, which must exist and is handed to the library.
Result<std::shared_ptr<Dlp>> NewDLP(int64_t userId, std::shared_ptr<sdk::v3::APIv3> api, const std::string& configFile,
                                    NewDLPOptions options = {});

}  // namespace orvane::dlp
