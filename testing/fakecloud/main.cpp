// fakecloud: the fake primary service as a program, for trying the client
// by hand against 127.0.0.1, for as long as one likes. With -data the tree,
// the contents and the account's credentials survive a restart; the
// "other user" routes change the tree by path (see README.md).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "libs/flags/flags.h"
#include "libs/hash/random.h"
#include "testing/fakecloud/bundle_routes.h"
#include "testing/fakecloud/download_routes.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/fakecloud/other_user.h"
#include "testing/fakecloud/service.h"
#include "testing/fakecloud/upload_routes.h"
#include "testing/fakecloud/util.h"

int main(int argc, char** argv) {
  using namespace orvane;
  libs::flags::FlagSet fs("fakecloud", libs::flags::ErrorHandling::ExitOnError);
  int64_t* port = fs.Int("port", 8089, "port on 127.0.0.1 (0 picks a free one)");
  std::string* data = fs.String("data", "", "data directory: tree, contents and credentials kept across restarts "
                                           "(created when missing; empty: nothing is kept)");
  std::string* user = fs.String("user", "demo", "user name of the one user");
  std::string* password = fs.String("password", "", "password of the user (random when empty)");
  std::string* ak = fs.String("access-key", "", "access key of the user (random when empty)");
  std::string* sk = fs.String("secret-key", "", "secret key of the user (random when empty)");
  std::string* clientId = fs.String("client-id", "fake-client-id", "client id the requests must carry");
  std::string* clientSecret = fs.String("client-secret", "", "client secret (random when empty)");
  std::string* base = fs.String("base-path", "/api", "path of the API below the host");
  std::string* source = fs.String("data-source", "OSS",
                                  "where the tenant keeps contents: OSS (MD5 digests) or LOCAL (SHA-1 digests); "
                                  "keep it the same for one data directory");
  std::string* hold = fs.String("hold", "",
                                 "API path (below the base path) whose first request is held unanswered; "
                                 "\"held <path>\" is printed when it arrives (to stop the fake at that point)");
  if (Error e = fs.Parse(argc, argv)) return 2;
  if (*source != "OSS" && *source != "LOCAL") {
    std::fprintf(stderr, "fakecloud: -data-source takes OSS or LOCAL, not %s\n", source->c_str());
    return 2;
  }

  fakecloud::Config cfg;
  cfg.ClientID = *clientId;
  cfg.BasePath = *base;
  cfg.DataDir = *data;
  cfg.Record = false;  // a long run must not grow a call log
  // Credentials made up on a first run are kept in the data directory, so
  // a client set up against this fake logs in again after a restart.
  Json saved = Json::object();
  std::string accountFile = cfg.DataDir + "/account.json";
  if (!cfg.DataDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(cfg.DataDir, ec);
    if (ec) {
      std::fprintf(stderr, "fakecloud: cannot create %s: %s\n", cfg.DataDir.c_str(), ec.message().c_str());
      return 1;
    }
    if (auto text = fakecloud::readFile(accountFile)) {
      auto j = ParseJson(*text);
      if (j && j->is_object()) saved = *j;
    }
  }
  auto pick = [&](const std::string& flag, const char* key) {
    if (!flag.empty()) return flag;
    std::string v = saved.value(key, "");
    return v.empty() ? libs::hash::RandomHex(16) : v;
  };
  cfg.ClientSecret = pick(*clientSecret, "client_secret");
  fakecloud::User u;
  u.UserId = 1;
  u.Username = *user;
  u.Password = pick(*password, "password");
  u.AccessKey = pick(*ak, "access_key");
  u.SecretKey = pick(*sk, "secret_key");
  cfg.Users.push_back(u);
  if (!cfg.DataDir.empty()) {
    Json j{{"password", u.Password}, {"access_key", u.AccessKey}, {"secret_key", u.SecretKey},
           {"client_secret", cfg.ClientSecret}};
    std::string tmp = fakecloud::newTempFile(cfg.DataDir);
    if (tmp.empty() || !fakecloud::writeFile(tmp, EncodeJson(j)) || std::rename(tmp.c_str(), accountFile.c_str()) != 0) {
      std::fprintf(stderr, "fakecloud: cannot write %s\n", accountFile.c_str());
      return 1;
    }
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fakecloud::FakeCloud cloud(cfg);
  fakecloud::Service service(cloud);  // login, account and the file tree
  service.SetDataSource(*source);
  fakecloud::Uploads uploads(cloud, service);  // instant, form and multipart uploads
  fakecloud::Downloads downloads(cloud, service);  // ranged and bundle downloads
  fakecloud::Bundles bundles(cloud, service);      // the create-small-files call
  fakecloud::OtherUser other(cloud, service);      // changes by path, as another member
  auto gate = std::make_shared<fakecloud::Gate>();
  if (!hold->empty()) cloud.InjectFault(*hold, fakecloud::Fault{.Hold = gate});
  if (Error e = cloud.Start(static_cast<int>(*port))) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  // The credentials are printed because this program exists to be tried by
  // hand; they are throw-away values for a local fake.
  std::printf("endpoint %s\nuser %s\npassword %s\naccess key %s\nsecret key %s\nclient id %s\nclient secret %s\n"
              "other user http://127.0.0.1:%d/other-user/\n",
              cloud.Endpoint().c_str(), u.Username.c_str(), u.Password.c_str(), u.AccessKey.c_str(),
              u.SecretKey.c_str(), cfg.ClientID.c_str(), cfg.ClientSecret.c_str(), cloud.Port());
  std::fflush(stdout);
  std::jthread announce;
  if (!hold->empty()) {
    announce = std::jthread([gate, path = *hold] {
      gate->WaitArrived(1);
      if (!gate->IsOpen()) {
        std::printf("held %s\n", path.c_str());
        std::fflush(stdout);
      }
    });
  }
  int sig = 0;
  sigwait(&set, &sig);
  cloud.Stop();  // opens the gate
  // A last arrival of our own ends the announcer's wait when none came.
  if (!hold->empty()) gate->Pass();
  return 0;
}
