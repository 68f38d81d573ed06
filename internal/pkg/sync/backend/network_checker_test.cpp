#include "internal/pkg/sync/backend/network_checker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libs/clock/clock.h"
#include "sdk/api/v3/test_env.h"
#include "sdk/errors.h"
#include "sdk/transport/http_client.h"

namespace orvane::sync {
namespace {


// A network failure of the service client, as the pipeline reports one: the
// transport's error, optionally caused by a failed system call.
Error networkFailure(int sysErrno) {
  Error transport("transfer failed");
  if (sysErrno != 0) {
    Error sys = Error::Typed("connect: failed", sdk::SyscallError{"connect", sysErrno});
    transport = Error::WrapWithMessage(sys, "Couldn't connect to server");
  }
  return sdk::NewNetworkError("请求出错: " + transport.Message(), transport);
}

TEST(NetworkErrorWeight, ByWhatTheChainReaches) {
  struct Case {
    const char* name;
    Error err;
    int want;
  } cases[] = {
      {"refused", networkFailure(ECONNREFUSED), 100},
      {"reset", networkFailure(ECONNRESET), 100},
      {"host unreachable", networkFailure(EHOSTUNREACH), 100},
      {"timed out", networkFailure(ETIMEDOUT), 100},
      {"error number outside the table", networkFailure(EIO), 10},
      {"no system call", networkFailure(0), 1},
      {"client time-out", sdk::NewNetworkError("请求超时", sdk::ErrTransportTimeout), 1},
      {"service error", sdk::NewServiceError(500000, "busy", ""), 0},
      {"http error", sdk::NewHttpError("u", 502, "bad gateway"), 0},
      {"not from the client", Error("disk full"), 0},
      {"wrapped, so its class is hidden", Error::Wrap(networkFailure(ECONNREFUSED), "upload"), 0},
      {"success", Error(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(networkErrorWeight(c.err), c.want) << c.name;
}

class NetworkCheckerTest : public sdk::v3::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The probe lists the user's root, folder 0, from the fake's own tree.
    api_ = TokenClient();
    checker_ = newNetworkChecker(api_, clock_);
  }
  void ReleaseClients() override {
    checker_.reset();
    api_.reset();
  }
  std::vector<fakecloud::LoggedCall> Probes() const {
    std::vector<fakecloud::LoggedCall> out;
    for (const auto& c : cloud_->Calls()) {
      if (c.Path == "/file/list") out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<libs::FakeClock> clock_ = std::make_shared<libs::FakeClock>();
  std::shared_ptr<sdk::v3::APIv3> api_;
  std::shared_ptr<networkChecker> checker_;
};

TEST_F(NetworkCheckerTest, ScoresAddUpAndAnythingElseClearsThem) {
  // A probe that starts waits at the gate until the test lets it through.
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/file/list", fakecloud::Fault{.Hold = gate}, 0);

  for (int i = 0; i < 29; ++i) EXPECT_FALSE(checker_->AccumulateCheck(networkFailure(0))) << i;
  EXPECT_EQ(checker_->ErrCount(), 29);
  EXPECT_FALSE(checker_->AccumulateCheck(Error()));  // a success starts over
  EXPECT_EQ(checker_->ErrCount(), 0);

  EXPECT_FALSE(checker_->AccumulateCheck(networkFailure(EIO)));
  EXPECT_FALSE(checker_->AccumulateCheck(networkFailure(EIO)));
  EXPECT_FALSE(checker_->AccumulateCheck(networkFailure(0)));
  EXPECT_EQ(checker_->ErrCount(), 21);
  EXPECT_FALSE(checker_->AccumulateCheck(sdk::NewServiceError(404001, "x", "")));
  EXPECT_EQ(checker_->ErrCount(), 0);
  EXPECT_FALSE(checker_->IsCheckingNetwork());
  EXPECT_TRUE(Probes().empty());

  for (int i = 0; i < 29; ++i) ASSERT_FALSE(checker_->AccumulateCheck(networkFailure(0)));
  EXPECT_TRUE(checker_->AccumulateCheck(networkFailure(0)));  // the 30th
  EXPECT_TRUE(checker_->IsCheckingNetwork());
  gate->WaitArrived(1);
  // Further failures keep the verdict but start no second probe.
  EXPECT_TRUE(checker_->AccumulateCheck(networkFailure(ECONNREFUSED)));
  EXPECT_TRUE(checker_->AccumulateCheck(networkFailure(0)));
  std::latch recovered(1);
  checker_->RegisterBrokenCallback([&] { recovered.count_down(); });
  gate->Open();
  recovered.wait();
  checker_->Stop();
  EXPECT_EQ(Probes().size(), 1u);
  EXPECT_EQ(checker_->ErrCount(), 0);
}

TEST_F(NetworkCheckerTest, ProbesEveryTenSecondsThenRunsCallbacksInOrderOutsideTheLock) {
  cloud_->InjectFault("/file/list", fakecloud::Fault{.Status = 503}, 1);  // the first probe fails
  std::mutex mu;
  std::vector<int> order;
  std::latch done(1);
  for (int i = 1; i <= 3; ++i) {
    checker_->RegisterBrokenCallback([&, i] {
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      if (i == 2) {
        // Callbacks may call back into the checker: they run outside its lock.
        EXPECT_FALSE(checker_->AccumulateCheck(Error()));
        checker_->RegisterBrokenCallback([] {});
      }
      if (i == 3) done.count_down();
    });
  }

  EXPECT_TRUE(checker_->AccumulateCheck(networkFailure(ECONNREFUSED)));  // one refusal is enough
  clock_->BlockUntilSleepers(1);  // the first listing failed; the probe waits 10 s
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(Probes().size(), 1u);
  clock_->Advance(std::chrono::seconds(9));
  EXPECT_EQ(clock_->Sleepers(), 1);
  clock_->Advance(std::chrono::seconds(1));
  done.wait();
  checker_->Stop();  // joins the probe, which has finished its round

  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(checker_->ErrCount(), 0);
  EXPECT_FALSE(checker_->IsCheckingNetwork());
  auto probes = Probes();
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[1].RawQuery, "FileId=0&Offset=0&Limit=1&Sort=0&Order=1&Small=false");
  EXPECT_TRUE(probes[1].Verified) << probes[1].Problem;
}

TEST_F(NetworkCheckerTest, StopEndsTheProbeAndNoCallbackRunsAfterIt) {
  cloud_->InjectFault("/file/list", fakecloud::Fault{.Status = 503}, 0);  // the service stays away
  std::atomic<int> ran{0};
  checker_->RegisterBrokenCallback([&] { ran++; });
  EXPECT_TRUE(checker_->AccumulateCheck(networkFailure(ECONNRESET)));
  clock_->BlockUntilSleepers(1);
  checker_->Stop();
  EXPECT_EQ(clock_->Sleepers(), 0);

  cloud_->ClearFaults();
  clock_->Advance(std::chrono::seconds(60));
  EXPECT_TRUE(checker_->AccumulateCheck(networkFailure(ECONNRESET)));  // still judged, never probed again
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(Probes().size(), 1u);
}

// The folder manager's recovery callback may drop the last reference of the
// login (and so of the checker): the probe must not touch the checker after
// that, and the checker goes away once the probe is done with it.
TEST_F(NetworkCheckerTest, ACallbackMayDropTheLastReferenceOfTheChecker) {
  std::latch destroyed(1);
  // The checker holds the only reference of this clock: the deleter runs
  // when the checker is destroyed.
  std::shared_ptr<libs::FakeClock> clock(new libs::FakeClock, [&destroyed](libs::FakeClock* c) {
    delete c;
    destroyed.count_down();
  });
  std::shared_ptr<networkChecker> owner = newNetworkChecker(api_, clock);
  clock.reset();

  std::atomic<bool> firstRan{false};
  std::atomic<pid_t> probeThread{0};
  owner->RegisterBrokenCallback([&] { firstRan = true; });
  owner->RegisterBrokenCallback([&] {
    probeThread = gettid();
    owner.reset();  // the last reference
  });
  EXPECT_TRUE(owner->AccumulateCheck(networkFailure(ECONNREFUSED)));
  destroyed.wait();
  EXPECT_TRUE(firstRan);

  // The probe thread cannot be joined by anyone now; wait for it to be gone
  // so that anything it still did to the freed checker is seen here.
  const std::string task = "/proc/self/task/" + std::to_string(probeThread.load());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st;
  while (::stat(task.c_str(), &st) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the probe thread never ended";
    std::this_thread::yield();
  }
}

}  // namespace
}  // namespace orvane::sync
