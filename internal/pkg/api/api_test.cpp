// The control API over real HTTP (libcurl), a WebSocket client (python's
// websockets) and separate processes, against fakes of the managers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/api/api_test_env.h"
#include "internal/pkg/i18n/i18n.h"

namespace orvane::api {
namespace {

using namespace apitest;
using ::testing::StartsWith;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kInit =
    R"({"Endpoint":"tarvo.example.com/api/","ClientUUID":"c-1","Lang":"zh_CN","AppVersion":"1.0","ProjectName":"p",)"
    R"("Username":"alice","Password":"pw-1"})";

struct RouteCase {
  const char* method;
  const char* path;
  const char* input;  // a valid body, or a valid query (with "?")
};

// Every route of the API that reaches the folder or transfer manager, with
// a valid input.
const RouteCase kManagerRoutes[] = {
    {"GET", "/api/folder/list", "?SyncMode=1&SyncMode=2"},
    {"POST", "/api/folder/create", R"({"LocalRootPath":"/l","ExcludePaths":[]})"},
    {"POST", "/api/folder/delete", R"({"LocalRootPath":"/l"})"},
    {"POST", "/api/folder/start", R"({"LocalRootPath":"/l"})"},
    {"POST", "/api/folder/stop", R"({"LocalRootPath":"/l"})"},
    {"POST", "/api/folder/add/excludePath", R"({"LocalRootPath":"/l","ExcludePaths":["a"]})"},
    {"POST", "/api/folder/del/excludePath", R"({"LocalRootPath":"/l","ExcludePaths":["a"]})"},
    {"GET", "/api/folder/setting", "?FolderId=3"},
    {"POST", "/api/folder/setting", R"({"FolderId":3,"Setting":{"Scheduler":"x"}})"},
    {"POST", "/api/folder/changePath", R"({"FolderId":3,"LocalPath":"/m"})"},
    {"GET", "/api/blacklist/list", "?LocalRootPath=/l&Limit=10"},
    {"GET", "/api/sync-log/list", "?Limit=10"},
    {"POST", "/api/sync-log/clear", "?SyncMode=1"},
    {"GET", "/api/folder-sync-log/list", "?FolderId=3&Limit=10"},
    {"POST", "/api/file/upload", R"({"Src":[{"Path":"/a"}],"Dest":{"RemoteFileId":"7"}})"},
    {"POST", "/api/file/download", R"({"Src":[{"RemoteFileId":7}],"Dest":{"Path":"/d"}})"},
    {"POST", "/api/file/startTask", R"({"Direction":"up","TaskId":1})"},
    {"POST", "/api/file/stopTask", R"({"Direction":"up","TaskId":1})"},
    {"POST", "/api/file/startAllTask", R"({"Direction":"up"})"},
    {"POST", "/api/file/stopAllTask", R"({"Direction":"up"})"},
    {"POST", "/api/file/cancelAllTask", R"({"Direction":"down"})"},
    {"POST", "/api/file/cancelTask", R"({"Direction":"up","TaskId":1})"},
    {"POST", "/api/file/list", R"({"Direction":"up","Queue":"pending","Size":10})"},
    {"POST", "/api/file/clear", R"({"Typ":1})"},
    {"POST", "/api/file/setTransferTaskLimit", R"({"UploadConcurrentLimit":2})"},
    {"POST", "/api/file/editAtLocal", R"({"Src":{"RemoteFileId":"9"}})"},
};

bool isTransfer(const RouteCase& rc) { return std::string_view(rc.path).starts_with("/api/file/"); }

HttpResult call(TestServer& s, const RouteCase& rc) {
  std::string input = rc.input;
  if (input.starts_with("?")) return http(rc.method, s.url(rc.path + input));
  return http(rc.method, s.url(rc.path), &input);
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::SetLang("zh_CN"); }
  void TearDown() override { i18n::SetLang("zh_CN"); }
  FakeWorld world;
};

TEST_F(ApiTest, BeforeInitTheManagerRoutesAndPingAnswerNotInitialised) {
  TestServer s(world.backends());
  for (const RouteCase& rc : kManagerRoutes) {
    HttpResult r = call(s, rc);
    SCOPED_TRACE(rc.path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"Code":10000,"Message":"未初始化"})");
  }
  EXPECT_EQ(s.get("/api/ping").body, R"({"Code":10000,"Message":"未初始化"})");
  EXPECT_EQ(s.post("/api/networkProxy", "{}").json()["Code"], 10000);
  EXPECT_EQ(s.post("/api/speedLimit", R"({"UploadLimit":1})").json()["Code"], 10000);
  EXPECT_EQ(s.post("/api/lang", R"({"Lang":"en_us"})").body, R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(i18n::Lang(), "en-US");
  EXPECT_EQ(s.post("/api/logout", "").body, R"({"Code":0,"Message":"OK"})");
  EXPECT_TRUE(world.log.take().empty());
}

TEST_F(ApiTest, EveryManagerRouteReachesItsOperationOnceInitialised) {
  TestServer s(world.backends());
  ASSERT_EQ(s.post("/api/init", kInit).body, R"({"Code":0,"Message":"OK"})");
  world.log.take();
  for (const RouteCase& rc : kManagerRoutes) {
    SCOPED_TRACE(rc.path);
    HttpResult r = call(s, rc);
    ASSERT_EQ(r.status, 200);
    Json j = r.json();
    if (isTransfer(rc)) {
      // The second service's login has no transfer manager.
      EXPECT_EQ(j["Code"], 10100);
      EXPECT_EQ(j["Message"], "当前服务不支持此操作");
      continue;
    }
    EXPECT_EQ(j["Code"], 0);
    EXPECT_EQ(world.log.take().size(), 1u);
  }
  EXPECT_EQ(s.get("/api/ping").body, R"({"Code":0,"Message":"OK","Data":"running"})");
  EXPECT_EQ(s.post("/api/speedLimit", R"({"UploadLimit":1})").json()["Code"], 10100);
  // Routes with Data carry it; the others leave it out.
  EXPECT_EQ(s.post("/api/folder/start", R"({"LocalRootPath":"/l"})").body,
            R"({"Code":0,"Message":"OK","Data":{"op":"startFolder"}})");
  EXPECT_EQ(s.post("/api/folder/delete", R"({"LocalRootPath":"/l"})").body, R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(s.post("/api/networkProxy", R"({"http":"h:1","Password":"x"})").body, R"({"Code":0,"Message":"OK"})");
  auto calls = world.log.take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, "proxy.Reset");
  EXPECT_EQ(calls.back().second["Http"], "h:1");
  ASSERT_EQ(s.post("/api/logout", "").body, R"({"Code":0,"Message":"OK"})");
}

// A server whose executor holds a primary login (as from the command line),
// with the fake transfer manager.
class PrimaryLoginTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    Backends b = world.backends();
    b.newHolder = b.newTarvoHolder;
    server = std::make_unique<TestServer>(b);
    initInput in;
    in.Endpoint = "127.0.0.1:1";
    in.ClientUUID = "c";
    ASSERT_FALSE(server->ex().init(in));
    world.log.take();
  }
  void TearDown() override {
    if (server) server->ex().lockedWaitToStop();
    ApiTest::TearDown();
  }
  std::unique_ptr<TestServer> server;
};

TEST_F(PrimaryLoginTest, TransferRoutesReachTheTransferManager) {
  // The listing answers with an empty Message.
  TestServer& s = *server;
  for (const RouteCase& rc : kManagerRoutes) {
    SCOPED_TRACE(rc.path);
    EXPECT_EQ(call(s, rc).json()["Code"], 0);
  }
  EXPECT_EQ(s.post("/api/file/list", R"({"Direction":"up","Queue":"success"})").body,
            R"({"Code":0,"Message":"","Data":{"op":"listTransferItems"}})");
}

// A direction or queue other than those listed never reaches the manager:
// "UP" once deleted every queued download, as anything but "up" was taken
// for "down".
TEST_F(PrimaryLoginTest, TransferRoutesRefuseDirectionsAndQueuesTheyDoNotList) {
  TestServer& s = *server;
  const std::string kBad = R"({"Code":400,"Message":"参数错误"})";
  for (const char* path : {"/api/file/cancelAllTask", "/api/file/startAllTask", "/api/file/stopAllTask"}) {
    for (const char* body : {R"({"Direction":"UP"})", R"({"Direction":"Down"})", R"({"Direction":"sideways"})"}) {
      HttpResult r = s.post(path, body);
      EXPECT_EQ(r.status, 400) << path << body;
      EXPECT_EQ(r.body, kBad);
    }
  }
  for (const char* path : {"/api/file/startTask", "/api/file/stopTask", "/api/file/cancelTask"}) {
    for (const char* body : {R"({"Direction":"UP","TaskId":1})", R"({"TaskId":1})"}) {
      EXPECT_EQ(s.post(path, body).status, 400) << path << body;
    }
  }
  for (const char* body : {R"({"Direction":"UP","Queue":"pending"})", R"({"Direction":"up","Queue":"bogus"})",
                           R"({"Direction":"up"})"}) {
    EXPECT_EQ(s.post("/api/file/list", body).status, 400) << body;
  }
  EXPECT_TRUE(world.log.take().empty());
  EXPECT_EQ(s.post("/api/file/cancelAllTask", R"({"Direction":"up"})").body, R"({"Code":0,"Message":"OK"})");
  auto calls = world.log.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second["Direction"], "up");
}

TEST_F(ApiTest, BindingFailuresAre400AndRunNothing) {
  TestServer s(world.backends());
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  world.log.take();
  const std::string kBad = R"({"Code":400,"Message":"参数错误"})";
  for (const RouteCase& rc : kManagerRoutes) {
    SCOPED_TRACE(rc.path);
    if (std::string_view(rc.input).starts_with("?")) continue;
    for (std::string body : {std::string("{not json"), std::string(""), std::string("[1]"), std::string("null")}) {
      HttpResult r = http(rc.method, s.url(rc.path), &body);
      EXPECT_EQ(r.status, 400) << body;
      EXPECT_EQ(r.body, kBad);
    }
  }
  struct Case {
    const char* method;
    const char* target;
    const char* body;  // nullptr: no body
  };
  const Case kMissing[] = {
      {"POST", "/api/init", R"({"Endpoint":"e","ClientUUID":"c","Lang":"zh_CN","AppVersion":"1"})"},
      {"POST", "/api/lang", "{}"},
      {"POST", "/api/folder/create", R"({"LocalRootPath":"/l"})"},
      {"POST", "/api/folder/create", R"({"LocalRootPath":"/l","ExcludePaths":null})"},
      {"POST", "/api/folder/create", R"({"ExcludePaths":[]})"},
      {"POST", "/api/folder/create", R"({"LocalRootPath":"/l","ExcludePaths":[],"SyncMode":"1"})"},
      {"POST", "/api/folder/delete", "{}"},
      {"POST", "/api/folder/add/excludePath", R"({"LocalRootPath":"/l"})"},
      {"POST", "/api/file/startAllTask", R"({"Direction":""})"},
      {"POST", "/api/file/cancelTask", R"({"TaskId":"x"})"},
      {"POST", "/api/file/cancelTask", R"({"Direction":"up","TaskId":1.5})"},
      {"POST", "/api/file/setTransferTaskLimit", R"({"UploadConcurrentLimit":100000})"},
      {"POST", "/api/speedLimit", R"({"UploadLimit":-1})"},
      {"POST", "/api/file/clear", R"({"Typ":"1"})"},
      {"POST", "/api/file/setTransferTaskLimit", R"({"UploadConcurrentLimit":"2"})"},
      {"POST", "/api/file/upload", R"({"Src":[{"RemoteFileId":"12a"}]})"},
      {"POST", "/api/speedLimit", R"({"UploadLimit":"fast"})"},
      {"GET", "/api/sync-log/list?Limit=0", nullptr},
      {"GET", "/api/sync-log/list?Offset=3", nullptr},
      {"GET", "/api/sync-log/list?Limit=ten", nullptr},
      {"GET", "/api/blacklist/list?Limit=5", nullptr},
      {"GET", "/api/folder-sync-log/list?FolderId=1", nullptr},
      {"GET", "/api/folder/setting?FolderId=-1", nullptr},
      {"GET", "/api/folder/list?SyncMode=x", nullptr},
  };
  for (const Case& c : kMissing) {
    SCOPED_TRACE(c.target);
    std::string body = c.body ? c.body : "";
    HttpResult r = http(c.method, s.url(c.target), c.body ? &body : nullptr);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kBad);
  }
  EXPECT_TRUE(world.log.take().empty());
  EXPECT_EQ(world.loginCount(), 1u);
  // The message follows the process language.
  i18n::SetLang("en_US");
  EXPECT_EQ(s.post("/api/folder/delete", "{}").json()["Message"], "invalid parameter");
  s.ex().lockedWaitToStop();
}

TEST_F(ApiTest, BindingMatchesKeysWithoutCaseAndReadsQuotedIds) {
  TestServer s(world.backends());
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  world.log.take();
  for (std::string id : {"123", R"("123")"}) {
    std::string body = R"({"localrootpath":"/l","EXCLUDEPATHS":[],"RemoteRootPathID":)" + id + R"(,"Unknown":{"x":1}})";
    ASSERT_EQ(s.post("/api/folder/create", body).json()["Code"], 0) << body;
  }
  auto calls = world.log.take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second["RemoteRootPathID"], 123);
  EXPECT_EQ(calls[1].second, calls[0].second);
  EXPECT_EQ(calls[0].second["LocalRootPath"], "/l");

  ASSERT_EQ(s.get("/api/folder/list?SyncMode=1&SyncMode=4").json()["Code"], 0);
  calls = world.log.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second["SyncMode"], Json::parse("[1,4]"));
  s.ex().lockedWaitToStop();
}

TEST_F(ApiTest, ALoginWithoutPrimaryClientRefusesHandOverFolders) {
  TestServer s(world.backends());
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  world.log.take();
  auto r = s.post("/api/folder/create", R"({"LocalRootPath":"/l","ExcludePaths":[],"SyncMode":3})").json();
  EXPECT_EQ(r["Code"], kCodeInternal);
  EXPECT_TRUE(world.log.take().empty());
  EXPECT_EQ(s.post("/api/folder/create", R"({"LocalRootPath":"/l","ExcludePaths":[],"SyncMode":1})").json()["Code"], 0);
  s.ex().lockedWaitToStop();
}

TEST_F(ApiTest, InitReplacesOnlyAnotherLogin) {
  TestServer s(world.backends());
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  EXPECT_EQ(world.logins.at(0).Endpoint, "https://tarvo.example.com/api");
  EXPECT_TRUE(world.logins.at(0).HttpHeader.empty());
  world.log.take();

  // Another password of the same login changes nothing; another language
  // is only handed to the holder.
  Json same = Json::parse(kInit);
  same["Password"] = "pw-2";
  same["Lang"] = "en-us";
  ASSERT_EQ(s.post("/api/init", same.dump()).json()["Code"], 0);
  EXPECT_EQ(world.loginCount(), 1u);
  auto calls = world.log.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "holder.SetLanguage");
  EXPECT_EQ(calls[0].second, "en-US");

  // Clearing the records while a login runs is refused, but the language
  // has already changed.
  Json clear = Json::parse(kInit);
  clear["ClearSyncRecords"] = true;
  clear["Lang"] = "fr_fr";  // no French text for this one: the key
  EXPECT_EQ(s.post("/api/init", clear.dump()).body,
            R"({"Code":10001,"Message":"已经初始化, 无法执行此操作"})");
  EXPECT_EQ(i18n::Lang(), "fr-FR");
  EXPECT_EQ(world.loginCount(), 1u);

  // Another user on the same endpoint is another login: the running one
  // stops first.
  Json bob = Json::parse(kInit);
  bob["Username"] = "bob";
  ASSERT_EQ(s.post("/api/init", bob.dump()).json()["Code"], 0);
  EXPECT_EQ(world.loginCount(), 2u);
  calls = world.log.take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].first, "folderManager.Stop");
  EXPECT_EQ(world.logins.at(1).Username, "bob");

  // A failed login leaves the executor idle.
  world.loginError = Error("密码错误");
  Json carol = Json::parse(kInit);
  carol["Username"] = "carol";
  EXPECT_EQ(s.post("/api/init", carol.dump()).body, R"({"Code":10002,"Message":"密码错误"})");
  EXPECT_EQ(s.get("/api/ping").json()["Code"], 10000);
  EXPECT_FALSE(s.ex().inited());
}

TEST_F(ApiTest, AFailedFolderManagerLeavesPingRunningAndARetryInitialisesAgain) {
  TestServer s(world.backends());
  world.folderManagerError = Error("store locked");
  EXPECT_EQ(s.post("/api/init", kInit).body, R"({"Code":10100,"Message":"store locked"})");
  EXPECT_EQ(s.get("/api/ping").json()["Data"], "running");
  EXPECT_EQ(s.post("/api/folder/stop", R"({"LocalRootPath":"/l"})").json()["Code"], 10000);

  world.folderManagerError = {};
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  EXPECT_EQ(world.loginCount(), 2u);
  EXPECT_EQ(s.post("/api/folder/stop", R"({"LocalRootPath":"/l"})").json()["Code"], 0);
  s.ex().lockedWaitToStop();
}

TEST_F(ApiTest, AProjectNameThatIsNotOnePlainNameIsRefusedBeforeTheLogin) {
  TestServer s(world.backends());
  for (const char* name : {"../elsewhere", "a/b", "..", ".", "a\\b"}) {
    Json in = Json::parse(kInit);
    in["ProjectName"] = name;
    EXPECT_EQ(s.post("/api/init", in.dump()).body, R"({"Code":10002,"Message":"参数错误: ProjectName"})") << name;
  }
  EXPECT_EQ(world.loginCount(), 0u);
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  EXPECT_EQ(world.logins.at(0).ProjectName, "p");
  s.ex().lockedWaitToStop();
}

TEST_F(ApiTest, EndpointsThatDoNotParseAreRefused) {
  TestServer s(world.backends());
  Json bad = Json::parse(kInit);
  bad["Endpoint"] = "http://exa mple.com";
  EXPECT_EQ(s.post("/api/init", bad.dump()).body,
            R"({"Code":10002,"Message":"endpoint格式错误: http://exa mple.com"})");
  EXPECT_EQ(world.loginCount(), 0u);
}

TEST_F(ApiTest, AFailureInsideAHandlerIs500AndServingGoesOn) {
  world.throwOn = "startFolder";
  TestServer s(world.backends());
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  HttpResult r = s.post("/api/folder/start", R"({"LocalRootPath":"/l"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(s.get("/api/ping").json()["Code"], 0);
  s.ex().lockedWaitToStop();
}

TEST_F(ApiTest, ALongLogoutDoesNotHoldUpOtherRequests) {
  TestServer s(world.backends());
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  world.gate.hold = true;
  std::promise<std::string> logout;
  std::jthread caller([&] { logout.set_value(s.post("/api/logout", "").body); });
  world.gate.waitEntered();
  // The folder manager is still stopping: other requests are served.
  EXPECT_EQ(s.get("/api/ping").json()["Data"], "running");
  EXPECT_EQ(s.get("/api/nothing").status, 404);
  world.gate.release();
  EXPECT_EQ(logout.get_future().get(), R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(s.get("/api/ping").json()["Code"], 10000);
}

// Requests run on a fixed set of threads with a bounded queue: with the one
// thread held by a folder call and the one queue place taken, a further
// request is refused at once instead of getting a thread of its own. Ping
// and stop do not wait for those threads: they are answered meanwhile.
TEST_F(ApiTest, RequestsPastTheThreadsAndTheQueueAreRefusedWith503ButPingAndStopGetThrough) {
  APIOptions options;
  options.handlerThreads = 1;
  options.handlerQueue = 1;
  TestServer s(world.backends(), options);
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  world.gate.hold = true;
  std::promise<std::string> logout;
  std::jthread caller([&] { logout.set_value(s.post("/api/logout", "").body); });
  world.gate.waitEntered();
  // Two listings at once: one takes the queue place, the other is refused.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<long> done;
  auto list = [&] {
    long status = s.get("/api/folder/list").status;
    std::lock_guard lk(mu);
    done.push_back(status);
    cv.notify_all();
  };
  std::jthread a(list), b(list);
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !done.empty(); });
    EXPECT_EQ(done.front(), 503);
  }
  EXPECT_EQ(s.get("/api/ping").body, R"({"Code":0,"Message":"OK","Data":"running"})");
  // The stop waits for the running logout (the initialisation lock) until
  // its limit, then answers and ends the process.
  EXPECT_EQ(s.post("/api/stop", "").body, R"({"Code":0,"Message":"OK"})");
  world.gate.release();
  EXPECT_EQ(logout.get_future().get(), R"({"Code":0,"Message":"OK"})");
  a.join();
  b.join();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done.back(), 200);
  EXPECT_FALSE(static_cast<bool>(s.api().StopC().Wait()));
}

// A request that needs the initialisation lock while a stop or an
// initialisation holds it is answered "busy" at once, without a thread
// waiting for the lock; the running one is not disturbed.
TEST_F(ApiTest, RequestsThatFindTheInitialisationLockHeldAreAnsweredBusyAtOnce) {
  APIOptions options;
  options.handlerThreads = 2;
  options.handlerQueue = 1;
  TestServer s(world.backends(), options);
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  world.gate.hold = true;
  std::promise<std::string> logout;
  std::jthread caller([&] { logout.set_value(s.post("/api/logout", "").body); });
  world.gate.waitEntered();
  // One thread is left for them, one after the other.
  const std::string busy = R"({"Code":10100,"Message":"正在初始化或停止, 请稍后再试"})";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.post("/api/logout", "").body, busy);
    EXPECT_EQ(s.post("/api/init", kInit).body, busy);
  }
  world.gate.release();
  EXPECT_EQ(logout.get_future().get(), R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(world.loginCount(), 1u);
}

// --- guards ---

TEST_F(ApiTest, ForeignOriginsBadHostsAndLargeBodiesAreRefusedEverywhere) {
  TestServer s(world.backends());
  const std::string port = std::to_string(s.port());
  const std::vector<std::string> kWsUpgrade = {"Connection: Upgrade", "Upgrade: websocket",
                                               "Sec-WebSocket-Version: 13",
                                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    size_t bodySize;
    long status;
  };
  const Case kCases[] = {
      {"foreign origin", {"Origin: http://evil.example"}, 0, 403},
      {"null origin", {"Origin: null"}, 0, 403},
      {"rebound host", {"Host: evil.example:" + port}, 0, 403},
      {"other port", {"Host: 127.0.0.1:1"}, 0, 403},
      {"no port", {"Host: localhost"}, 0, 403},
      {"body over 1 MiB", {}, (1 << 20) + 1, 413},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string body(c.bodySize, 'x');
    const std::string* b = c.bodySize ? &body : nullptr;
    EXPECT_EQ(http("POST", s.url("/api/stop"), b, c.headers).status, c.status);
    EXPECT_EQ(http("GET", s.url("/api/ping"), b, c.headers).status, c.status);
    auto pre = c.headers;
    pre.push_back("Access-Control-Request-Method: POST");
    if (c.name == std::string("rebound host") || c.bodySize) pre.push_back("Origin: file://");
    EXPECT_EQ(http("OPTIONS", s.url("/api/init"), b, pre).status, c.status);
    auto ws = c.headers;
    ws.insert(ws.end(), kWsUpgrade.begin(), kWsUpgrade.end());
    EXPECT_EQ(http("GET", s.url("/ws"), b, ws).status, c.status);
  }
  // None of it stopped the process.
  EXPECT_FALSE(s.api().StopC().TryGet().has_value());
  // The allowed forms.
  EXPECT_EQ(http("GET", s.url("/api/ping"), nullptr, {"Host: LocalHost:" + port}).status, 200);
  std::string body(1 << 19, ' ');
  body += R"({"Lang":"zh_CN"})";
  EXPECT_EQ(s.post("/api/lang", body).status, 200);
  HttpResult allowed = s.get("/api/ping", {"Origin: file://"});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.headers["access-control-allow-origin"], "file://");
}

TEST_F(ApiTest, PreflightAnswersForAllowedOrigins) {
  APIOptions options;
  options.allowOrigins = {"http://127.0.0.1:5173", "file://"};
  TestServer s(world.backends(), options);
  HttpResult r = http("OPTIONS", s.url("/api/folder/create"), nullptr,
                      {"Origin: http://127.0.0.1:5173", "Access-Control-Request-Method: POST",
                       "Access-Control-Request-Headers: content-type"});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.headers["access-control-allow-origin"], "http://127.0.0.1:5173");
  EXPECT_EQ(r.headers["access-control-allow-methods"], "GET,POST,PUT,PATCH,DELETE,HEAD");
  EXPECT_EQ(r.headers["access-control-allow-headers"], "Origin,Content-Length,Content-Type");
  EXPECT_EQ(r.headers["access-control-max-age"], "43200");
  EXPECT_EQ(r.headers.count("access-control-allow-credentials"), 0u);
  // The default list holds only the front end's origin.
  TestServer d(world.backends());
  EXPECT_EQ(http("OPTIONS", d.url("/api/init"), nullptr, {"Origin: http://127.0.0.1:5173"}).status, 403);
}

// Another local user can reach 127.0.0.1 as well, and must not act with
// this user's rights: its connection is closed before anything is read,
// while the own user's clients go on being served.
TEST_F(ApiTest, AClientOfAnotherUserIsClosedUnansweredAndRunsNothing) {
  TestServer s(world.backends());
  ASSERT_EQ(s.post("/api/init", kInit).json()["Code"], 0);
  world.log.take();
  const uint16_t port = s.port();
  for (const char* request :
       {"POST /api/logout HTTP/1.1\r\nHost: 127.0.0.1:%u\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:%u\r\nConnection: close\r\n\r\n"}) {
    char text[256];
    int len = std::snprintf(text, sizeof text, request, static_cast<unsigned>(port));
    std::optional<int> answered = runAsUser(kNobody, [&] {
      char reply[512];
      ssize_t n = rawExchange(port, text, static_cast<size_t>(len), reply, sizeof reply);
      return n < 0 ? 2 : n > 0 ? 1 : 0;
    });
    if (!answered) GTEST_SKIP() << "this test cannot run a client as another user";
    EXPECT_EQ(*answered, 0) << text;
  }
  EXPECT_TRUE(world.log.take().empty());
  EXPECT_EQ(s.get("/api/ping").body, R"({"Code":0,"Message":"OK","Data":"running"})");
  EXPECT_EQ(s.post("/api/logout", "").json()["Code"], 0);
}

// A client that sends its whole request and closes at once leaves a
// connection that no process holds any more, which the kernel reports as
// the superuser's: a server running as root must not take it for its own
// user. Such a client is refused whoever it was; one that only shut down
// its sending side still holds its socket and is served. The server meets
// each client in that state: accepting waits (its one place among the
// connections is taken) until the client has done its part.
TEST_F(ApiTest, AClientThatClosedItsSocketIsRefusedWhoeverOpenedIt) {
  if (geteuid() != 0) GTEST_SKIP() << "this test needs the server to run as root and a client as another user";
  struct Case {
    const char* name;
    uid_t user;
    bool closeAtOnce;
    bool served;
  } cases[] = {
      {"another user, closed at once", kNobody, true, false},
      {"this user, closed at once", 0, true, false},
      {"this user, sending side shut", 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t loginsBefore = world.loginCount();
    std::optional<int> answered;
    {
      APIOptions options;
      options.maxConnections = 1;
      TestServer s(world.backends(), options);
      const uint16_t port = s.port();
      // Takes the one place: a kept-alive connection that has been served.
      int holder = connectLoopback(port);
      ASSERT_GE(holder, 0);
      const std::string ping = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
      ASSERT_EQ(send(holder, ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
      std::string reply;
      char buf[512];
      for (ssize_t n; !reply.ends_with("}") && (n = recv(holder, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
      ASSERT_THAT(reply, HasSubstr("10000"));

      char request[512];
      const int length = std::snprintf(
          request, sizeof request,
          "POST /api/init HTTP/1.1\r\nHost: 127.0.0.1:%u\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
          static_cast<unsigned>(port), kInit.size(), kInit.c_str());
      int done[2];
      ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
      std::jthread client([&] {
        answered = runAsUser(c.user, [&] {
          // The child's copy would keep the place taken.
          close(holder);
          int fd = connectLoopback(port);
          if (fd < 0) return 2;
          if (send(fd, request, static_cast<size_t>(length), MSG_NOSIGNAL) != length) return 2;
          if (c.closeAtOnce) {
            close(fd);
            (void)!write(done[1], "x", 1);
            return 0;
          }
          shutdown(fd, SHUT_WR);
          (void)!write(done[1], "x", 1);
          char b[512];
          ssize_t got = 0;
          for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) got += n;
          return got > 0 ? 1 : 0;
        });
        (void)!write(done[1], "x", 1);  // in case the child never started
      });
      char x;
      ASSERT_EQ(read(done[0], &x, 1), 1);
      // The place comes free; the client is next in line, then this ping,
      // whose answer means the client's connection has been dealt with.
      close(holder);
      EXPECT_EQ(s.get("/api/ping").status, 200);
      client.join();
      close(done[0]);
      close(done[1]);
      // The server's end lets what a served request started finish.
    }
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(world.loginCount() - loginsBefore, c.served ? 1u : 0u);
    if (!c.closeAtOnce) {
      EXPECT_EQ(*answered, c.served ? 1 : 0);
    }
  }
}

// A request head past the limit is answered with why before the
// connection closes: 414 when not even the request line ended within it,
// else 431.
TEST_F(ApiTest, OversizedRequestHeadsAreAnswered431Or414) {
  TestServer s(world.backends());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  std::string manyLines;
  for (int i = 0; i < 100000; ++i) manyLines += "X-" + std::to_string(i) + ": y\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"100k header lines", "GET /api/ping HTTP/1.1\r\n" + host + manyLines + "\r\n", "HTTP/1.1 431 "},
      {"a 200 kB header", "GET /api/ping HTTP/1.1\r\n" + host + "X-Big: " + std::string(200000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"a 500 kB target", "GET /api/ping?q=" + std::string(500000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 414 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char reply[1024];
    ssize_t n = rawExchange(s.port(), c.request.data(), c.request.size(), reply, sizeof reply);
    ASSERT_GT(n, 0);
    EXPECT_THAT(std::string(reply, static_cast<size_t>(n)), StartsWith(c.status));
  }
  EXPECT_EQ(s.get("/api/ping").status, 200);
}

// python's websockets client: "open" or "status <code>".
std::string wsConnect(uint16_t port, const std::string& origin) {
  std::string script =
      "import asyncio, sys, websockets\n"
      "async def main():\n"
      "    kw = {'origin': sys.argv[2]} if len(sys.argv) > 2 else {}\n"
      "    try:\n"
      "        async with websockets.connect(sys.argv[1], open_timeout=60, **kw) as ws:\n"
      "            await ws.ping()\n"
      "            print('open')\n"
      "    except websockets.exceptions.InvalidStatusCode as e:\n"
      "        print('status', e.status_code)\n"
      "asyncio.run(main())\n";
  std::vector<std::string> args = {"/usr/bin/python3", "-c", script,
                                   "ws://127.0.0.1:" + std::to_string(port) + "/ws"};
  if (!origin.empty()) args.push_back(origin);
  Child c = spawnReading(args);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(c.out);
  waitExit(c.pid);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(ApiTest, WebSocketUpgradeFollowsTheOriginRule) {
  TestServer s(world.backends());
  EXPECT_EQ(wsConnect(s.port(), ""), "open");
  EXPECT_EQ(wsConnect(s.port(), "file://"), "open");
  EXPECT_EQ(wsConnect(s.port(), "http://evil.example"), "status 403");
}

TEST_F(ApiTest, WebSocketClientsPastTheCapAreRefusedWith503) {
  APIOptions options;
  options.maxWsClients = 1;
  TestServer s(world.backends(), options);
  WsListener first(s.port(), "never sent");
  EXPECT_EQ(wsConnect(s.port(), ""), "status 503");
  EXPECT_EQ(s.get("/api/ping").status, 200);
}

// Ending the server ends a running CPU profile instead of waiting for it.
TEST_F(ApiTest, ShuttingDownEndsARunningCpuProfile) {
  auto s = std::make_unique<TestServer>(world.backends(), APIOptions{}, true);
  // Of two profiles asked for at once one runs, the other is refused at
  // once: then one is surely running.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<long> done;
  auto profile = [&, url = s->url("/debug/pprof/profile?seconds=60")] {
    long status = http("GET", url).status;
    std::lock_guard lk(mu);
    done.push_back(status);
    cv.notify_all();
  };
  std::jthread a(profile), b(profile);
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !done.empty(); });
    EXPECT_EQ(done.front(), 409);
  }
  auto ended = std::async(std::launch::async, [&] { s.reset(); });
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(ApiTest, ProfilingRoutesAreOffByDefaultAndGuardedWhenOn) {
  {
    TestServer s(world.backends());
    EXPECT_EQ(s.get("/debug/pprof/").status, 404);
  }
  TestServer s(world.backends(), {}, true);
  EXPECT_EQ(s.get("/debug/pprof/").status, 200);
  EXPECT_EQ(s.get("/debug/pprof/cmdline").status, 404);
  EXPECT_EQ(s.get("/debug/pprof/profile?seconds=3600").status, 400);
  EXPECT_EQ(s.get("/debug/pprof/profile?seconds=-1").status, 400);
  EXPECT_EQ(s.get("/debug/pprof/", {"Origin: http://evil.example"}).status, 403);

  // The heap report is the allocator's XML; the thread list holds this
  // process's threads, the server's among them.
  auto heap = s.get("/debug/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_THAT(heap.body, StartsWith("<malloc version="));
  auto threads = s.get("/debug/pprof/threads");
  EXPECT_EQ(threads.status, 200);
  EXPECT_THAT(threads.body, HasSubstr(std::to_string(getpid()) + " "));
  EXPECT_THAT(threads.body, StartsWith("threads: "));
}

// --- the process ---

Child startProbe(const std::string& port) { return spawnReading({ORVANE_API_PROBE, port}); }


TEST(ApiProcess, ATakenPortEndsTheSecondProcessWithOneAndStopEndsTheFirstWithZero) {
  Child first = startProbe("any");
  std::string line = readLine(first.out).value_or("");
  ASSERT_THAT(line, StartsWith("listening "));
  std::string port = line.substr(strlen("listening "));

  Child second = startProbe(port);
  EXPECT_EQ(waitExit(second.pid), 1);
  close(second.out);

  std::string empty;
  HttpResult r = http("POST", "http://127.0.0.1:" + port + "/api/stop", &empty);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"Code":0,"Message":"OK"})");
  EXPECT_EQ(waitExit(first.pid), 0);
  close(first.out);
}

}  // namespace
}  // namespace orvane::api

namespace orvane::api {
namespace {

using namespace apitest;

uint16_t listeningPort(Process& p) {
  std::string line = p.lineWith("listening ");
  EXPECT_FALSE(line.empty()) << p.output();
  return line.empty() ? 0 : static_cast<uint16_t>(std::stoul(line.substr(line.find("listening ") + 10)));
}

// More idle connections than the process has descriptors for: accepting
// rests instead of spinning, says so once, and serving goes on once they
// are gone. With the automatic cap the cap is reached first; with a cap
// above the limit the descriptors run out first.
TEST(ApiProcess, IdleConnectionsPastTheDescriptorLimitPauseAcceptingWithOneLogLine) {
  const std::string noFds = "Too many open files";
  struct Case {
    std::vector<std::string> options;
    std::string line;  // logged once
  };
  std::vector<Case> cases = {{{}, "connections open, the most served at once"}};
#ifndef __SANITIZE_ADDRESS__
  // Not with the sanitizers: their check of dynamic types probes memory
  // through a pipe, so in a process without a free descriptor it reports a
  // fault that is not there.
  cases.push_back({{"maxConnections=1000"}, noFds});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {ORVANE_API_PROBE, "any"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SpawnLimits limits;
    limits.files = 64;
    Process p(args, limits);
    const uint16_t port = listeningPort(p);
    ASSERT_NE(port, 0);
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(connectLoopback(port));
    ASSERT_TRUE(p.waitFor({c.line, noFds})) << p.output();
    for (int fd : idle) close(fd);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(http("GET", base + "/api/ping").status, 200);
    std::string empty;
    EXPECT_EQ(http("POST", base + "/api/stop", &empty).status, 200);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.count(c.line), 1u) << p.output().substr(0, 4000);
    if (c.line != noFds) {
      EXPECT_EQ(p.count(noFds), 0u);
    }
  }
}

}  // namespace
}  // namespace orvane::api

namespace orvane::api {
namespace {

using namespace apitest;

// Opens `n` WebSocket clients one after the other and keeps them; prints
// "open", "closed <code>" (closed by the server right after the upgrade) or
// "status <code>" for each, then the status line of a ping.
const char* kWsFlood =
    "import asyncio, sys, websockets\n"
    "async def main():\n"
    "    port, n = int(sys.argv[1]), int(sys.argv[2])\n"
    "    keep = []\n"
    "    for i in range(n):\n"
    "        try:\n"
    "            ws = await websockets.connect('ws://127.0.0.1:%d/ws' % port, open_timeout=60)\n"
    "            keep.append(ws)\n"
    "            try:\n"
    "                await asyncio.wait_for(ws.wait_closed(), 1)\n"
    "                print('closed', ws.close_code, flush=True)\n"
    "            except asyncio.TimeoutError:\n"
    "                print('open', flush=True)\n"
    "        except websockets.exceptions.InvalidStatusCode as e:\n"
    "            print('status', e.status_code, flush=True)\n"
    "        except Exception as e:\n"
    "            print('error', repr(e), flush=True)\n"
    "    r, w = await asyncio.open_connection('127.0.0.1', port)\n"
    "    w.write(b'GET /api/ping HTTP/1.1\\r\\nHost: 127.0.0.1:%d\\r\\nConnection: close\\r\\n\\r\\n' % port)\n"
    "    print('ping', (await r.readline()).decode().strip(), flush=True)\n"
    "asyncio.run(main())\n";

// Each WebSocket client costs two threads. With the server's user allowed
// few threads, the clients it cannot start are refused (closed with "try
// again later"); the process lives on and serves. The server and its
// clients run as a user of their own, since the thread limit counts the
// threads of a user and does not bind the superuser.
TEST(ApiProcess, WebSocketClientsPastTheThreadLimitAreRefusedAndTheServerLivesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "this test cannot run the server as another user";
  const uid_t user = 40000 + static_cast<uid_t>(getpid() % 20000);
  SpawnLimits limits;
  limits.threads = 24;
  limits.user = user;
  Process server({ORVANE_API_PROBE, "any"}, limits);
  const std::string line = server.lineWith("listening ");
  ASSERT_FALSE(line.empty()) << server.output();
  const std::string port = line.substr(line.find("listening ") + 10);

  SpawnLimits asUser;
  asUser.user = user;
  Process clients({"/usr/bin/python3", "-c", kWsFlood, port, "30"}, asUser);
  EXPECT_EQ(clients.wait(), 0) << clients.output();
  // The requests run on threads started with the server.
  EXPECT_THAT(clients.output(), HasSubstr("ping HTTP/1.1 200 OK"));
  EXPECT_THAT(clients.output(), HasSubstr("open"));
  EXPECT_THAT(clients.output(), HasSubstr("closed 1013"));
  EXPECT_THAT(server.output(), HasSubstr("websocket client refused: cannot start the client's tasks"));
  EXPECT_EQ(server.count("websocket client refused"), 1u);
}

}  // namespace
}  // namespace orvane::api
