/*
 * Checks the query, URL and redaction helpers against literal expected texts. The escape table
 * runs each case in both directions, the record test goes through the ORVANE_QUERY macro and the
 * builder, and the last test feeds the redaction helpers names that must be masked next to similar
 * ones that must stay.
 */
#include "sdk/query.h"

#include <gtest/gtest.h>

#include "sdk/redact.h"

namespace orvane::sdk {
namespace {

struct ListInput {
  int64_t FileId = 0;
  bool Recursive = false;
  std::string Name;
  double Ratio = 0;
  std::vector<int> Ids;
};
// The macro's field order is the order of the encoded pairs, which the expected text below depends
// on.
ORVANE_QUERY(ListInput, FileId, Recursive, Name, Ratio, Ids)

TEST(Query, EscapeTable) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"azAZ09-_.~", "azAZ09-_.~"},
           {"a b", "a+b"},
           {"a+b", "a%2Bb"},
           {"/?&=#%", "%2F%3F%26%3D%23%25"},
           {"中", "%E4%B8%AD"},
           {"ab==", "ab%3D%3D"},
           {std::string("\x00\x7f", 2), "%00%7F"},
           {"!*'()", "%21%2A%27%28%29"},
       }) {
    // The input with a zero byte is built with an explicit length, because a plain literal would
    // end at that byte.
    EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
    EXPECT_EQ(QueryUnescape(c.want).value(), c.in);
  }
  EXPECT_FALSE(QueryUnescape("%zz"));
  EXPECT_FALSE(QueryUnescape("abc%4"));
}

TEST(Query, RecordsPrintPlainValues) {
  // The list prints as "[1 2]" before escaping, hence "%5B1+2%5D".
  ListInput in{7, true, "a b&c", 0.1, {1, 2}};
  EXPECT_EQ(ToQuery(in).Encode(), "FileId=7&Recursive=true&Name=a+b%26c&Ratio=0.1&Ids=%5B1+2%5D");

  QueryParams q;
  // Page is dropped as a zero value and Body by its name, which leaves two pairs.
  q.AddOmitEmpty("Page", int64_t{0}).AddOmitEmpty("Size", int64_t{5}).Add("Source", 9).Add("Body", "never");
  EXPECT_EQ(q.Encode(), "Size=5&Source=9");
}

TEST(Query, ParseUrl) {
  auto u = ParseUrl("https://h.example:8443/api/a%20b/c?x=1&y=%2F#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Host, "h.example:8443");
  EXPECT_EQ(u->Path, "/api/a b/c");
  EXPECT_EQ(u->RawQuery, "x=1&y=%2F");
  EXPECT_EQ(u->String(), "https://h.example:8443/api/a%20b/c?x=1&y=%2F");
  // The written path holds a blank, so String falls back to escaping the decoded path.
  EXPECT_EQ(ParseUrl("http://h/a b")->String(), "http://h/a%20b");
  EXPECT_FALSE(ParseUrl("http://h/%zz"));
  EXPECT_FALSE(ParseUrl("http://h/\n"));
  EXPECT_FALSE(ParseUrl("http://bad host/"));
}

TEST(Redact, SecretsNeverSurvive) {
  EXPECT_EQ(RedactUrl("http://h/d?FileId=1&Policy=abc&Signature=f00&VersionId=2"),
            "http://h/d?FileId=1&Policy=***&Signature=***&VersionId=2");
  EXPECT_EQ(RedactHeader("Authorization", "AK:sig"), "***");
  EXPECT_EQ(RedactHeader("S-Cid", "uuid"), "uuid");
  EXPECT_EQ(BodyExcerpt(R"({"Username":"u","Password":"pw","Content":{"SecretKey":"s","AccessKey":"a","ObjectKey":"o"}})"),
            R"({"Username":"u","Password":"***","Content":{"SecretKey":"***","AccessKey":"***","ObjectKey":"o"}})");
  EXPECT_EQ(BodyExcerpt("user=u&password=pw"), "user=u&password=***");
  std::string big(2000, 'x');
  std::string cut = BodyExcerpt(big);
  // 512 bytes of text plus the 15 bytes of "...(2000 bytes)" make 527.
  EXPECT_LT(cut.size(), 600u);
  EXPECT_TRUE(cut.ends_with("...(2000 bytes)"));
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace orvane::sdk
