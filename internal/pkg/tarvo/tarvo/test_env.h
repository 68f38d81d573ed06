// The fake second service with a client and a remote file system on it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/pkg/sync/backend/local_fs.h"
#include "internal/pkg/tarvo/tarvo/remote_fs.h"
#include "internal/pkg/tarvo/tarvoapi/crypto.h"
#include "libs/hash/random.h"
#include "libs/ostype/ostype.h"
#include "sdk/digest.h"
#include "testing/faketarvo/fake_tarvo.h"

namespace orvane::tarvo::testenv {

inline constexpr const char* kToken = "tok-7d1e-for-tests";

// Time that passes at once: every wait returns immediately (unless the
// context has ended) and moves the clock to its deadline.
class instantClock final : public libs::Clock {
 public:
  // Taken under the lock because SleepUntil may move the time from another thread.
  TimePoint Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool SleepUntil(const Context& ctx, TimePoint deadline) override {
    // An ended context leaves the clock where it is, so a cancelled wait costs no time.
    if (ctx.Done()) return false;
    std::lock_guard lk(mu_);
    // The clock only moves forward: at second 100 a deadline of 160 sets it to 160, while one of
    // 90 changes nothing and still counts as a completed wait.
    if (deadline > now_) now_ = deadline;
    return true;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_{std::chrono::seconds(1704067200)};
};

// The third key is random, so two calls give different sets. A client and the fake it talks to
// must be built from the same returned value.
inline tarvoapi::ServiceKeys TestKeys() {
  return tarvoapi::ServiceKeys{"b0dyKey-for-test", "inf0Key-for-test",
                               sdk::Base64Std(libs::hash::RandomBytes(256)), "0123456789abcdef0123456789ABCDEF"};
}

inline faketarvo::Keys FakeKeys(const tarvoapi::ServiceKeys& keys, const std::string& token = kToken) {
  faketarvo::Keys k;
  k.bodyKey = keys.BodyKey;
  k.infoKey = keys.InfoKey;
  k.longKey = keys.EncryptedKey;
  k.token = token;
  // Built with the same function the client uses for its "remoteInfo" header, so both sides agree
  // as long as the OS type and device serial do.
  k.remoteInfo = tarvoapi::ClientInfoJson(libs::ostype::Type(), keys.DeviceSerial);
  k.userId = "4242";
  return k;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the template is a modifiable local
    // string.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
};

struct World {
  tarvoapi::ServiceKeys keys = TestKeys();
  std::unique_ptr<faketarvo::FakeTarvo> fake;
  std::shared_ptr<tarvoapi::Api> api;
  std::shared_ptr<libs::Clock> clock;
  std::shared_ptr<sync::LocalFs> localFs = std::make_shared<sync::localFsImpl>();
  std::shared_ptr<remoteFs> fs;

  explicit World(std::shared_ptr<libs::Clock> c = std::make_shared<instantClock>()) : clock(std::move(c)) {
    // Needs `keys`, which is initialised before the constructor body runs.
    fake = std::make_unique<faketarvo::FakeTarvo>(FakeKeys(keys));
    fake->setNumericIds(true);
    tarvoapi::Builder b;
    b.endPointer = fake->baseUrl();
    b.httpClient = sdk::NewCurlClient();
    b.grantType = "token";
    b.accessToken.SecretKey = kToken;
    b.keys = keys;
    // With grant "token" this already asks for the account over HTTP, so the fake must be running
    // by now.
    auto built = b.Build();
    if (built) api = *built;
    RemoteFsOptions o;
    o.clock = clock;
    fs = std::make_shared<remoteFs>(api, localFs, "4242", o);
  }
};

}  // namespace orvane::tarvo::testenv
