// The control API with the real back end against the fake service: the
// holder, the folder manager and the transfer manager, driven over HTTP
// (libcurl) and watched through the WebSocket push (python's websockets).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "internal/pkg/api/api_test_env.h"
#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/account.h"
#include "internal/pkg/sync/backend/holder_test_env.h"
#include "internal/pkg/sync/common_db.h"
#include "internal/pkg/sync/db/leveldb_base.h"
#include "internal/pkg/sync/db/task_repo_leveldb.h"
#include "internal/pkg/sync/remote_fs.h"
#include "testing/fakecloud/upload_routes.h"

namespace orvane::api {
namespace {

namespace fs = std::filesystem;
using namespace apitest;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using win::testsupport::ScopedEnv;

class ApiEndToEndTest : public sync::HolderTestBase {
 protected:
  void SetUp() override {
    HolderTestBase::SetUp();
    i18n::SetLang("zh_CN");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "data");
    Backends b = PrimaryBackends();
    sync::HolderConfig defaults = Config(true);
    b.holderDefaults.ClientID = defaults.ClientID;
    b.holderDefaults.ClientSecret = defaults.ClientSecret;
    b.holderDefaults.PasswordLoginUserAgent = defaults.PasswordLoginUserAgent;
    server_ = std::make_unique<TestServer>(b);
    // The command line's login: the primary service.
    initInput in;
    in.Endpoint = cloud_->Endpoint();
    in.ClientUUID = "client-1";
    in.Username = kUser;
    in.Password = kPassword;
    in.Lang = "zh_CN";
    in.ProjectName = "Orvane";
    Error err = server_->ex().init(in);
    ASSERT_FALSE(err) << err.Message();
  }
  void ReleaseClients() override {
    if (server_) server_->ex().lockedWaitToStop();
    server_.reset();
    HolderTestBase::ReleaseClients();
  }

  TestServer& s() { return *server_; }
  // Creates a folder of the mode over a new local folder that holds one
  // file; the reply.
  Json createWithAFile(const std::string& local, int mode, const std::string& extraData) {
    fs::create_directories(local);
    win::testsupport::WriteFile(local + "/one.txt", "one");
    return post("/api/folder/create", {{"LocalRootPath", local},
                                       {"RemoteRootPath", "/" + fs::path(local).filename().string()},
                                       {"AutoCreatePath", true},
                                       {"SyncMode", mode},
                                       {"ExtraData", extraData},
                                       {"ExcludePaths", Json::array()}});
  }
  // Waits for the end of a folder's pass ("scanning", then "listening") or
  // its stop; the last folder-status event.
  static Json waitPassEnd(WsListener& events) {
    bool scanned = false;
    std::vector<Json> seen = events.until(
        [&](const Json& m, const std::string&) {
          if (m.value("EventType", "") != "folder-status" || !m["Detail"].is_object()) return false;
          const Json& info = m["Detail"].value("Status", Json());
          if (!info.is_object()) return false;
          const std::string status = info.value("FolderStatus", "");
          if (status == "scanning") scanned = true;
          return status == "stopped" || (scanned && status == "listening");
        },
        "the end of a pass");
    return seen.back();
  }
  Json post(const std::string& path, const Json& body) { return s().post(path, body.dump()).json(); }
  Json get(const std::string& target) { return s().get(target).json(); }

  // The status socket and the trash of the folders stay in the test's
  // directory.
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_ / "run"};
  ScopedEnv data_{"XDG_DATA_HOME", dir_ / "data"};
  std::unique_ptr<TestServer> server_;
};

TEST_F(ApiEndToEndTest, ATwoWayFolderIsCreatedUnderRemoteFoldersMadeOnTheWayAndManagedOverHttp) {
  WsListener events(s().port(), "not-sent");
  ASSERT_TRUE(s().ex().clients().waitForSize(1, 60s));
  // "a" exists already: its Mkdir answers "exists" and creation goes on
  // below it.
  const int64_t a = service_->AddFolder(fakecloud::Service::kRootId, "a");
  const std::string local = dir_ / "local/root";

  struct Refusal {
    Json body;
    int code;
    std::string text;
  };
  const Refusal kRefusals[] = {
      {{{"LocalRootPath", local}, {"ExcludePaths", Json::array()}, {"SyncMode", 6}}, 10002, "参数错误: SyncMode 6"},
      {{{"LocalRootPath", local}, {"ExcludePaths", Json::array()}, {"SyncMode", -1}}, 10002, "参数错误: SyncMode -1"},
      {{{"LocalRootPath", local}, {"ExcludePaths", Json::array()}, {"RemoteRootPath", "/nope/x"}},
       10002,
       "创建云端目录失败: 云端目录不存在: /nope/x"},
      {{{"LocalRootPath", local}, {"ExcludePaths", Json::array()}, {"RemoteRootPath", "/a"}},
       10002,
       "本地目录不存在: " + local},
  };
  for (const Refusal& r : kRefusals) {
    Json got = post("/api/folder/create", r.body);
    EXPECT_EQ(got["Code"], r.code) << r.body;
    EXPECT_EQ(got["Message"], r.text) << r.body;
  }
  Json unknownId = post("/api/folder/create", {{"LocalRootPath", local}, {"ExcludePaths", Json::array()},
                                               {"RemoteRootPathID", 987654321}, {"AutoCreatePath", true}});
  EXPECT_EQ(unknownId["Code"], 10100) << unknownId;
  EXPECT_THAT(unknownId["Message"].get<std::string>(), ::testing::StartsWith("获取文件信息出错: "));
  EXPECT_FALSE(fs::exists(local));

  Json created = post("/api/folder/create", {{"LocalRootPath", local},
                                              {"RemoteRootPath", "/a/b/c"},
                                              {"AutoCreatePath", true},
                                              {"ExcludePaths", {"skip//me/"}},
                                              {"FilterByNames", {" keep "}}});
  ASSERT_EQ(created["Code"], 0) << created;
  const Json& info = created["Data"];
  EXPECT_EQ(info["LocalRootPath"], local);
  EXPECT_EQ(info["SyncMode"], 0);
  EXPECT_EQ(info["ExcludePaths"], Json({"skip/me"}));
  EXPECT_TRUE(fs::is_directory(local));
  auto remote = s().ex().holder()->RemoteFs()->GetFileInfoWithRelativePath(Background(), 0,
                                                                             structs::NewPath("a/b/c"));
  ASSERT_TRUE(remote) << remote.error().Message();
  EXPECT_EQ(info["RemoteRootPathID"], remote->FileID);
  auto b = s().ex().holder()->RemoteFs()->GetFileInfoWithRelativePath(Background(), a, structs::NewPath("b"));
  ASSERT_TRUE(b) << "b was made inside the existing a";
  const uint64_t id = info["FolderId"];
  ASSERT_GT(id, 0u);

  // The folder reports its status to the front end.
  std::vector<Json> seen = events.until(
      [](const Json& m, const std::string&) { return m.value("EventType", "") == "folder-status"; }, "folder-status");
  EXPECT_TRUE(seen.back()["Detail"].is_object()) << seen.back();

  // By id, the remote root's path is the service's; the same local root
  // cannot be taken twice.
  Json again = post("/api/folder/create",
                    {{"LocalRootPath", local}, {"RemoteRootPathID", std::to_string(remote->FileID)},
                     {"ExcludePaths", Json::array()}});
  EXPECT_EQ(again["Code"], 10100) << again;
  EXPECT_THAT(again["Message"].get<std::string>(), HasSubstr("创建任务失败: "));

  // Another folder by id: the path sent is ignored for the service's.
  const int64_t other = service_->AddFolder(fakecloud::Service::kRootId, "other");
  const std::string local2 = dir_ / "local2";
  Json byId = post("/api/folder/create", {{"LocalRootPath", local2},
                                           {"RemoteRootPath", "/ignored"},
                                           {"RemoteRootPathID", other},
                                           {"AutoCreatePath", true},
                                           {"ExcludePaths", Json::array()}});
  ASSERT_EQ(byId["Code"], 0) << byId;
  EXPECT_EQ(byId["Data"]["RemoteRootPathID"], other);
  EXPECT_THAT(byId["Data"]["RemoteRootPath"].get<std::string>(), ::testing::EndsWith("other"));
  ASSERT_EQ(post("/api/folder/delete", {{"LocalRootPath", local2}})["Code"], 0);

  Json listed = get("/api/folder/list?SyncMode=0&SyncMode=0");
  ASSERT_EQ(listed["Data"].size(), 2u) << listed;
  EXPECT_EQ(listed["Data"][0]["FolderId"], id);
  EXPECT_EQ(get("/api/folder/list?SyncMode=1")["Data"], Json::array());
  EXPECT_EQ(get("/api/folder/list")["Data"], Json::array());

  Json stopped = post("/api/folder/stop", {{"LocalRootPath", local + "/"}});
  ASSERT_EQ(stopped["Code"], 0) << stopped;
  EXPECT_EQ(stopped["Data"]["FolderStatus"], "stopped");
  Json started = post("/api/folder/start", {{"LocalRootPath", local}});
  ASSERT_EQ(started["Code"], 0) << started;
  EXPECT_NE(started["Data"]["FolderStatus"], "stopped");

  // Settings: the names are trimmed and blanks dropped by this route.
  EXPECT_EQ(get("/api/folder/setting?FolderId=" + std::to_string(id))["Data"]["FilterByNames"], Json({" keep "}));
  Json set = post("/api/folder/setting",
                  {{"FolderId", id}, {"Setting", {{"Scheduler", ""}, {"FilterByNames", {" a.tmp ", "", "  "}}}}});
  ASSERT_EQ(set["Code"], 0) << set;
  EXPECT_EQ(get("/api/folder/setting?FolderId=" + std::to_string(id))["Data"]["FilterByNames"], Json({"a.tmp"}));
  // A rule that is no valid pattern is refused, naming it, and nothing changes.
  Json bad = post("/api/folder/setting",
                  {{"FolderId", id}, {"Setting", {{"Scheduler", ""}, {"FilterByNames", {"log", "a(b"}}}}});
  EXPECT_EQ(bad["Code"], 10002) << bad;
  EXPECT_THAT(bad["Message"].get<std::string>(), HasSubstr("a(b")) << bad;
  EXPECT_EQ(get("/api/folder/setting?FolderId=" + std::to_string(id))["Data"]["FilterByNames"], Json({"a.tmp"}));

  Json added = post("/api/folder/add/excludePath", {{"LocalRootPath", local}, {"ExcludePaths", {"more/"}}});
  ASSERT_EQ(added["Code"], 0) << added;
  EXPECT_THAT(added["Data"]["ExcludePaths"].dump(), HasSubstr("\"more\""));
  Json removed = post("/api/folder/del/excludePath", {{"LocalRootPath", local}, {"ExcludePaths", {"more"}}});
  ASSERT_EQ(removed["Code"], 0) << removed;
  EXPECT_THAT(removed["Data"]["ExcludePaths"].dump(), ::testing::Not(HasSubstr("\"more\"")));

  EXPECT_EQ(get("/api/blacklist/list?Limit=10&LocalRootPath=" + local)["Data"],
            Json::parse(R"({"TotalCount":0,"Items":[]})"));
  EXPECT_EQ(get("/api/blacklist/list?Limit=10&LocalRootPath=" + dir_ / "none")["Code"], 10100);

  // Sync logs: the listing by mode writes the ids as text, the folder's
  // own log as numbers. The entry names a folder id that runs no passes:
  // a pass of the running folder clears its own failure logs when it starts.
  auto common = s().ex().holder()->CommonDb();
  ASSERT_TRUE(common);
  const uint64_t loggedFolder = id + 1000;
  structs::AutoBackupLog entry;
  entry.FolderId = loggedFolder;
  entry.Path = "x.txt";
  entry.SyncMode = 0;
  entry.FileId = 9007199254740993;  // 2^53 + 1
  entry.ParentFileId = 7;
  (*common)->SetSyncLog(entry);
  Json logs = get("/api/sync-log/list?Limit=10&SyncMode=0");
  ASSERT_EQ(logs["Data"].size(), 1u) << logs;
  EXPECT_EQ(logs["Data"][0]["FileId"], "9007199254740993");
  EXPECT_EQ(logs["Data"][0]["ParentFileId"], "7");
  Json folderLogs = get("/api/folder-sync-log/list?Limit=10&FolderId=" + std::to_string(loggedFolder));
  ASSERT_EQ(folderLogs["Code"], 0) << folderLogs;
  ASSERT_EQ(folderLogs["Data"].size(), 1u) << folderLogs;
  EXPECT_EQ(folderLogs["Data"][0]["FileId"], 9007199254740993);
  EXPECT_EQ(s().post("/api/sync-log/clear?SyncMode=7", "").json()["Code"], 10002);
  EXPECT_EQ(get("/api/sync-log/list?Limit=10&SyncMode=0")["Data"].size(), 1u);
  EXPECT_EQ(s().post("/api/sync-log/clear?SyncMode=0", "").json()["Code"], 0);
  EXPECT_EQ(s().get("/api/sync-log/list?Limit=10&SyncMode=0").body, R"({"Code":0,"Message":"OK","Data":null})");

  // Moving the folder keeps its id.
  const std::string moved = dir_ / "moved";
  fs::create_directories(moved);
  Json change = post("/api/folder/changePath", {{"FolderId", id}, {"LocalPath", moved}});
  ASSERT_EQ(change["Code"], 0) << change;
  listed = get("/api/folder/list?SyncMode=0");
  ASSERT_EQ(listed["Data"].size(), 1u) << listed;
  EXPECT_EQ(listed["Data"][0]["LocalRootPath"], moved);
  EXPECT_EQ(listed["Data"][0]["FolderId"], id);

  ASSERT_EQ(post("/api/folder/delete", {{"LocalRootPath", moved}})["Code"], 0);
  EXPECT_EQ(get("/api/folder/list?SyncMode=0")["Data"], Json::array());
  EXPECT_EQ(post("/api/folder/start", {{"LocalRootPath", moved}})["Code"], 10100);
}

// Every refused creation says why and leaves nothing behind: no local
// folder (also none in the working directory), no store file, no remote
// folder, no stored configuration.
TEST_F(ApiEndToEndTest, ARefusedFolderCreationSaysWhyAndLeavesNothingBehind) {
  const std::string existing = dir_ / "existing";
  fs::create_directories(existing);
  Json first = post("/api/folder/create",
                    {{"LocalRootPath", existing}, {"RemoteRootPath", "/kept"}, {"AutoCreatePath", true},
                     {"ExcludePaths", Json::array()}});
  ASSERT_EQ(first["Code"], 0) << first;
  const std::string file = dir_ / "a-file";
  win::testsupport::WriteFile(file, "user data");
  fs::create_directory_symlink(existing, dir_ / "link-to-existing");
  const std::string cwd = fs::current_path();
  const std::string fresh = dir_ / "fresh/deeper";

  struct Case {
    std::string name;
    std::string root;            // the LocalRootPath as sent (JSON text)
    int code;
    std::string text;            // found in the message
    std::string folderDbDir{};   // optional
  };
  const Case cases[] = {
      {"blank", "", 400, "参数错误"},  // refused by the route already
      {"spaces", "   ", 10002, "LocalRootPath is empty"},
      {"relative", "rel/made-here", 10002, "not an absolute path"},
      {"dot-dot", "..", 10002, "not an absolute path"},
      {"the file system's root", "/", 10002, "root of the file system"},
      {"climbing to the root", existing + "/../../../../../../..", 10002, "root of the file system"},
      {"a file", file, 10002, "is not a folder"},
      {"5,000 characters", dir_ / std::string(5000, 'x'), 10002, "too long"},
      {"a name over 255 bytes", dir_ / (std::string(300, 'x') + "/in"), 10002, "longer than 255"},
      {"NUL", fresh + std::string(1, '\0') + "x", 10002, "control character"},
      {"newline", fresh + "\nNEW_FOLDERS:/etc", 10002, "control character"},
      {"a backslash", (dir_ / "back") + "\\slash", 10002, "backslash"},
      {"inside another folder", existing + "/inner", 10100, "本地父目录已经在同步中"},
      {"around another folder", dir_.path(), 10100, "本地子目录已经在同步中"},
      {"the same folder with a trailing slash", existing + "/", 10100, "本地本目录已经在同步中"},
      {"the same folder through a link", dir_ / "link-to-existing", 10100, "本地本目录已经在同步中"},
      {"a store directory that cannot be made", fresh, 10100, "创建任务失败", dir_ / "no/stores"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = {{"LocalRootPath", c.root}, {"RemoteRootPath", "/made/by/request"}, {"AutoCreatePath", true},
                 {"ExcludePaths", Json::array()}};
    if (!c.folderDbDir.empty()) body["FolderDbDir"] = c.folderDbDir;
    Json got = post("/api/folder/create", body);
    EXPECT_EQ(got["Code"], c.code) << got;
    EXPECT_THAT(got["Message"].get<std::string>(), HasSubstr(c.text));
    EXPECT_FALSE(service_->Lookup("made")) << "a remote folder was left behind";
    EXPECT_FALSE(fs::exists(dir_ / "fresh"));
    EXPECT_FALSE(fs::exists(fs::path(cwd) / "rel"));
    EXPECT_FALSE(fs::exists(dir_ / "back"));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(get("/api/folder/list?SyncMode=0")["Data"].size(), 1u);
  }
  // Bytes that are no UTF-8 arrive replaced; that text names no folder the
  // user has.
  const std::string raw = "{\"LocalRootPath\":\"" + fresh + "\xff\xfe\",\"RemoteRootPath\":\"/made\","
                          "\"AutoCreatePath\":true,\"ExcludePaths\":[]}";
  Json got = s().post("/api/folder/create", raw).json();
  EXPECT_EQ(got["Code"], 10002) << got;
  EXPECT_THAT(got["Message"].get<std::string>(), HasSubstr("not valid UTF-8"));
  EXPECT_FALSE(service_->Lookup("made"));
  EXPECT_FALSE(fs::exists(dir_ / "fresh"));
  // An ignore pattern that cannot be used is refused with the request.
  got = post("/api/folder/create", {{"LocalRootPath", fresh}, {"RemoteRootPath", "/made"}, {"AutoCreatePath", true},
                                    {"ExcludePaths", Json::array()}, {"FilterByNames", Json::array({"*.tmp", "["})}});
  EXPECT_EQ(got["Code"], 10002) << got;
  EXPECT_THAT(got["Message"].get<std::string>(), HasSubstr("FilterByNames"));
  EXPECT_FALSE(service_->Lookup("made"));
  EXPECT_FALSE(fs::exists(dir_ / "fresh"));
  // Nothing of the existing folder was touched.
  EXPECT_TRUE(fs::is_directory(existing + "/.sync-l-" + s().ex().holder()->Account()->GetUID() + ".db"));
}

// A double click, or a script that retries: many identical creations at
// once, of a folder whose remote and local roots are both still to be made.
// Exactly one makes the folder; the others are refused and take away
// nothing the folder stands on: its remote root and its local root stay,
// and it syncs.
TEST_F(ApiEndToEndTest, IdenticalCreationsAtOnceMakeOneFolderAndTakeNothingFromIt) {
  fakecloud::Uploads uploads(*cloud_, *service_);
  WsListener events(s().port(), "not-sent");
  ASSERT_TRUE(s().ex().clients().waitForSize(1, 60s));
  const std::string local = dir_ / "twice/root";
  const std::string body = Json{{"LocalRootPath", local},
                                {"RemoteRootPath", "/Twice/root"},
                                {"AutoCreatePath", true},
                                {"ExcludePaths", Json::array()}}
                               .dump();
  // The request that makes the first remote folder hears of it late: the
  // others are sent meanwhile. Answered in any order, they would let the
  // one that made the folder lose to another and take the folder away
  // again under the winner. Kept in one line, they wait for it; so the
  // test lets it go once the others have answered, or after a while.
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/file/create-folder", fakecloud::Fault{.Hold = gate}, 1);
  constexpr int kRequests = 16;
  std::vector<HttpResult> replies(kRequests);
  {
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    std::latch together(kRequests);
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&, i] {
        together.arrive_and_wait();
        replies[i] = s().post("/api/folder/create", body);
        std::lock_guard lk(mu);
        ++answered;
        cv.notify_all();
      });
    }
    gate->WaitArrived(1);
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 5s, [&] { return answered == kRequests - 1; });
    }
    gate->Open();
  }
  Json info;
  int made = 0;
  for (const HttpResult& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    const Json got = r.json();
    if (got["Code"] == 0) {
      ++made;
      info = got["Data"];
      continue;
    }
    EXPECT_EQ(got["Code"], 10100) << got;
    EXPECT_THAT(got["Message"].get<std::string>(), HasSubstr("本地本目录已经在同步中")) << got;
  }
  ASSERT_EQ(made, 1);
  auto remote = s().ex().holder()->RemoteFs()->GetFileInfoWithRelativePath(Background(), 0,
                                                                             structs::NewPath("Twice/root"));
  ASSERT_TRUE(remote) << "the remote root was taken away: " << remote.error().Message();
  EXPECT_EQ(info["RemoteRootPathID"], remote->FileID);
  ASSERT_TRUE(fs::is_directory(local)) << "the local root was taken away";
  EXPECT_EQ(get("/api/folder/list?SyncMode=0")["Data"].size(), 1u);

  win::testsupport::WriteFile(dir_ / "after.txt", "after");
  fs::rename(dir_ / "after.txt", local + "/after.txt");
  bool up = false;
  for (int pass = 0; pass < 4 && !up; ++pass) {
    const Json last = waitPassEnd(events);
    ASSERT_EQ(last["Detail"]["Status"].value("FolderStatus", ""), "listening") << last;
    up = s().ex().holder()->RemoteFs()->GetFileInfoWithRelativePath(Background(), 0,
                                                                    structs::NewPath("Twice/root/after.txt"))
             .has_value();
  }
  EXPECT_TRUE(up) << "the folder does not sync";
}

// A remote root that is no folder leaves a folder that never syncs: it is
// refused in every mode, by path and by id, before anything is made. A
// folder whose remote root has become a file is not moved either.
TEST_F(ApiEndToEndTest, ARemoteRootThatIsAFileIsRefused) {
  const int64_t file = service_->AddFile(fakecloud::Service::kRootId, "report.txt", 5, service_->HashOf("hello"));
  const std::string local = dir_ / "fresh/root";
  struct Case {
    std::string name;
    Json remote;  // merged into the request
    std::string text;
  };
  const Case cases[] = {
      {"by path", {{"RemoteRootPath", "/report.txt"}}, "参数错误: RemoteRootPath /report.txt is not a folder"},
      {"by id",
       {{"RemoteRootPathID", file}},
       "参数错误: RemoteRootPathID " + std::to_string(file) + " (/report.txt) is not a folder"},
      {"below it", {{"RemoteRootPath", "/report.txt/below"}}, "创建云端目录失败: /report.txt is not a folder"},
  };
  for (int mode = 0; mode <= 4; ++mode) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", mode " + std::to_string(mode));
      Json body = {{"LocalRootPath", local}, {"AutoCreatePath", true}, {"SyncMode", mode},
                   {"ExcludePaths", Json::array()}};
      // (A hand-off folder needs its partners, or it is refused for that.)
      if (mode == 3) body["ExtraData"] = R"({"business_tag":"t","rivalId":[5]})";
      body.update(c.remote);
      Json got = post("/api/folder/create", body);
      EXPECT_EQ(got["Code"], 10002) << got;
      EXPECT_EQ(got["Message"], c.text);
      EXPECT_FALSE(fs::exists(dir_ / "fresh"));
      EXPECT_EQ(service_->Lookup("report.txt"), std::optional<int64_t>(file));
    }
  }
  for (int mode = 0; mode <= 4; ++mode) {
    EXPECT_EQ(get("/api/folder/list?SyncMode=" + std::to_string(mode))["Data"], Json::array());
  }

  // The remote root of a folder is replaced by a file of its name.
  const std::string kept = dir_ / "kept";
  fs::create_directories(kept);
  Json created = post("/api/folder/create", {{"LocalRootPath", kept}, {"RemoteRootPath", "/moving"},
                                              {"AutoCreatePath", true}, {"ExcludePaths", Json::array()}});
  ASSERT_EQ(created["Code"], 0) << created;
  ASSERT_FALSE(service_->RemovePath("moving"));
  service_->AddFile(fakecloud::Service::kRootId, "moving", 5, service_->HashOf("hello"));
  const std::string target = dir_ / "target";
  fs::create_directories(target);
  Json change = post("/api/folder/changePath", {{"FolderId", created["Data"]["FolderId"]}, {"LocalPath", target}});
  EXPECT_EQ(change["Code"], 10100) << change;
  EXPECT_THAT(change["Message"].get<std::string>(), HasSubstr("/moving of the folder is not a folder"));
  Json listed = get("/api/folder/list?SyncMode=0");
  ASSERT_EQ(listed["Data"].size(), 1u) << listed;
  EXPECT_EQ(listed["Data"][0]["LocalRootPath"], kept);
}

// The first pass of a new one-way folder starts on its own, 1 ms after the
// build. The session it stores must carry the folder's id: a pass after a
// crash looks its session up by that id and resumes it, instead of a new
// discovery that uploads everything again.
TEST_F(ApiEndToEndTest, TheFirstPassOfANewOneWayFolderStoresItsSessionUnderTheFoldersId) {
  fakecloud::Uploads uploads(*cloud_, *service_);
  WsListener events(s().port(), "not-sent");
  ASSERT_TRUE(s().ex().clients().waitForSize(1, 60s));
  const std::string local = dir_ / "up";
  Json created = createWithAFile(local, 1, "");
  ASSERT_EQ(created["Code"], 0) << created;
  const uint64_t id = created["Data"]["FolderId"];
  ASSERT_GT(id, 0u);
  const Json passEnd = waitPassEnd(events);
  ASSERT_EQ(passEnd["Detail"]["Status"].value("FolderStatus", ""), "listening") << passEnd;
  const std::string uid = s().ex().holder()->Account()->GetUID();
  s().ex().lockedWaitToStop();

  auto base = sync::db::newBaseLevelDb(local + "/.task-l-" + uid + ".db", "TaskRepo");
  ASSERT_TRUE(base) << base.error().Message();
  sync::db::taskRepoLevelDb tasks(*base, libs::RealClock());
  auto last = tasks.RestoreLastSession(id);
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_TRUE(last->IsValid()) << "no session stored under the folder's id";
  EXPECT_EQ(last->FolderId, id);
  auto none = tasks.RestoreLastSession(0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->IsValid()) << "a session was stored under folder id 0";
  tasks.Close();
}

// A mode-3 folder hands its uploaded files to other users at the end of a
// pass. When that fails, the folder says so in its message (not only in the
// log) until a hand-off succeeds.
TEST_F(ApiEndToEndTest, AFailedHandOffShowsInTheFoldersMessageUntilOneSucceeds) {
  std::mutex mu;
  fakecloud::Reply reply = fakecloud::Reply::Failure(403400, "no permission", "没有权限");
  int handOffs = 0;
  cloud_->Route("POST", "/sse/file-exchange/send", [&](const fakecloud::Call&) {
    std::lock_guard lk(mu);
    ++handOffs;
    return reply;
  });
  fakecloud::Uploads uploads(*cloud_, *service_);
  WsListener events(s().port(), "not-sent");
  ASSERT_TRUE(s().ex().clients().waitForSize(1, 60s));
  const std::string local = dir_ / "handoff";
  Json created = createWithAFile(local, 3, R"({"business_tag":"t1","rivalId":[5]})");
  ASSERT_EQ(created["Code"], 0) << created;

  Json last = waitPassEnd(events);
  ASSERT_EQ(last["Detail"]["Status"].value("FolderStatus", ""), "listening") << last;
  EXPECT_THAT(last["Detail"]["Status"].value("FolderMsg", ""), HasSubstr("移交文件失败 1")) << last;
  EXPECT_THAT(get("/api/folder/list?SyncMode=3")["Data"][0].value("FolderMsg", ""), HasSubstr("没有权限"));
  {
    std::lock_guard lk(mu);
    EXPECT_GT(handOffs, 0);
    reply = fakecloud::Reply::Ok();
  }

  // The next pass hands the file over; the message is clear again.
  ASSERT_EQ(post("/api/folder/start", {{"LocalRootPath", local}})["Code"], 0);
  last = waitPassEnd(events);
  EXPECT_EQ(last["Detail"]["Status"].value("FolderStatus", ""), "listening") << last;
  EXPECT_EQ(last["Detail"]["Status"].value("FolderMsg", ""), "") << last;
}

TEST_F(ApiEndToEndTest, ARemoteRootWithoutItsLeadingSlashIsStoredInTheServicesFormAndTheFolderSyncs) {
  fakecloud::Uploads uploads(*cloud_, *service_);
  WsListener events(s().port(), "not-sent");
  ASSERT_TRUE(s().ex().clients().waitForSize(1, 60s));
  const std::string local = dir_ / "plain";
  fs::create_directories(local);
  win::testsupport::WriteFile(local + "/hello.txt", "hello");

  // Paths that cannot name a remote folder are refused before anything is
  // made.
  for (const char* bad : {"a/../b", "./a", "a//b", "a/."}) {
    Json got = post("/api/folder/create", {{"LocalRootPath", local}, {"RemoteRootPath", bad}, {"AutoCreatePath", true},
                                           {"ExcludePaths", Json::array()}});
    EXPECT_EQ(got["Code"], 10002) << bad << got;
  }
  EXPECT_FALSE(s().ex().holder()->RemoteFs()->GetFileInfoWithRelativePath(Background(), 0, structs::NewPath("a")));

  Json created = post("/api/folder/create", {{"LocalRootPath", local},
                                              {"RemoteRootPath", "Orvane/"},
                                              {"AutoCreatePath", true},
                                              {"ExcludePaths", Json::array()}});
  ASSERT_EQ(created["Code"], 0) << created;
  EXPECT_EQ(created["Data"]["RemoteRootPath"], "/Orvane");

  // The first pass runs to its end (a root taken for moved would stop the
  // folder) and uploads the file under the new remote root.
  const Json last = waitPassEnd(events);
  EXPECT_EQ(last["Detail"]["Status"].value("FolderStatus", ""), "listening") << last;
  EXPECT_TRUE(
      s().ex().holder()->RemoteFs()->GetFileInfoWithRelativePath(Background(), 0, structs::NewPath("Orvane/hello.txt")));
}

TEST_F(ApiEndToEndTest, AnUploadIsListedPausedResumedAndAnotherPausedAndCancelledOverHttp) {
  fakecloud::Uploads uploads(*cloud_, *service_);
  WsListener events(s().port(), "not-sent");
  ASSERT_TRUE(s().ex().clients().waitForSize(1, 60s));
  fs::create_directories(dir_ / "up");
  win::testsupport::WriteFile(dir_ / "up/one.txt", "first file");
  win::testsupport::WriteFile(dir_ / "up/two.txt", "second file");

  auto stateOf = [&](uint64_t task, const std::string& state) {
    return [task, state](const Json& m, const std::string&) {
      if (m.value("EventType", "") != "file-transfer") return false;
      const Json& t = m["Detail"].value("TaskDetail", Json());
      return t.is_object() && t.value("TaskId", uint64_t{0}) == task && t.value("TaskState", "") == state;
    };
  };
  auto runningTask = [&]() -> uint64_t {
    Json list = post("/api/file/list", {{"Direction", "up"}, {"Queue", "running"}, {"Size", 10}});
    EXPECT_EQ(list["Code"], 0) << list;
    EXPECT_EQ(list["Message"], "");
    const Json& tasks = list["Data"]["TaskList"];
    return tasks.is_array() && tasks.size() == 1 ? tasks[0]["TaskId"].get<uint64_t>() : 0;
  };

  // The first upload is held at the service while it is paused by hand.
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/upload/flash", fakecloud::Fault{.Hold = gate}, 1);
  Json up = post("/api/file/upload", {{"Src", {{{"Path", dir_ / "up/one.txt"}}}}, {"Dest", {{"RemoteFileId", "0"}}}});
  ASSERT_EQ(up["Code"], 0) << up;
  gate->WaitArrived(1);
  const uint64_t first = runningTask();
  ASSERT_GT(first, 0u);
  ASSERT_EQ(post("/api/file/stopTask", {{"Direction", "up"}, {"TaskId", first}})["Code"], 0);
  gate->Open();
  events.until(stateOf(first, "paused"), "the pause");
  ASSERT_EQ(post("/api/file/startTask", {{"Direction", "up"}, {"TaskId", first}})["Code"], 0);
  events.until(stateOf(first, "success"), "the upload's success");
  Json done = post("/api/file/list", {{"Direction", "up"}, {"Queue", "success"}, {"Size", 10}});
  ASSERT_EQ(done["Data"]["TaskList"].size(), 1u) << done;
  EXPECT_EQ(done["Data"]["TaskList"][0]["TaskId"], first);

  // The second is paused the same way, then cancelled.
  auto gate2 = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/upload/flash", fakecloud::Fault{.Hold = gate2}, 1);
  ASSERT_EQ(post("/api/file/upload", {{"Src", {{{"Path", dir_ / "up/two.txt"}}}}, {"Dest", {{"RemoteFileId", 0}}}})
                ["Code"],
            0);
  gate2->WaitArrived(1);
  const uint64_t second = runningTask();
  ASSERT_GT(second, 0u);
  ASSERT_EQ(post("/api/file/stopTask", {{"Direction", "up"}, {"TaskId", second}})["Code"], 0);
  gate2->Open();
  events.until(stateOf(second, "paused"), "the second pause");
  // The listing shows the stored state once the runner has let go of the
  // task, just after its event.
  Json paused;
  do {
    std::this_thread::yield();
    paused = post("/api/file/list", {{"Direction", "up"}, {"Queue", "unfinished"}, {"Size", 10}});
    ASSERT_EQ(paused["Data"]["TaskList"].size(), 1u) << paused;
  } while (paused["Data"]["TaskList"][0]["TaskState"] == "running");
  EXPECT_EQ(paused["Data"]["TaskList"][0]["TaskState"], "paused");
  ASSERT_EQ(post("/api/file/cancelTask", {{"Direction", "up"}, {"TaskId", second}})["Code"], 0);
  Json unfinished = post("/api/file/list", {{"Direction", "up"}, {"Queue", "unfinished"}, {"Size", 10}});
  EXPECT_EQ(unfinished["Code"], 0);
  EXPECT_EQ(unfinished["Data"]["TaskList"], Json::array()) << unfinished;

  // A task of no direction is refused before the manager.
  EXPECT_EQ(s().post("/api/file/stopTask", R"({"TaskId":1})").status, 400);
  EXPECT_EQ(post("/api/file/setTransferTaskLimit", {{"UploadConcurrentLimit", 0}})["Code"], 0);
  EXPECT_EQ(post("/api/file/clear", {{"Typ", 3}})["Code"], 0);
  EXPECT_EQ(post("/api/file/list", {{"Direction", "up"}, {"Queue", "success"}, {"Size", 10}})["Data"]["TaskList"],
            Json::array());
}

}  // namespace
}  // namespace orvane::api
