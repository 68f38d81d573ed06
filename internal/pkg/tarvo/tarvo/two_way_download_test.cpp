// Two-way passes over the second service: the holder of a login, the engine
// built from it as a folder builds it, and the fake service over HTTP.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/twoway/merge_engine.h"
#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "internal/pkg/tarvo/tarvo/holder.h"
#include "internal/pkg/tarvo/tarvo/test_env.h"
#include "internal/pkg/win/test_support.h"

namespace orvane::tarvo {
namespace {

using structs::NewPath;
using testenv::TempDir;

class TwoWayOverTarvoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before the holder is created, so what is looked up through these
    // variables lands in the temporary home.
    setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
    unsetenv("ORVANE_CONFLICT_RESOLVER");
    fake = std::make_unique<faketarvo::FakeTarvo>(testenv::FakeKeys(keys));
    fake->setNumericIds(true);
    // The folder id "100" is the one the sync configuration below names as its remote path.
    fake->addRemoteFolder("-11", "100", "work");
    sync::HolderConfig config;
    config.Endpoint = fake->baseUrl();
    config.SecretKey = testenv::kToken;
    config.ProjectName = "proj";
    HolderOptions options;
    options.keys = keys;
    auto h = NewHolder(config, options);
    ASSERT_TRUE(h) << h.error().Message();
    holder = *h;
    root = home.path() + "/synced";
    std::filesystem::create_directories(root);
    // The metadata lies beside the synced root, not inside it, so a pass does not meet the
    // database as user files.
    auto opened = sync::db::newMetadataDbUsingLevelDb(home.path() + "/meta");
    ASSERT_TRUE(opened) << opened.error().Message();
    store = *opened;

    auto common = holder->CommonDb();
    ASSERT_TRUE(common) << common.error().Message();
    structs::SyncConfig cfg;
    cfg.FolderId = 7;
    cfg.LocalPath = NewPath(root);
    cfg.RemotePath = structs::RemotePath(NewPath("/work"), 100, 0);
    cfg.RemotePermission = structs::RemotePermissionReadWriteDelete;
    sync::folderHelperInput in;
    in.config = cfg;
    in.db = store;
    in.commonDb = *common;
    in.remoteFs = holder->RemoteFs();
    in.ignoreFileJudge = sync::newIgnoreFileJudge({});
    view = sync::newFolderHelper(std::move(in));
    // The engine gets pointers into this fixture (`events` and `this`), so it must be gone before
    // the fixture is; TearDown resets it explicitly.
    engine = sync::newMergeEngine(view, holder->LocalFs(), holder->RemoteFs(), holder->Account(), &events,
                                  holder->Interceptor(), nullptr, nullptr, [this](const Error& e) {
                                    std::lock_guard lk(mu);
                                    // The callback can also be invoked with an empty error, which
                                    // is not recorded.
                                    if (e) errors.push_back(e.Message());
                                  });
  }
  void TearDown() override {
    // The order matters: the running pass ends first, then the engine goes, then the view it works
    // on, and only then are the store closed and the holder released.
    if (engine) engine->WaitPass();
    engine.reset();
    view.reset();
    if (store) store->Close();
    if (holder) holder->Release();
    // Checked last, when the client side has stopped. The message is evaluated only on failure, so
    // front() is not called on an empty list.
    EXPECT_TRUE(fake->errors().empty()) << fake->errors().front();
  }

  // One pass; the errors it reported.
  std::vector<std::string> Pass() {
    engine->StartMerge({}, true);
    engine->WaitPass();
    std::lock_guard lk(mu);
    // Handing out the list also empties it, so each call returns only what was reported since the
    // previous one.
    return std::exchange(errors, {});
  }

  // Declared first and so destroyed last: the directory is removed after the members that may hold
  // files in it.
  TempDir home;
  tarvoapi::ServiceKeys keys = testenv::TestKeys();
  std::unique_ptr<faketarvo::FakeTarvo> fake;
  std::shared_ptr<sync::Holder> holder;
  std::string root;
  std::shared_ptr<sync::MetadataDb> store;
  std::shared_ptr<sync::folderHelperImpl> view;
  std::shared_ptr<sync::mergeEngineImpl> engine;
  sync::testutil::eventRecorder events;
  std::mutex mu;
  std::vector<std::string> errors;
};

// Steps through the alphabet by 7 and shifts by one more letter every 251 bytes, so the text does
// not simply repeat every 26 bytes. Index 0 gives 'a', 1 gives 'h', and 251 gives (1757 + 1) % 26
// = 16, 'q'.
std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The connection breaks in the middle of the body: the bytes that arrived
// stay, and the next pass asks only for the rest.
TEST_F(TwoWayOverTarvoTest, ADownloadCutMidBodyGoesOnFromTheBytesKept) {
  // 3145745 bytes, so the last byte has index 3145744.
  const std::string content = patterned(3 * 1024 * 1024 + 17);
  fake->addRemoteFile("100", "500", "big.bin", content);
  fake->cutDownloads(1000000);

  EXPECT_FALSE(Pass().empty()) << "the cut download is reported";
  // The partial data must not show up under the final name.
  EXPECT_FALSE(std::filesystem::exists(root + "/big.bin"));

  const auto failed = Pass();
  EXPECT_TRUE(failed.empty()) << failed.front();
  const auto ranges = fake->ranges();
  // Exactly one ranged request per pass; the assertion also guards the indexing below.
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "bytes=0-" + std::to_string(content.size() - 1));
  // The second request starts at the first missing byte and covers the remaining 2145745.
  EXPECT_EQ(ranges[1], "bytes=1000000-" + std::to_string(content.size() - 1));
  EXPECT_EQ(win::testsupport::ReadFile(root + "/big.bin"), content);
}

}  // namespace
}  // namespace orvane::tarvo
