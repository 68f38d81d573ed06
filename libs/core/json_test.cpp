#include "libs/core/json.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

struct Rec {
  int64_t Big = 0;
  std::string Name;
  bool Flag = false;
  uint64_t Unsigned = 0;
};
ORVANE_JSON(Rec, Big, Name, Flag, Unsigned)

TEST(Json, FieldsInDeclaredOrderAndExactInt64) {
  Rec r{(int64_t{1} << 53) + 1, "x", true, UINT64_MAX};
  std::string text = ToJsonText(r);
  EXPECT_EQ(text, R"({"Big":9007199254740993,"Name":"x","Flag":true,"Unsigned":18446744073709551615})");
  auto back = DecodeJson<Rec>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Big, r.Big);
  EXPECT_EQ(back->Unsigned, UINT64_MAX);
}

TEST(Json, DecodeIgnoresCaseAndUnknownKeysAndNulls) {
  auto r = DecodeJson<Rec>(R"({"big":-5,"NAME":"n","extra":[1,2],"Flag":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Big, -5);
  EXPECT_EQ(r->Name, "n");
  EXPECT_FALSE(r->Flag);
}

TEST(Json, ErrorsAreValues) {
  EXPECT_FALSE(DecodeJson<Rec>(R"({"Big":"nope"})"));
  EXPECT_FALSE(DecodeJson<Rec>("[1]"));
  EXPECT_FALSE(DecodeJson<Rec>("{"));
}

// A fractional number no integer field can hold is an error of the record,
// never a conversion (which would be undefined).
TEST(Json, NumbersAnIntegerCannotHoldAreRefused) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"Big":1e40})", false},          {R"({"Big":-1e40})", false},
      {R"({"Big":9.3e18})", false},        {R"({"Unsigned":-1.5})", false},
      {R"({"Unsigned":1.9e19})", false},   {R"({"Big":2.0})", true},
      {R"({"Big":-9.2e18})", false},       {R"({"Unsigned":1.8e19})", false},
      {R"({"Big":9007199254740992.0})", true}, {R"({"Big":-9223372036854775809})", false},
      {R"({"Big":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<bool>(DecodeJson<Rec>(c.text)), c.ok);
  }
}

TEST(Json, InvalidUtf8IsReplaced) {
  Json j = {{"s", std::string("a\xff" "b")}};
  EXPECT_EQ(EncodeJson(j), "{\"s\":\"a\xEF\xBF\xBD" "b\"}");
  auto r = DecodeJson<Rec>(std::string("{\"Name\":\"\xC0\xAF\"}"));  // overlong "/"
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(jsonx::SanitizeUtf8("héllo ⭡ 😀"), "héllo ⭡ 😀");
  EXPECT_EQ(jsonx::SanitizeUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace orvane
