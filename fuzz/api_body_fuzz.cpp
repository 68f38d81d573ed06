// Bodies and queries of the control API, bound into the route inputs. The
// first byte picks the input kind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/pkg/api/inputs.h"

using namespace orvane;
using namespace orvane::api;

namespace {

// Splits at "&" and then at the first "=", so "a=1&b&a=x=y" gives a the values "1" and "x=y" in
// that order and b one empty value. A repeated name adds to its list instead of replacing it.
Query queryOf(std::string_view text) {
  // "k=v&k2=v2", without unescaping: the binder sees the pieces as given.
  Query q;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const size_t eq = pair.find('=');
    q[std::string(pair.substr(0, eq))].emplace_back(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    // Drops the "&" as well. A trailing one, as in "a=1&", leaves nothing to read and adds no
    // pair, while the gap in "a&&b" adds an empty name with an empty value.
    text.remove_prefix(amp + 1);
  }
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Remainders 0 to 11 bind JSON and 12 to 15 bind queries: byte 28 gives 12, the sync log query.
  // A further kind needs a larger divisor as well as a case.
  switch (data[0] % 16) {
    case 0: (void)BindJson<initInput>(text); break;
    case 1: (void)BindJson<createFolderInput>(text); break;
    case 2: (void)BindJson<speedLimitInput>(text); break;
    case 3: (void)BindJson<transferLimitInput>(text); break;
    case 4: (void)BindJson<networkProxyInput>(text); break;
    case 5: (void)BindJson<folderSettingInput>(text); break;
    case 6: (void)BindJson<fileTransferRequest>(text); break;
    case 7: (void)BindJson<taskIdInput>(text); break;
    case 8: (void)BindJson<transferListInput>(text); break;
    case 9: (void)BindJson<clearTaskInput>(text); break;
    case 10: (void)BindJson<changeFolderPathInput>(text); break;
    case 11: (void)BindJson<directionInput>(text); break;
    case 12: (void)BindQuery<syncLogQueryInput>(queryOf(text)); break;
    case 13: (void)BindQuery<folderLogQueryInput>(queryOf(text)); break;
    case 14: (void)BindQuery<folderListInput>(queryOf(text)); break;
    default: (void)BindQuery<queryBlacklistInput>(queryOf(text)); break;
  }
  return 0;
}
