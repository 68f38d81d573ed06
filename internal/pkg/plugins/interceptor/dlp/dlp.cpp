/*
 * Creates the data-protection plug-in for one login and then passes its stream and file calls to
 * the library session it holds. Creation gathers the switches, the template and the deployment
 * values, checks the configuration file, and only then starts the library, so bad input fails
 * before anything needs releasing. Stream calls hand their stream over by move. The local file
 * check combines the library's answers with the size the caller supplies.
 */
#include "internal/pkg/plugins/interceptor/dlp/dlp.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/pkg/win/env.h"
#include "libs/core/context.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::dlp {
namespace {

// An unset variable becomes an empty string, so a missing deployment value raises no error here
// and travels on into the configuration.
std::string env(const char* name) {
  return win::LookupEnv(name).value_or(std::string());
}

}  // namespace

Deployment Deployment::FromEnvironment() {
  return Deployment{env("ORVANE_DLP_ENTERPRISE_ID"), env("ORVANE_DLP_KEY"), env("ORVANE_DLP_USER_ID"),
                    env("ORVANE_DLP_USER_DATA")};
}

Result<xgSettings> getXgSettings(sdk::v3::APIv3& api) {
  sdk::Reply<xgSettings> reply;
  Error err = api.GenerateApi(sdk::HttpOperation{Background(), "GET", "/file-encrypt/settings", sdk::BodyTypeForm}, nullptr,
                  sdk::Output(reply));
  // A failed call is told apart from a bad reply: the envelope is checked only once the call
  // itself has succeeded.
  if (err) return Fail(err);
  if (Error e = reply.Check(/*needContent=*/true)) return Fail(e);
  return reply.Content;
}

Result<std::shared_ptr<Dlp>> NewDLP(int64_t userId, std::shared_ptr<sdk::v3::APIv3> api, const std::string& configFile,
                                    NewDLPOptions options) {
  const libs::Logger& logger = options.logger;

  // A null client takes the same path as a failed request, so creation goes ahead with the
  // defaults.
  auto settings = api ? getXgSettings(*api) : Result<xgSettings>(Fail("no service client"));
  if (!settings) {
    logger.Warningf("failed to get dlp config: %v", settings.error());
    logger.Warningf("dlp switches fall back to the defaults: every protection on");
    settings = xgSettings::Defaults();
  }

  // The template holds no deployment value, and the filled configuration is
  // never logged: it carries the deployment's key.
  auto config = DecodeJson<XgsdkConfig>(kXgsdkConfigTemplate);
  if (!config) {
    logger.Errorf("failed to parse xgsdk config: %v", config.error());
    return Fail(config.error());
  }

  // Only its metadata is read: the library opens the file itself.
  struct stat st;
  // stat would stop at an embedded NUL and could succeed on a different file, so such a name
  // becomes EINVAL without asking the system. errno is saved at once, before another call can
  // change it.
  int statErr = configFile.find('\0') != std::string::npos ? EINVAL : (::stat(configFile.c_str(), &st) == 0 ? 0 : errno);
  if (statErr != 0) {
    Error e(libs::Sprintf("stat %v: %v", configFile, std::strerror(statErr)));
    logger.Errorf("failed to state dlp config '%v': %v", configFile, e);
    return Fail(e);
  }

  const Deployment& d = options.deployment;
  config->User.EnterpriseID = d.EnterpriseID;
  // The id is appended in decimal with no separator: key "k" and user 42 give "k42".
  config->User.Key = d.Key + std::to_string(userId);
  config->User.UserID = d.UserID;
  config->User.UserData = d.UserData;
  config->TemplatePath = configFile;
  config->SetModuleConfig(*settings);

  EnterpriseInfo info{config->User.EnterpriseID, config->User.UserID, *config};
  auto sdk = xgSDK::New(config->User.Key, userId, options.sdkLogger);
  // Until a Dlp exists, nobody else can release the session, so both failure branches below do it
  // themselves, even when Init is what failed.
  if (Error e = sdk->Init(info)) {
    sdk->release();
    logger.Errorf("failed to init xgsdk: %v", e);
    return Fail(Error::Wrap(e, "failed to init DLP"));
  }

  const std::string groups = ProgramGroupJson();
  if (Error e = sdk->EnableProgramGroup(groups)) {
    sdk->release();
    logger.Errorf("failed to set group config '%v': %v", groups, e);
    return Fail(Error::Wrap(e, "failed to set group config"));
  }

  // sdk is copied, not moved, because the expiry call below still needs it.
  auto dlp = std::make_shared<Dlp>(options.logger, sdk, *config, std::move(api));

  if (Error e = sdk->SetExpireTime(1)) logger.Warningf("failed to set dlp expire time: %v", e);
  return dlp;
}

Result<std::unique_ptr<interceptor::ReadSeekCloser>> Dlp::DecryptStream(
    std::unique_ptr<interceptor::ReadSeekCloser> stream) {
  return xgSDK_->Decrypt(std::move(stream));
}

Result<std::unique_ptr<interceptor::ReadSeekCloser>> Dlp::EncryptStream(
    std::unique_ptr<interceptor::ReadSeekCloser> stream) {
  return xgSDK_->Encrypt(std::move(stream));
}

Result<std::unique_ptr<interceptor::WriteSeekCloser>> Dlp::EncryptWriter(
    std::unique_ptr<interceptor::WriteSeekCloser> writer) {
  return xgSDK_->EncryptWriter(std::move(writer));
}

Result<structs::LocalFileInfo> Dlp::ProcessLocalFile(const structs::LocalFileInfo& info) {
  auto encrypted = xgSDK_->IsEncryptedFile(info.Path.String());
  if (!encrypted) return Fail(encrypted.error());
  if (!*encrypted) return info;
  // The header's length is the library's to say, not a constant.
  auto headLen = xgSDK_->HeaderLength();
  if (!headLen) return Fail(headLen.error());
  // A size equal to the header is a protected file with empty content (600 - 600 = 0), while 599
  // stays unmarked. This also keeps the reported size from going negative.
  if (info.Size < static_cast<int64_t>(*headLen)) {
    logger.Warningf("file '%v' is shorter than a protection header (%v < %v); taken as not protected", info.Path,
                    info.Size, *headLen);
    return info;
  }
  structs::LocalFileInfo out = info;
  out.ExtraAttribute.Encrypted = true;
  out.Size -= static_cast<int64_t>(*headLen);
  return out;
}

void Dlp::Release() { xgSDK_->release(); }

}  // namespace orvane::dlp
