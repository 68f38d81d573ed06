/*
 * Drives a hooked transport over a scripted inner one and checks both the returned results and
 * what the hooks recorded. Scripted hands out its replies in order, so the order of the RoundTrip
 * calls decides which outcome each assertion sees.
 */
#include "internal/pkg/hooktransport/hooktransport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::hooktransport {
namespace {

struct Req {
  std::string url;
};
struct Resp {
  int status = 0;
};

// Replies from a script: a status, or a transport failure when negative.
class Scripted : public Transport<Req, Resp> {
 public:
  std::vector<int> replies;
  size_t next = 0;
  Result<Resp> RoundTrip(const Context&, Req& req) override {
    // at throws when a test makes more calls than it scripted.
    int r = replies.at(next++);
    if (r < 0) return Fail("connection refused: " + req.url);
    return Resp{r};
  }
};

TEST(HookTransport, ReportsTransportOutcomesOnly) {
  auto inner = std::make_shared<Scripted>();
  inner->replies = {200, 500, -1, 404};
  int oks = 0;
  std::vector<std::string> errs;
  // The hooks capture by reference, so oks and errs must outlive t.
  auto t = HookTransport<Req, Resp>(inner, [&] { ++oks; }, [&](const Error& e) { errs.push_back(e.Message()); });

  Req req{"https://h/x"};
  EXPECT_EQ(t->RoundTrip(Background(), req)->status, 200);
  EXPECT_EQ(t->RoundTrip(Background(), req)->status, 500);  // an HTTP error status is a success here
  auto failed = t->RoundTrip(Background(), req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "connection refused: https://h/x");
  EXPECT_EQ(t->RoundTrip(Background(), req)->status, 404);
  EXPECT_EQ(oks, 3);
  EXPECT_EQ(errs, std::vector<std::string>{"connection refused: https://h/x"});

  // Without hooks it is a plain pass-through.
  inner->replies = {-1, 200};
  // The first part left next at 4, past the end of the new two-entry script, so it must be
  // rewound.
  inner->next = 0;
  auto bare = HookTransport<Req, Resp>(inner, nullptr, nullptr);
  EXPECT_FALSE(bare->RoundTrip(Background(), req));
  EXPECT_EQ(bare->RoundTrip(Background(), req)->status, 200);
}

}  // namespace
}  // namespace orvane::hooktransport
