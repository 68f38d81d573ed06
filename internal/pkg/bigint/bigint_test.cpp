/*
 * Checks reading a 64-bit id from bare and quoted text, first directly through UnmarshalJSON and
 * then as fields of a decoded record. The table covers both ends of the int64_t range, one value
 * past the top, and malformed text.
 */
#include "internal/pkg/bigint/bigint.h"

#include <gtest/gtest.h>

namespace orvane::bigint {
namespace {

struct Holder {
  BigInt Id;
  BigInt Other;
};
ORVANE_JSON(Holder, Id, Other)

TEST(BigInt, UnmarshalTable) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"123", true, 123},
      {"\"123\"", true, 123},
      {"-9223372036854775808", true, INT64_MIN},
      {"\"9223372036854775807\"", true, INT64_MAX},
      {"+5", true, 5},
      {"\"12a\"", false, 0},
      {"\"\"", false, 0},
      {"null", false, 0},
      {"1.5", false, 0},
      {"9223372036854775808", false, 0},
      {"\" 1\"", false, 0},
      {"-", false, 0},
      {"\"", false, 0},
  };
  for (const auto& c : cases) {
    // A starting value that no case expects, so a failed read that overwrote it with 0 would show.
    BigInt b = NewBigInt(77);
    Error e = b.UnmarshalJSON(c.in);
    EXPECT_EQ(!e, c.ok) << c.in;
    EXPECT_EQ(b.Int64(), c.ok ? c.want : 77) << c.in << ": a failed read leaves the value";
  }
}

TEST(BigInt, RecordRoundTripWritesBareNumber) {
  // The lower-case "id" still fills Id. The other number is 2^53 + 1, which a detour through
  // double would round.
  auto h = DecodeJson<Holder>(R"({"id":"123","Other":9007199254740993})");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->Id.Int64(), 123);
  EXPECT_EQ(h->Other.Int64(), 9007199254740993);
  EXPECT_EQ(ToJsonText(*h), R"({"Id":123,"Other":9007199254740993})");
  auto absent = DecodeJson<Holder>(R"({"Id":null})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->Id.String(), "0");
  EXPECT_FALSE(DecodeJson<Holder>(R"({"Id":"12a"})"));
  EXPECT_FALSE(DecodeJson<Holder>(R"({"Id":true})"));
}

}  // namespace
}  // namespace orvane::bigint
