#include "sdk/speed_limiter.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace orvane::sdk {
namespace {

using namespace std::chrono_literals;

// Counts what was read from it; cannot seek.
class plainReader : public Reader {
 public:
  explicit plainReader(size_t size) : left_(size) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), left_);
    left_ -= n;
    return n;
  }
  size_t left() const { return left_; }

 private:
  size_t left_;
};

// Reads `r` to the end through a 4096-byte buffer; returns the bytes.
size_t Drain(Reader& r) {
  char buf[4096];
  size_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) return total;
    total += *n;
  }
}

TEST(SpeedLimiter, UnlimitedAddsNoWrapper) {
  auto lim = NewSpeedLimiter(0, 0);
  auto s = std::make_shared<plainReader>(10);
  EXPECT_EQ(lim->WrapUploadReader(Background(), s), s);
  EXPECT_EQ(lim->WrapDownloadReader(Background(), s), s);
  EXPECT_EQ(lim->WrapUploadReader(Background(), nullptr), nullptr);
}

TEST(SpeedLimiter, ReadReturnsAtMostTheGrant) {
  auto clock = std::make_shared<libs::FakeClock>();
  auto lim = NewSpeedLimiter(1000, 0, clock);
  auto r = lim->WrapUploadReader(Background(), std::make_shared<plainReader>(100000));
  char buf[4096];
  auto n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1000u);
}

// Two streams share the direction's bucket: 10,000 bytes at 1000 B/s take
// about nine seconds after the first (full) second's worth, however they are
// split, and no read returns more than the limit.
TEST(SpeedLimiter, StreamsOfOneDirectionShareTheLimit) {
  auto clock = std::make_shared<libs::FakeClock>();
  auto lim = NewSpeedLimiter(1000, 0, clock);
  auto start = clock->Now();
  auto ia = std::make_shared<plainReader>(5000), ib = std::make_shared<plainReader>(5000);
  auto a = lim->WrapUploadReader(Background(), ia);
  auto b = lim->WrapUploadReader(Background(), ib);
  char buf[4096];
  EXPECT_EQ(a->Read(buf).value(), 1000u);  // the full bucket
  // b has to wait for tokens that a left none of.
  auto pending = std::async(std::launch::async, [&] { return b->Read(buf).value(); });
  clock->BlockUntilSleepers(1);
  clock->Advance(500ms);
  EXPECT_EQ(pending.get(), 500u);
  while (ia->left() + ib->left() > 0) {
    clock->Advance(1s);
    auto& r = ia->left() >= ib->left() ? a : b;
    size_t n = r->Read(buf).value();
    EXPECT_LE(n, 1000u);
  }
  auto took = clock->Now() - start;
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 9500ms);
}

TEST(SpeedLimiter, LimitRemovedAfterWrapReadsDirectly) {
  auto clock = std::make_shared<libs::FakeClock>();
  auto lim = NewSpeedLimiter(100, 0, clock);
  auto inner = std::make_shared<plainReader>(100000);
  auto r = lim->WrapUploadReader(Background(), inner);
  ASSERT_NE(r, inner);
  char buf[4096];
  EXPECT_EQ(r->Read(buf).value(), 100u);  // the bucket is empty now
  lim->SetLimit(0, 0);
  EXPECT_EQ(r->Read(buf).value(), 4096u);  // no wait, no cap
}

TEST(SpeedLimiter, CancelWhileWaitingReadsNothing) {
  auto clock = std::make_shared<libs::FakeClock>();
  auto lim = NewSpeedLimiter(0, 500, clock);
  auto [ctx, cancel] = WithCancel(Background());
  auto inner = std::make_shared<plainReader>(10000);
  auto r = lim->WrapDownloadReader(ctx, inner);
  char buf[500];
  ASSERT_EQ(r->Read(buf).value(), 500u);
  auto pending = std::async(std::launch::async, [&] { return r->Read(buf); });
  clock->BlockUntilSleepers(1);
  cancel();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrContextCanceled));
  EXPECT_EQ(inner->left(), 9500u);
}

TEST(SpeedLimiter, SeekAndCloseGoThrough) {
  auto lim = NewSpeedLimiter(1000, 0);
  auto seekable = lim->WrapUploadReader(Background(), std::make_shared<BytesReader>("hello"));
  auto* s = dynamic_cast<Seeker*>(seekable.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Seek(2, SEEK_SET).value(), 2);
  auto plain = lim->WrapUploadReader(Background(), std::make_shared<plainReader>(5));
  auto bad = dynamic_cast<Seeker*>(plain.get())->Seek(0, SEEK_SET);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "seek is unsupported");
  EXPECT_FALSE(dynamic_cast<Closer*>(plain.get())->Close());
}

}  // namespace
}  // namespace orvane::sdk
