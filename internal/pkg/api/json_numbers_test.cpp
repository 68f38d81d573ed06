// Every reader of JSON integers, wherever the JSON comes from (a stored
// record, a service reply, a folder's extra data, the second service, the
// control API), takes and refuses the same numbers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/pkg/api/inputs.h"
#include "internal/pkg/bigint/bigint.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/sync/backend/file_exchange.h"
#include "internal/pkg/tarvo/tarvoapi/records.h"
#include "libs/core/json.h"
#include "sdk/api/v3/bundle_upload.h"
#include "sdk/api/v3/records.h"
#include "sdk/values.h"

namespace orvane {
namespace {

// Reads `number` into a 64-bit field through one reader; nullopt: refused.
using Reader = std::function<std::optional<int64_t>(const std::string& number)>;

// Makes a Reader on top of DecodeJson<T>. The number is placed between before and after, so that
// it lands in one field of T, and get takes that field out again. With both texts empty, as for
// the two id types, the number is the whole document.
template <typename T, typename Get>
Reader decoded(std::string before, std::string after, Get get) {
  // Captured by copy, because the Reader is called after this function has returned.
  return [=](const std::string& number) -> std::optional<int64_t> {
    auto r = DecodeJson<T>(before + number + after);
    if (!r) return std::nullopt;
    return get(*r);
  };
}

// Does the same through api::BindJson, the call the routes make on a request body, so the control
// API is held to the same table of numbers as the plain decoder.
template <typename T, typename Get>
Reader bound(std::string before, std::string after, Get get) {
  return [=](const std::string& number) -> std::optional<int64_t> {
    auto r = api::BindJson<T>(before + number + after);
    if (!r) return std::nullopt;
    return get(*r);
  };
}

TEST(JsonNumbers, EveryReaderTakesTheSameWholeNumbers) {
  const std::pair<const char*, Reader> readers[] = {
      {"stored setting", decoded<structs::SyncSetting>(R"({"FilterBySize":)", "}",
                                                       [](const auto& s) { return s.FilterBySize; })},
      {"service file record", decoded<sdk::v3::FileInfo>(R"({"FileSize":)", "}",
                                                         [](const auto& f) { return f.FileSize; })},
      {"bundle tree", decoded<sdk::v3::BundleUploadItem>(R"({"FileSize":)", "}",
                                                          [](const auto& b) { return b.FileSize; })},
      {"quoted-number id", decoded<sdk::Int>("", "", [](const auto& i) { return i.Int64(); })},
      {"big id", decoded<bigint::BigInt>("", "", [](const auto& b) { return b.Int64(); })},
      {"extra data counterpart", decoded<sync::fileExchangeInput>(
                                     R"({"rivalId":[{"userId":)", "}]}",
                                     [](const auto& in) { return in.RivalId.at(0).UserId; })},
      {"second service record", decoded<tarvo::tarvoapi::FolderInfoInput>(
                                    R"({"fileId":)", "}", [](const auto& f) { return f.fileId; })},
      {"control API body", bound<api::createFolderInput>(R"({"LocalRootPath":"/x","ExcludePaths":[],"FilterBySize":)",
                                                         "}", [](const auto& in) { return in.FilterBySize; })},
      {"control API nested", bound<api::folderSettingInput>(R"({"Setting":{"FilterBySize":)", "}}",
                                                            [](const auto& in) { return in.Setting.FilterBySize; })},
  };
  // The ends of the int64 range are listed with their neighbours one step outside.
  // 18446744073709551615 is 2^64-1, which would turn into -1 if it were read as unsigned and cast.
  // A number written with a point or an exponent must be whole and within 2^53: 1e3 gives 1000,
  // while -9.2e18 is refused although int64 reaches about -9.22e18.
  const std::pair<const char*, std::optional<int64_t>> numbers[] = {
      {"7", 7},
      {"-7", -7},
      {"2.0", 2},
      {"1e3", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9007199254740992.0", 9007199254740992},  // 2^53: written as a float, still exact
      {"-9.2e18", std::nullopt},                 // beyond 2^53 a float may already be rounded
      {"1.5", std::nullopt},
      {"-0.5", std::nullopt},
      {"1e40", std::nullopt},
      {"-1e40", std::nullopt},
      {"9.3e18", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  // Nine readers times eighteen numbers. EXPECT lets the loop go on after a mismatch, and the
  // trace names the reader and the number it happened with.
  for (const auto& [name, read] : readers) {
    for (const auto& [number, want] : numbers) {
      SCOPED_TRACE(std::string(name) + " <- " + number);
      EXPECT_EQ(read(number), want);
    }
  }
}

// Narrower and unsigned fields follow the same rule within their own range.
TEST(JsonNumbers, NarrowAndUnsignedFieldsRefuseWhatTheyCannotHold) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The limits are 2^31-1 and -2^31. 2.147483648e9 is exactly 2^31, whole and far below 2^53, so
  // only the check of the field's own range can refuse it.
  const Case int32Cases[] = {{"2147483647", true},   {"-2147483648", true}, {"2147483648", false},
                             {"2.147483648e9", false}, {"3e9", false},      {"-1e10", false}};
  for (const Case& c : int32Cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<bool>(DecodeJson<sdk::v3::BundleUploadItem>(std::string(R"({"FileType":)") + c.text + "}")),
              c.ok);
  }
  // 18446744073709551615 is 2^64-1 and passes when written as an integer. 1.8e19 would fit below
  // it but is a float beyond 2^53, and 1.9e19 does not fit at all. -0.0 equals zero, so its sign
  // does not make it negative.
  const Case uint64Cases[] = {{"18446744073709551615", true}, {"1.8e19", false}, {"1.9e19", false},
                              {"-1", false},                  {"-0.0", true}};
  for (const Case& c : uint64Cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<bool>(api::BindJson<api::speedLimitInput>(std::string(R"({"UploadLimit":)") + c.text + "}")),
              c.ok);
  }
}

}  // namespace
}  // namespace orvane
