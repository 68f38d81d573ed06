#include "libs/core/json.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "testing/same_decode.h"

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


// A field type with a reader of its own: a number, or a number in quotes.
struct Loose {
  int64_t V = 0;
};
void from_json(const Json& j, Loose& l) {
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    size_t used = 0;
    l.V = std::stoll(s, &used);
    if (used != s.size()) throw std::runtime_error("not a number: Loose");
    return;
  }
  l.V = j.get<int64_t>();
}
void to_json(Json& j, const Loose& l) { j = l.V; }

struct Inner {
  int32_t N = 7;  // not zero, so that a field left alone shows
  std::string S;
};
ORVANE_JSON(Inner, N, S)

struct Outer {
  int64_t Id = 0;
  uint8_t Small = 0;
  std::string Name;
  bool Flag = false;
  Inner One;
  std::vector<Inner> Many;
  std::vector<int64_t> Nums;
  std::vector<std::string> Words;
  Loose Free;
  std::vector<bool> Bits;
  std::map<std::string, int32_t> Map;
};
ORVANE_JSON(Outer, Id, Small, Name, Flag, One, Many, Nums, Words, Free, Bits, Map)

// Two fields whose keys differ only in case.
struct Clash {
  int32_t Ab = 0;
  int32_t AB = 0;
};
ORVANE_JSON(Clash, Ab, AB)

// Reading straight from the text gives what the tree gives, for every input:
// what it takes itself, and what it leaves to the tree (repeated keys,
// fractions, numbers out of range, wrong types, invalid UTF-8, bad text).
TEST(JsonStraightRead, SameRecordsAndErrorsAsTheTree) {
  using testsupport::Road;
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const struct {
    std::string text;
    Road road;
  } cases[] = {
      // Taken straight.
      {R"({"Id":1,"Small":255,"Name":"n","Flag":true,"One":{"N":2,"S":"x"},"Many":[{"N":3},{}],"Nums":[1,-2],)"
       R"("Words":["a",""],"Free":"12","Bits":[true,false],"Map":{"k":1,"K":2}})",
       Road::Straight},
      {R"({"id":5,"NAME":"q","one":{"s":"y"},"fReE":12})", Road::Straight},
      {R"({"Id":null,"One":null,"Many":null,"Name":null,"Free":null,"Flag":false})", Road::Straight},
      {R"({"x":{"a":[1,2.5,-3e2,1E+2,0.5e-3,true,null,"s\"é",{},[]]},"Id":3,"y":[],"z":{"":0}})", Road::Straight},
      {R"({"x":123456789012345678901234567890,"y":-9223372036854775809})", Road::Straight},
      {R"({"Name":"a\\b\"\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00\u0000z"})", Road::Straight},
      {R"({"N\u0061me":"k","\u0049d":4})", Road::Straight},
      {"{\"Name\":\"h\xC3\xA9llo \xF0\x9F\x98\x80 \x7F\"}", Road::Straight},
      {R"({"Id":-9223372036854775808,"Nums":[9223372036854775807,-0,0]})", Road::Straight},
      {" \n\t{ \"Id\" : 1 ,\r\n \"Nums\" : [ 1 , 2 ] , \"One\" : { } } \n", Road::Straight},
      {"{}", Road::Straight},
      {R"({"Many":[],"Nums":[],"Words":[]})", Road::Straight},
      // Repeated keys: the exact spelling wins, else the first spelling met,
      // and a repeated spelling's last value.
      {R"({"Id":1,"Id":2})", Road::Tree},
      {R"({"id":1,"Id":2})", Road::Tree},
      {R"({"Id":2,"id":1})", Road::Tree},
      {R"({"ID":1,"id":2,"ID":3})", Road::Tree},
      {R"({"Id":1,"Id":null})", Road::Tree},
      {R"({"One":{"N":1},"one":{"S":"s"}})", Road::Tree},
      // Numbers the tree takes or refuses by its own rules.
      {R"({"Id":2.0,"Nums":[1e3,-4.0]})", Road::Tree},
      {R"({"Id":1.5})", Road::Tree},
      {R"({"Small":256})", Road::Tree},
      {R"({"Small":-1})", Road::Tree},
      {R"({"Id":9223372036854775808})", Road::Tree},
      {R"({"Id":-9223372036854775809})", Road::Tree},
      {R"({"x":1e400})", Road::Tree},
      {R"({"x":1e-400})", Road::Tree},
      {"{\"x\":1" + std::string(400, '0') + "}", Road::Tree},
      // Wrong types.
      {R"({"Name":5})", Road::Tree},
      {R"({"Flag":1})", Road::Tree},
      {R"({"Id":"5"})", Road::Tree},
      {R"({"Id":true})", Road::Tree},
      {R"({"One":[]})", Road::Tree},
      {R"({"Many":{}})", Road::Tree},
      {R"({"Many":[null]})", Road::Tree},
      {R"({"Nums":[1,null]})", Road::Tree},
      {R"({"Words":[1]})", Road::Tree},
      {R"({"Free":"x"})", Road::Tree},
      {R"({"Map":[]})", Road::Tree},
      {"[1]", Road::Tree},
      {"null", Road::Tree},
      {"\"text\"", Road::Tree},
      // Invalid UTF-8 (cleaned first by the tree), in a value, a key, an
      // unknown value and outside any string.
      {"{\"Name\":\"a\xFF" "b\"}", Road::Tree},
      {"{\"Name\":\"\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82\"}", Road::Tree},
      {"{\"Na\xFFme\":\"v\",\"Id\":1}", Road::Tree},
      {"{\"x\":[\"\xFE\"],\"Id\":1}", Road::Tree},
      {"{\"Id\":1\xFF}", Road::Tree},
      {"\xEF\xBB\xBF{\"Id\":1}", Road::Tree},
      // Text that is not JSON.
      {"", Road::Tree},
      {"{", Road::Tree},
      {R"({"Id":1,})", Road::Tree},
      {R"({"Nums":[1,]})", Road::Tree},
      {R"({"Id":01})", Road::Tree},
      {R"({"Id":-})", Road::Tree},
      {R"({"Id":1.})", Road::Tree},
      {R"({"Id":.5})", Road::Tree},
      {R"({"Id":+1})", Road::Tree},
      {R"({"Id":1} x)", Road::Tree},
      {R"({"Id":1}{})", Road::Tree},
      {R"({"Flag":tru})", Road::Tree},
      {R"({"x":nul})", Road::Tree},
      {R"({"Id" 1})", Road::Tree},
      {R"({Id:1})", Road::Tree},
      {R"({"Name":"\uD800"})", Road::Tree},
      {R"({"Name":"\uDC00"})", Road::Tree},
      {R"({"Name":"\uD800\u0041"})", Road::Tree},
      {R"({"Name":"\u12G4"})", Road::Tree},
      {R"({"Name":"\x"})", Road::Tree},
      {"{\"Name\":\"a\x01\"}", Road::Tree},
      {std::string("{\"Name\":\"a\0\"}", 13), Road::Tree},
      {R"({"Name":"open)", Road::Tree},
      {"{\"x\":" + deep + ",\"Id\":2}", Road::Tree},
  };
  for (const auto& c : cases) testsupport::ExpectSameAsTree<Outer>(c.text, c.road);
  testsupport::ExpectSameAsTree<Clash>(R"({"Ab":1,"AB":2})", Road::Tree);
  testsupport::ExpectSameAsTree<Clash>(R"({"ab":1})", Road::Tree);
}

}  // namespace
}  // namespace orvane
