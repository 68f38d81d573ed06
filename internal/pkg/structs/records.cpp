/*
 * Gives the record types their parsing, comparison, ordering and JSON forms. Hashes read from JSON
 * go through ParseHash, and item order comes from PathLess.
 */
#include "internal/pkg/structs/records.h"

#include <algorithm>

namespace orvane::structs {

namespace {
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}
}  // namespace

// Without a colon the length picks the method: 32 characters for MD5, 40 for SHA-1, else the error
// method with the text kept. With one, the part up to the next colon is the hash, so "m:ab:7"
// gives method "m" and hash "ab".
Hash ParseHash(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (text.size() == 32) return {HashMethodMd5, std::string(text)};
    if (text.size() == 40) return {HashMethodSha1, std::string(text)};
    return {HashMethodError, std::string(text)};
  }
  std::string_view rest = text.substr(colon + 1);
  return {HashMethod(std::string(text.substr(0, colon))), std::string(rest.substr(0, rest.find(':')))};
}

bool Hash::Equal(const Hash& other) const { return Lower(hash) == Lower(other.hash); }

void to_json(Json& j, const Hash& h) { j = h.hash; }
void from_json(const Json& j, Hash& h) { h = ParseHash(j.get<std::string>()); }

void OrvaneItemSlice::Sort() {
  // Stable, so items with equal final names keep their relative order.
  std::stable_sort(items.begin(), items.end(), [](const OrvaneItem& a, const OrvaneItem& b) {
    return PathLess{}(a.GetFinalName(), b.GetFinalName());
  });
}

Result<std::string> EncryptKeyPair::Key() const {
  // All 32 bytes are required although only the first 16 are returned, so Key and IV succeed or
  // fail together.
  if (PlainText.size() < 32) return Fail("encryption key pair " + KeyId + " is too short to hold a key and an IV");
  return PlainText.substr(0, 16);
}

Result<std::string> EncryptKeyPair::IV() const {
  if (PlainText.size() < 32) return Fail("encryption key pair " + KeyId + " is too short to hold a key and an IV");
  return PlainText.substr(16, 16);
}

bool SyncConfig::IsSame(const SyncConfig& other) const {
  if (FolderId == other.FolderId) return true;
  // RemotePath has its own String() that includes the id; going through path() compares the path
  // text alone.
  return LocalPath.String() == other.LocalPath.String() &&
         RemotePath.path().String() == other.RemotePath.path().String();
}

void to_json(Json& j, const DravikProjectWhileList& v) { j = Json{{"List", v.List}, {"Empty", v.ProjectHasNoWhiteList}}; }

void from_json(const Json& j, DravikProjectWhileList& v) {
  jsonx::Take(j, "List", v.List);
  jsonx::Take(j, "Empty", v.ProjectHasNoWhiteList);
}

void to_json(Json& j, const ExtraData& v) {
  j = Json::object();
  jsonx::Put(j, "PluginDLP", v.PluginDLP);
  // A default LocalTime leaves no key in the object.
  if (v.LocalTime != LocalTimes{}) jsonx::Put(j, "LocalTime", v.LocalTime);
}

void from_json(const Json& j, ExtraData& v) {
  jsonx::Take(j, "PluginDLP", v.PluginDLP);
  jsonx::Take(j, "LocalTime", v.LocalTime);
}

}  // namespace orvane::structs
