// The primary service's initialisation, through the real holder against
// the fake service.
#include <gtest/gtest.h>

#include "internal/pkg/api/api_test_env.h"
#include "internal/pkg/sync/backend/holder_test_env.h"

namespace orvane::api {
namespace {

// Runs a real executor through init, ping, a speed limit change and stop, with fakes in place of
// the folder and file transfer managers. newExecutor fills in the backends and keeps the executor
// in ex_, input supplies a login aimed at the fake service, and the tests judge the outcome by
// what inited, holder and ping then report. ReleaseClients stops the executor afterwards, so a
// test may end with it running, already stopped or never initialised.
class PrimaryInitTest : public sync::HolderTestBase {
 protected:
  // Stops first, so the executor is not destroyed while still running. The null check covers a
  // test that never called newExecutor. A test that has stopped the executor itself gets a second
  // stop here, so lockedWaitToStop has to accept a repeated call.
  void ReleaseClients() override {
    if (ex_) ex_->lockedWaitToStop();
    ex_.reset();
  }

  // The folder manager of the tests releases the holder once stopped, as
  // the real one does.
  class ReleasingFolderManager final : public FolderManager {
   public:
    ReleasingFolderManager(std::shared_ptr<sync::Holder> h, apitest::CallLog& log)
        : holder_(std::move(h)), inner_(log, nullptr) {}
    std::string Status() override { return "running"; }
    // The holder is released before the callback runs, so whoever waits for it finds that done.
    // The callback is called directly, before Stop returns.
    void Stop(std::function<void()> stopped) override {
      holder_->Release();
      stopped();
    }
    Result<Json> folderList(const folderListInput& in) override { return inner_.folderList(in); }
    Result<Json> createFolder(const createFolderInput& in) override { return inner_.createFolder(in); }
    Result<Json> destroyFolder(const folderPathInput& in) override { return inner_.destroyFolder(in); }
    Result<Json> startFolder(const folderPathInput& in) override { return inner_.startFolder(in); }
    Result<Json> stopFolder(const folderPathInput& in) override { return inner_.stopFolder(in); }
    Result<Json> addExcludePath(const excludePathInput& in) override { return inner_.addExcludePath(in); }
    Result<Json> delExcludePath(const excludePathInput& in) override { return inner_.delExcludePath(in); }
    Result<Json> getFolderSetting(const folderIdInput& in) override { return inner_.getFolderSetting(in); }
    Result<Json> setFolderSetting(const folderSettingInput& in) override { return inner_.setFolderSetting(in); }
    Result<Json> changeFolderPath(const changeFolderPathInput& in) override { return inner_.changeFolderPath(in); }
    Result<Json> listBlacklist(const queryBlacklistInput& in) override { return inner_.listBlacklist(in); }
    Result<Json> syncLogList(const syncLogQueryInput& in) override { return inner_.syncLogList(in); }
    Result<Json> clearSyncLog(const syncModeInput& in) override { return inner_.clearSyncLog(in); }
    Result<Json> folderLogList(const folderLogQueryInput& in) override { return inner_.folderLogList(in); }

   private:
    std::shared_ptr<sync::Holder> holder_;
    apitest::FakeFolderManager inner_;
  };

  executor& newExecutor() {
    Backends b = PrimaryBackends();
    sync::HolderConfig defaults = Config(true);
    b.holderDefaults.ClientID = defaults.ClientID;
    b.holderDefaults.ClientSecret = defaults.ClientSecret;
    b.holderDefaults.PasswordLoginUserAgent = defaults.PasswordLoginUserAgent;
    // Captures the fixture and hands out a reference to log_, so it must not run once the fixture
    // is gone. The empty Error in the pair means success.
    b.newFolderManager = [this](std::shared_ptr<sync::Holder> h, bool) {
      return std::pair<std::shared_ptr<FolderManager>, Error>(std::make_shared<ReleasingFolderManager>(h, log_), {});
    };
    b.newFileTransferManager = [this](std::shared_ptr<sync::Holder>, TransferTaskLimit) {
      return std::pair<std::shared_ptr<FileTransferManager>, Error>(
          std::make_shared<apitest::FakeTransferManager>(log_), {});
    };
    ex_ = std::make_unique<executor>(b);
    return *ex_;
  }

  initInput input(const std::string& password) const {
    initInput in;
    in.Endpoint = cloud_->Endpoint() + "/";
    in.ClientUUID = "client-1";
    in.Username = kUser;
    in.Password = password;
    in.Lang = "zh_CN";
    in.AppVersion = "8.6.7";
    in.ProjectName = "Orvane";
    in.SpeedLimit.UploadLimit = 1 << 20;
    return in;
  }

  // Declared before ex_ and therefore destroyed after it, because folder managers made for the
  // executor refer to this log.
  apitest::CallLog log_;
  std::unique_ptr<executor> ex_;
};

TEST_F(PrimaryInitTest, LogsInAndTakesSpeedLimits) {
  executor& ex = newExecutor();
  ASSERT_FALSE(ex.init(input(kPassword)));
  EXPECT_TRUE(ex.inited());
  ASSERT_TRUE(ex.holder());
  EXPECT_TRUE(ex.holder()->Api());
  EXPECT_FALSE(ex.setSpeedLimit(1000, 2000));
  EXPECT_EQ(ex.ping().value_or(""), "running");
  // The stop leaves the object itself alive in ex_, so ex stays valid and ping can still answer,
  // now with error 10000.
  ex.lockedWaitToStop();
  EXPECT_FALSE(ex.inited());
  EXPECT_EQ(ex.ping().error().Message(), "err-code: 10000, err: 未初始化");
}

TEST_F(PrimaryInitTest, AFailedLoginIs10002AndLeavesNothingRunning) {
  executor& ex = newExecutor();
  Error err = ex.init(input("wrong"));
  ASSERT_TRUE(err);
  BaseResponse r = createErrResponse(err);
  EXPECT_EQ(r.Code, kCodeBadInput);
  EXPECT_FALSE(r.Message.empty());
  // No holder may remain after the refused login, not even one without an Api.
  EXPECT_FALSE(ex.holder());
  EXPECT_FALSE(ex.inited());
}

}  // namespace
}  // namespace orvane::api
