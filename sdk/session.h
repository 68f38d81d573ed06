// The connection state of one service client.
//
// Every request starts from a copy of the session (Snapshot), so a request
// sees one consistent set of endpoint, headers and token even while the
// client's setters, the login or a token refresh change the session on
// another thread. SharedSession guards the one live copy with a mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/speed_limiter.h"
#include "sdk/transport/http_client.h"

namespace orvane::sdk {

using GrantType = std::string;
inline const GrantType GrantTypePassword = "password";
inline const GrantType GrantTypeToken = "token";

struct DeviceInfo {
  std::string DeviceType;
  std::string DeviceName;
  std::string String() const { return DeviceType + "-" + DeviceName; }
};

struct Credentials {
  std::string Username;
  std::string Password;
};

struct ClientIdentity {
  std::string ClientUUID;
  std::string ClientID;
  std::string ClientSecret;
  bool IsEmpty() const { return ClientUUID.empty() || ClientID.empty() || ClientSecret.empty(); }
};

struct AccessToken {
  std::string AccessKey;
  std::string SecretKey;
};

struct Session {
  std::string Endpoint;
  // Null means the process-wide default transport.
  std::shared_ptr<sdk::HttpClient> HttpClient;
  std::string Language;
  // Sent with every request (the user agent among them).
  std::map<std::string, std::string> HttpHeader;
  sdk::DeviceInfo DeviceInfo;
  sdk::GrantType GrantType;
  sdk::Credentials Credentials;
  sdk::ClientIdentity ClientIdentity;
  sdk::AccessToken AccessToken;
  std::string AppVersion;
  bool Debug = false;
  std::shared_ptr<sdk::SpeedLimiter> SpeedLimiter;

  std::string GetAcceptLanguage() const { return Language.empty() ? "zh-CN" : Language; }
  // The value of "S-Ver".
  std::string GetAppVersion() const { return (AppVersion.empty() ? "6.0.0" : AppVersion) + ":" + DeviceInfo.String(); }
  const sdk::GrantType& CredentialsGrantType() const { return GrantType; }
};

// The live session of a client. Readers take a snapshot; writers change it
// under the lock, so a snapshot never mixes an old and a new token.
class SharedSession {
 public:
  explicit SharedSession(Session s = {}) : s_(std::move(s)) {}

  Session Snapshot() const {
    std::lock_guard lk(mu_);
    return s_;
  }
  template <typename F>
  void Update(F&& f) {
    std::lock_guard lk(mu_);
    f(s_);
  }

 private:
  mutable std::mutex mu_;
  Session s_;  // guarded by mu_
};

}  // namespace orvane::sdk
