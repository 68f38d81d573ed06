// The executor's pure parts: endpoint normalisation, login equality and
// binding errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/api/executor.h"
#include "internal/pkg/api/inputs.h"

namespace orvane::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks plain functions on values alone, with no executor or service running. URL text goes
// through scrutinizeEndpoint, pairs of initInput through Equal, and JSON text through BindJson,
// which yields either a filled initInput or an error whose wording is checked too. Results are
// tested for success before they are dereferenced.
TEST(ScrutinizeEndpoint, Normalises) {
  struct Case {
    const char* in;
    const char* want;
  };
  // An empty want marks input that must be refused. In the fourth row repeated slashes collapse
  // and the trailing ones go, so //a//b/// becomes /a/b; the fifth loses its query and fragment.
  const Case kCases[] = {
      {"example.com", "https://example.com"},
      {"example.com:8080/api/  ", "https://example.com:8080/api"},
      {"  example.com", ""},  // the scheme goes in front first, so the blanks stay inside
      {"https://example.com//a//b///", "https://example.com/a/b"},
      {"https://example.com/a?x=1#frag", "https://example.com/a"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const Case& c : kCases) {
    auto got = scrutinizeEndpoint(c.in);
    if (std::string_view(c.want).empty()) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto bad = scrutinizeEndpoint("http://exa mple.com");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "服务地址格式错误: http://exa mple.com");
}

TEST(InitInput, EqualComparesTheLoginButNotThePassword) {
  initInput a;
  a.Endpoint = "http://e";
  a.ClientUUID = "c";
  a.Username = "alice";
  a.Password = "1";
  a.AccessKey = "ak";
  a.SecretKey = "sk";
  initInput b = a;
  b.Password = "2";
  b.Lang = "en-US";
  EXPECT_TRUE(a.Equal(b));
  // Each round changes one field of a fresh copy, so a field that Equal forgot would show up by
  // itself.
  for (auto field : {&initInput::Endpoint, &initInput::ClientUUID, &initInput::Username, &initInput::AccessKey,
                     &initInput::SecretKey}) {
    initInput c = a;
    c.*field += "x";
    EXPECT_FALSE(a.Equal(c));
  }
}

TEST(Binding, ErrorsNameThePlaceNotTheInput) {
  const std::string kSecret = "hunter2-secret";
  // In order: a stray x after the value, a list where text belongs, a missing closing brace, and a
  // list as a header value.
  const std::string kBodies[] = {
      R"({"Endpoint":"e","Password":")" + kSecret + R"(" x})",
      R"({"Endpoint":"e","Password":[")" + kSecret + R"("]})",
      R"({"Endpoint":"e","Password":")" + kSecret + R"(")",
      R"({"Endpoint":"e","HttpHeader":{"Authorization":[")" + kSecret + R"("]}})",
  };
  for (const std::string& body : kBodies) {
    auto r = BindJson<initInput>(body);
    ASSERT_FALSE(r) << body;
    EXPECT_THAT(r.error().Message(), Not(HasSubstr(kSecret)));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("Password")));
  }
  auto r = BindJson<initInput>(R"({"Endpoint": x})");
  ASSERT_FALSE(r);
  // Bytes count from 1: the brace is 1, the quoted key 2 to 11, the colon 12, the blank 13 and x
  // 14.
  EXPECT_EQ(r.error().Message(), "invalid JSON at byte 14");
}

TEST(Binding, OverrideKeepsAbsentApartFromFalse) {
  // Left without its closing brace so that each case can append its own ending.
  const std::string base = R"({"Endpoint":"e","ClientUUID":"c","Lang":"l","AppVersion":"1","ProjectName":"p")";
  auto absent = BindJson<initInput>(base + "}");
  auto no = BindJson<initInput>(base + R"(,"FileCreateConfig":{"Override":false}})");
  // The keys start in lower case here, so this also checks that binding accepts them in that form.
  auto yes = BindJson<initInput>(base + R"(,"fileCreateConfig":{"override":true}})");
  ASSERT_TRUE(absent && no && yes);
  EXPECT_FALSE(absent->FileCreateConfig.Override.value.has_value());
  EXPECT_EQ(no->FileCreateConfig.Override.value, std::optional<bool>(false));
  EXPECT_EQ(yes->FileCreateConfig.Override.value, std::optional<bool>(true));
}

}  // namespace
}  // namespace orvane::api
