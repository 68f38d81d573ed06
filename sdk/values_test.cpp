/*
 * Checks that loose numbers and lists decode alike in bare and quoted form, that failed reads
 * leave values untouched, and that session texts follow the fields set. An Error is true on
 * failure, so EXPECT_TRUE around UnmarshalJSON expects a refusal, whereas a DecodeJson result is
 * true on success.
 */
#include "sdk/values.h"

#include <gtest/gtest.h>

#include "sdk/session.h"

namespace orvane::sdk {
namespace {

struct Rec {
  Int Size;
  StringArray Tags;
};
ORVANE_JSON(Rec, Size, Tags)

TEST(Values, IntReadsBareAndQuotedNumbers) {
  for (const char* text : {R"({"Size":123})", R"({"Size":"123"})"}) {
    auto r = DecodeJson<Rec>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->Size.Int64(), 123);
    EXPECT_EQ(ToJsonText(r->Size), "123");
  }
  EXPECT_FALSE(DecodeJson<Rec>(R"({"Size":"12a"})"));  // fails the whole record
  Int v(7);
  EXPECT_TRUE(v.UnmarshalJSON("\"x\""));
  EXPECT_EQ(v.Int64(), 7);  // left as it was
  EXPECT_EQ(Int().String(), "0");
  // The magnitude is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would change the last digit.
  EXPECT_EQ(Int(-9007199254740993).String(), "-9007199254740993");
}

TEST(Values, StringArrayReadsListOrQuotedList) {
  for (const char* text : {R"({"Tags":["a","b"]})", R"({"Tags":"[\"a\",\"b\"]"})"}) {
    auto r = DecodeJson<Rec>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->Tags.Value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->Tags.String(), R"(["a","b"])");
  }
  StringArray never;
  EXPECT_EQ(never.String(), "null");
  EXPECT_EQ(String(nullptr), "[]");
  // The inner text parses as a list, but its element is a number, so the read fails.
  EXPECT_TRUE(never.UnmarshalJSON("\"[1]\""));
  EXPECT_FALSE(never.UnmarshalJSON("null"));
  EXPECT_FALSE(never.IsSet());
  EXPECT_EQ(ToJsonText(never), "null");
}

TEST(Values, SessionTexts) {
  Session s;
  s.DeviceInfo = {"3", "PC1"};
  EXPECT_EQ(s.GetAppVersion(), "6.0.0:3-PC1");
  EXPECT_EQ(s.GetAcceptLanguage(), "zh-CN");
  s.AppVersion = "7.1.2";
  s.Language = "en-US";
  EXPECT_EQ(s.GetAppVersion(), "7.1.2:3-PC1");
  EXPECT_EQ(s.GetAcceptLanguage(), "en-US");
  // One blank field is enough here, though the other two are filled.
  EXPECT_TRUE((ClientIdentity{"u", "", "s"}.IsEmpty()));
  EXPECT_FALSE((ClientIdentity{"u", "i", "s"}.IsEmpty()));
}

}  // namespace
}  // namespace orvane::sdk
