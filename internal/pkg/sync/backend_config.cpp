#include "internal/pkg/sync/backend_config.h"

#include <cctype>

#include "libs/bytestool/readable.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

Error BackendConfig::AllowUpload(std::string_view name, int64_t size) const {
  // The extension is everything after the first dot (a.tar.gz has
  // "tar.gz"), but the last one is tested as well: otherwise "x.v2.exe"
  // would pass a blacklist holding "exe".
  if (size_t first = name.find('.'); first != std::string_view::npos) {
    const auto& refused = Upload.BlacklistOfFileFormat;
    std::string whole = lower(name.substr(first + 1));
    std::string last = lower(name.substr(name.rfind('.') + 1));
    if (refused.contains(whole) || refused.contains(last)) return Error(kUploadRefusedFormat);
  }
  if (Upload.MaxFileSize != 0 && size > Upload.MaxFileSize) {
    return Error(libs::Sprintf(kUploadRefusedSize, libs::ToReadable(Upload.MaxFileSize)));
  }
  return {};
}

}  // namespace orvane::sync
