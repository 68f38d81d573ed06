// Binding of the control API's inputs: numbers reach their field whole and
// in range or not at all, and directions and queues only as listed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "internal/pkg/api/inputs.h"

namespace orvane::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The bound record as JSON, or the binding error.
using Bound = Result<Json>;
// Turning the bound record back into JSON lets one table check fields of different types by name.
// Each instantiation has the same signature, so it fits the plain function pointer in the tables
// below.
template <typename T>
Bound bind(std::string_view body) {
  auto r = BindJson<T>(body);
  if (!r) return Fail(r.error());
  return Json(*r);
}

// Binds each body and compares a single field, then repeats the range checks for queries, which
// take another path through parseNumber.
TEST(Binding, NumbersAreTakenWholeAndInRangeOrRefused) {
  struct Case {
    Bound (*bind)(std::string_view);
    const char* body;
    const char* field;
    const char* want;  // the bound field as JSON; nullptr: refused
  };
  // The limits are tried from both sides. 4294967297 is 2^32 + 1 and would wrap to 1 in an int;
  // 2.9 would be cut to 2; -1 would become 18446744073709551615 as an unsigned number. 1e10 is
  // whole but too large for an int. syncLogQueryInput has no body check of its own, so the lowest
  // int64 value passes as its Limit.
  const Case kCases[] = {
      // int
      {bind<clearTaskInput>, R"({"Typ":4294967297})", "Typ", nullptr},
      {bind<clearTaskInput>, R"({"Typ":-2147483649})", "Typ", nullptr},
      {bind<clearTaskInput>, R"({"Typ":2.9})", "Typ", nullptr},
      {bind<clearTaskInput>, R"({"Typ":2.0})", "Typ", "2"},  // a whole number, whatever its spelling
      {bind<clearTaskInput>, R"({"Typ":1e10})", "Typ", nullptr},
      {bind<clearTaskInput>, R"({"Typ":true})", "Typ", nullptr},
      {bind<clearTaskInput>, R"({"Typ":"1"})", "Typ", nullptr},
      {bind<clearTaskInput>, R"({"Typ":2147483647})", "Typ", "2147483647"},
      {bind<clearTaskInput>, R"({"Typ":-2147483648})", "Typ", "-2147483648"},
      {bind<clearTaskInput>, R"({"Typ":null})", "Typ", "0"},
      // 64-bit unsigned
      {bind<speedLimitInput>, R"({"UploadLimit":-1})", "UploadLimit", nullptr},
      {bind<speedLimitInput>, R"({"UploadLimit":18446744073709551616})", "UploadLimit", nullptr},
      {bind<speedLimitInput>, R"({"UploadLimit":18446744073709551615})", "UploadLimit", "18446744073709551615"},
      {bind<taskIdInput>, R"({"Direction":"up","TaskId":1.5})", "TaskId", nullptr},
      {bind<taskIdInput>, R"({"Direction":"up","TaskId":false})", "TaskId", nullptr},
      {bind<taskIdInput>, R"({"Direction":"up","TaskId":7})", "TaskId", "7"},
      // 64-bit signed, also inside a nested record
      {bind<syncLogQueryInput>, R"({"Limit":9223372036854775808})", "Limit", nullptr},
      {bind<syncLogQueryInput>, R"({"Limit":-9223372036854775808})", "Limit", "-9223372036854775808"},
      {bind<folderSettingInput>, R"({"Setting":{"FilterBySize":2.5}})", "Setting", nullptr},
      {bind<folderSettingInput>, R"({"Setting":{"filterbysize":5,"Scheduler":"s"}})", "Setting",
       R"({"Scheduler":"s","FilterByNames":[],"FilterBySize":5})"},
      // a list of ints
      {bind<folderListInput>, R"({"SyncMode":[1,2.5]})", "SyncMode", nullptr},
      {bind<folderListInput>, R"({"SyncMode":[1,2]})", "SyncMode", "[1,2]"},
      // pool sizes: 0 or less means the processor count, with an upper bound
      {bind<transferLimitInput>, R"({"UploadConcurrentLimit":64,"DownloadConcurrentLimit":-1})",
       "UploadConcurrentLimit", "64"},
      {bind<transferLimitInput>, R"({"UploadConcurrentLimit":65})", "UploadConcurrentLimit", nullptr},
      {bind<transferLimitInput>, R"({"DownloadConcurrentLimit":2147483647})", "DownloadConcurrentLimit", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    Bound got = c.bind(c.body);
    // A null want covers refusals by decoding as well as by checkInput, which is what stops 65
    // transfers.
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // The comparison is on the dumped text, so 2.0 must come back as 2 and a null as the default
    // 0.
    EXPECT_EQ((*got)[c.field].dump(), c.want);
  }

  // The refusal names the field and its range, not the value.
  Bound big = bind<clearTaskInput>(R"({"Typ":4294967297})");
  ASSERT_FALSE(big);
  // This is the text of the number error, which decodeError passes on unchanged.
  EXPECT_EQ(big.error().Message(), "Typ: a whole number from -2147483648 to 2147483647 is required");

  // Queries: the same ranges.
  for (const char* limit : {"2.5", "9223372036854775808", "1e3", "true"}) {
    // Integer parsing stops at the point in 2.5 and at the e in 1e3, finds no digit in true, and
    // reports 9223372036854775808 as out of range, being one above the int64 maximum.
    EXPECT_FALSE(BindQuery<syncLogQueryInput>({{"Limit", {limit}}})) << limit;
  }
  // An unsigned target takes no minus sign, so -1 is refused instead of wrapping to the largest
  // value, which the next line shows is valid when written out.
  EXPECT_FALSE(BindQuery<folderIdInput>({{"FolderId", {"-1"}}}));
  EXPECT_EQ(BindQuery<folderIdInput>({{"FolderId", {"18446744073709551615"}}})->FolderId, UINT64_MAX);
}

TEST(Binding, DirectionsAndQueuesAreTakenExactlyAsListed) {
  struct Case {
    Bound (*bind)(std::string_view);
    const char* body;
    bool ok;
  };
  // Keys match in either case, values do not: direction with down binds, Direction with UP does
  // not. An empty text and a missing key both leave the field empty, which matches no listed word.
  // The queue cases pair a bad queue with a good direction and the reverse, so each rule is tested
  // alone.
  const Case kCases[] = {
      {bind<directionInput>, R"({"Direction":"up"})", true},
      {bind<directionInput>, R"({"direction":"down"})", true},
      {bind<directionInput>, R"({"Direction":"UP"})", false},
      {bind<directionInput>, R"({"Direction":"Down"})", false},
      {bind<directionInput>, R"({"Direction":"up "})", false},
      {bind<directionInput>, R"({"Direction":"sideways"})", false},
      {bind<directionInput>, R"({"Direction":""})", false},
      {bind<directionInput>, R"({})", false},
      {bind<taskIdInput>, R"({"Direction":"down","TaskId":3})", true},
      {bind<taskIdInput>, R"({"Direction":"UP","TaskId":3})", false},
      {bind<taskIdInput>, R"({"TaskId":3})", false},
      {bind<transferListInput>, R"({"Direction":"up","Queue":"pending"})", true},
      {bind<transferListInput>, R"({"Direction":"down","Queue":"running"})", true},
      {bind<transferListInput>, R"({"Direction":"up","Queue":"unfinished"})", true},
      {bind<transferListInput>, R"({"Direction":"up","Queue":"success"})", true},
      {bind<transferListInput>, R"({"Direction":"up","Queue":"bogus"})", false},
      {bind<transferListInput>, R"({"Direction":"up","Queue":"Pending"})", false},
      {bind<transferListInput>, R"({"Direction":"up"})", false},
      {bind<transferListInput>, R"({"Direction":"UP","Queue":"pending"})", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.bind(c.body).has_value(), c.ok) << c.body;
  }
  Bound bad = bind<directionInput>(R"({"Direction":"UP"})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), HasSubstr(R"(Direction must be one of "up", "down")"));
}

}  // namespace
}  // namespace orvane::api
