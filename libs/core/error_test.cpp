/*
 * Pins down the rules of error values: success is the empty error, Is() compares identity, and
 * As() finds a payload by type. Wrapped chains are built first and then searched from the outside,
 * which shows that wrapping hides neither a sentinel nor a payload. The last test covers
 * AssertFail, which ends the process.
 */
#include "libs/core/error.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

const Error ErrTest = Error::Sentinel("test sentinel");
const Error ErrOther = Error::Sentinel("test sentinel");  // same text, other identity

struct Coded {
  int code;
};

TEST(Error, SuccessAndMessages) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_EQ(Error("").Message(), "error");  // an empty text is still a failure
  EXPECT_FALSE(Error::Wrap(ok, "ctx"));     // wrapping success stays success
}

TEST(Error, WrapKeepsIdentityThroughTheChain) {
  Error wrapped = Error::Wrap(Error::Wrap(ErrTest, "inner"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: inner: test sentinel");
  EXPECT_TRUE(Is(wrapped, ErrTest));
  EXPECT_FALSE(Is(wrapped, ErrOther)) << "identity, not text, decides";
  EXPECT_FALSE(Is(Error("test sentinel"), ErrTest));
  Error copy = ErrTest;
  EXPECT_TRUE(Is(copy, ErrTest));
  EXPECT_TRUE(Is(Error{}, Error{}));
  EXPECT_FALSE(Is(ErrTest, Error{}));
}

TEST(Error, AsFindsTypedPayloadAnywhereInChain) {
  Error typed = Error::Typed("code 7", Coded{7});
  // Three nodes deep: "b" wraps "a: code 7", which wraps the typed error. Only the innermost holds
  // the payload, so As() has to walk the whole chain.
  Error wrapped = Error::WrapWithMessage(Error::Wrap(typed, "a"), "b");
  const Coded* c = As<Coded>(wrapped);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_EQ(As<Coded>(ErrTest), nullptr);
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Error, ResultCarriesValueOrError) {
  // The return type is spelt out because the two returns, an int and a Fail() value, differ in
  // type.
  auto f = [](bool good) -> Result<int> {
    if (good) return 3;
    return Fail(ErrTest);
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_TRUE(Is(f(false).error(), ErrTest));
}

TEST(ErrorDeathTest, AssertFailEndsProcessWithMarker) {
  // The death test runs the statement in a child process and matches the pattern against its
  // stderr.
  EXPECT_DEATH(AssertFail("bad state"), "断言出错: bad state");
}

}  // namespace
}  // namespace orvane
