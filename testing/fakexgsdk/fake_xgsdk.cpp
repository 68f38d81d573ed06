// A stand-in for the DLP vendor's protection library, built as a shared
// object with the same entry points, so the binding is tested through the
// real loader.
//
// Protected form: a header of `headLen` bytes (magic, a tag of the key, a
// per-header nonce, the file level and the user data, zero padded), then
// the plaintext with every byte shifted by a key stream that depends on the
// key tag, the nonce and the byte's plaintext offset. Decryption subtracts
// the same stream, so mixing up the two directions or offsets shows.
//
// Tests steer it through the fakexg_* functions: result codes per entry
// point, names the resolver pretends not to know, the header length, the
// count of live headers and a record of every call with its arguments.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/pkg/plugins/interceptor/dlp/xgsdk_abi.h"

namespace {

// There is no terminating zero, so comparisons and copies must pass the count 8 rather than use
// string functions.
constexpr char kMagic[8] = {'X', 'G', 'F', 'A', 'K', 'E', '0', '1'};
// 8 + 8 + 8 + 4 + 4 = 32 bytes; user data starts at this offset in the header.
constexpr uint32_t kFixedPart = 32;  // magic, key tag, nonce, level, user data length

// The object behind the opaque `void* header` handles. A header made for decryption gets its key
// tag and nonce from the bytes given; its level and user data keep their defaults.
struct FakeHeader {
  uint64_t keyTag = 0;
  uint64_t nonce = 0;
  uint32_t level = 0;
  std::string userData;
  bool forDecrypt = false;
};

// `mu` guards the other members. It is not recursive, and Enter takes it, so an entry point must
// call Enter before it locks for itself.
struct State {
  std::mutex mu;
  std::map<std::string, int32_t> codes;
  std::set<std::string> hidden;
  std::string calls;  // records separated by \x1e, fields by \x1f
  uint32_t headLen = 600;
  // Not restored by fakexg_Reset, so headers created after a reset still get nonces different from
  // the earlier ones.
  uint64_t nextNonce = 0x5bd1e995u;
  std::set<FakeHeader*> liveHeaders;  // freed by XG_Deinit, as the library's shutdown does
  bool inited = false;
};

State& S() {
  static State s;
  return s;
}

// `s` must not be null; callers check the key first. The unsigned cast keeps bytes above 127 from
// sign-extending into the upper bits of the hash.
uint64_t Fnv(const char* s) {
  uint64_t h = 1469598103934665603ull;
  for (; *s != 0; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
  return h;
}

// Each step can be inverted, so different inputs give different results; consecutive values of
// `nextNonce` therefore never collide before the counter wraps.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// One mixed word covers eight offsets, and the low three bits pick the byte: offset 13 uses word
// 1, shifted right by 40. Since a byte depends on its own offset alone, data may be processed in
// pieces of any size and order.
unsigned char Stream(const FakeHeader& h, uint64_t offset) {
  return static_cast<unsigned char>(Mix(h.keyTag ^ h.nonce ^ (offset >> 3)) >> ((offset & 7) * 8));
}

std::string Str(const char* s) { return s == nullptr ? std::string("<null>") : std::string(s); }

// Records the call and returns the code injected for it (0 when none).
template <typename... A>
int32_t Enter(const char* name, const A&... args) {
  State& s = S();
  std::lock_guard lk(s.mu);
  // Recording comes before the code lookup, so a call told to fail is still in the record.
  // XG_SetAuthFile with 1 and 2 becomes its name, \x1f, 1, \x1f, 2, \x1e.
  s.calls += name;
  ((s.calls += '\x1f', s.calls += args), ...);
  s.calls += '\x1e';
  auto it = s.codes.find(name);
  return it == s.codes.end() ? 0 : it->second;
}

// Writes the lowest byte first whatever the host's byte order: 0x0102 gives 2, 1, then six zeros.
void PutU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  // Without the unsigned cast, a byte such as 0x80 would sign-extend where char is signed and set
  // the bits above it.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Shared by both directions and works in place. An injected code returns before the buffer is
// touched, so the caller's data stays as it was.
int32_t Transform(const char* name, void* header, uint32_t offLo, uint32_t offHi, char* buf, uint32_t cntLo,
                  uint32_t cntHi, int sign) {
  // Widening must come before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and
  // low 5 give 4294967301.
  uint64_t offset = (static_cast<uint64_t>(offHi) << 32) | offLo;
  if (int32_t c = Enter(name, std::to_string(offset), std::to_string(cntLo), std::to_string(cntHi))) return c;
  // A null buffer is accepted for a count of zero. The loop covers just the low half of the count,
  // so a nonzero high half is refused rather than cut short.
  if (header == nullptr || (buf == nullptr && cntLo != 0) || cntHi != 0) return 101;
  const auto& h = *static_cast<FakeHeader*>(header);
  for (uint32_t i = 0; i < cntLo; ++i) {
    // The sum is an int and the casts reduce it modulo 256: 250 + 10 is stored as 4, and 4 - 10
    // comes back as 250.
    buf[i] = static_cast<char>(static_cast<unsigned char>(buf[i]) + sign * Stream(h, offset + i));
  }
  return 0;
}

}  // namespace

using namespace orvane::dlp::abi;

extern "C" {

// ---- entry points ----

int32_t XG_CheckXgService() { return Enter("XG_CheckXgService"); }

int32_t XG_DisablePrintScreenKey(uint8_t* flag) { return Enter("XG_DisablePrintScreenKey"); }

int32_t XG_EnableGroup(const char* eid, const char* groupJson) {
  return Enter("XG_EnableGroup", Str(eid), Str(groupJson));
}

int32_t XG_SetResourceInfo(const char* eid, const char* json) { return Enter("XG_SetResourceInfo", Str(eid), Str(json)); }

int32_t XG_GetInstalledPackageInfo(const char* eid, char* info) {
  if (int32_t c = Enter("XG_GetInstalledPackageInfo", Str(eid))) return c;
  std::snprintf(info, 1024, "stand-in");
  return 0;
}

int32_t XG_GetEncryptedFileInfo(const char* eid, const char* path, char* info, char* extra) {
  return Enter("XG_GetEncryptedFileInfo", Str(eid), Str(path));
}

// No file is read or written, and `reserved` and `key` are left out of the record.
int32_t XG_DecryptFileEx(const char* eid, const char* src, const char* dst, int32_t reserved, const char* key) {
  return Enter("XG_DecryptFileEx", Str(eid), Str(src), Str(dst));
}

int32_t XG_EncryptFileEx(const char* eid, const char* src, int32_t reserved, const char* key, int32_t level,
                         const char* userData, int32_t userDataLen, const char* description, uint8_t* flag) {
  return Enter("XG_EncryptFileEx", Str(eid), Str(src));
}

int32_t XG_CreateFileHeaderForEncrypt(const char* eid, int32_t reserved, const char* key, const char* description,
                                      int32_t level, void** header) {
  if (int32_t c = Enter("XG_CreateFileHeaderForEncrypt", Str(eid), std::to_string(reserved), Str(key),
                        Str(description), std::to_string(level)))
    return c;
  // Refused before anything is allocated, so `*header` is left unwritten on this path.
  if (key == nullptr || key[0] == 0) return 91;
  if (header == nullptr) return 101;
  auto* h = new FakeHeader;
  h->keyTag = Fnv(key);
  h->level = static_cast<uint32_t>(level);
  State& s = S();
  std::lock_guard lk(s.mu);
  // Taken under the lock, so concurrent creations get distinct nonces and two headers with the
  // same key still have different streams.
  h->nonce = Mix(s.nextNonce++);
  // The caller gets the handle, but the set keeps track of it: XG_DeleteHeader frees it, or
  // XG_Deinit does if it is still live.
  s.liveHeaders.insert(h);
  *header = h;
  return 0;
}

int32_t XG_SetAuthFile(void* header, int32_t a, int32_t b) {
  if (int32_t c = Enter("XG_SetAuthFile", std::to_string(a), std::to_string(b))) return c;
  return header == nullptr ? 101 : 0;
}

int32_t XG_SetUserData(void* header, const char* data, int32_t len) {
  if (int32_t c = Enter("XG_SetUserData", Str(data), std::to_string(len))) return c;
  // A length of zero or less must be stopped here, because the casts to size_t below would turn a
  // negative one into a huge size.
  if (header == nullptr || data == nullptr || len <= 0) return 101;
  // The length counts the terminating zero byte.
  if (std::strlen(data) + 1 != static_cast<size_t>(len)) return 101;
  // Stored without the zero: "abc" comes with length 4 and keeps three characters. An empty text
  // with length 1 is valid.
  static_cast<FakeHeader*>(header)->userData.assign(data, static_cast<size_t>(len - 1));
  return 0;
}

int32_t XG_GetHead(void* header, char* buffer, uint32_t* length) {
  if (int32_t c = Enter("XG_GetHead", buffer == nullptr ? std::string("<null>") : std::string("buffer"),
                        length == nullptr ? std::string("<null>") : std::to_string(*length)))
    return c;
  if (header == nullptr || length == nullptr) return 101;
  uint32_t headLen;
  {
    std::lock_guard lk(S().mu);
    headLen = S().headLen;
  }
  // First half of a two-call protocol: a null buffer asks for the size, then a second call with a
  // buffer of at least that size gets the header.
  if (buffer == nullptr) {
    *length = headLen;
    return 0;
  }
  if (*length < headLen) return 24;
  const auto& h = *static_cast<FakeHeader*>(header);
  // Clears the full length first, so whatever follows the user data is zero padding rather than
  // old buffer contents.
  std::memset(buffer, 0, headLen);
  std::memcpy(buffer, kMagic, 8);
  PutU64(buffer + 8, h.keyTag);
  PutU64(buffer + 16, h.nonce);
  uint32_t room = headLen > kFixedPart ? headLen - kFixedPart : 0;
  // User data that does not fit is cut, and the stored length is the cut one. With 600 header
  // bytes there is room for 568.
  uint32_t udLen = std::min<uint32_t>(room, static_cast<uint32_t>(h.userData.size()));
  std::memcpy(buffer + 24, &h.level, 4);
  std::memcpy(buffer + 28, &udLen, 4);
  std::memcpy(buffer + kFixedPart, h.userData.data(), udLen);
  *length = headLen;
  return 0;
}

int32_t XG_CreateFileHeaderForDecrypt(const char* bytes, uint32_t* length, int32_t reserved, const char* key,
                                      void** header) {
  if (int32_t c = Enter("XG_CreateFileHeaderForDecrypt", bytes == nullptr ? std::string("<null>") : std::string("bytes"),
                        length == nullptr ? std::string("<null>") : std::to_string(*length),
                        std::to_string(reserved), Str(key), header == nullptr ? std::string("<null>") : std::string("out")))
    return c;
  if (length == nullptr) return 101;
  uint32_t headLen;
  {
    std::lock_guard lk(S().mu);
    headLen = S().headLen;
  }
  // The size question is answered before `key` and `header` are checked, so both may be null here.
  if (bytes == nullptr) {
    *length = headLen;
    return 0;
  }
  if (*length < headLen) return 24;
  if (header == nullptr || key == nullptr) return 101;
  *header = nullptr;
  // Success with a null handle, so a caller must test the handle as well as the code to recognise
  // plain data.
  if (std::memcmp(bytes, kMagic, 8) != 0) return 0;  // no header of ours: nothing to hand out
  // The tag shows a wrong key before any data is decrypted.
  if (GetU64(bytes + 8) != Fnv(key)) return 102;
  auto* h = new FakeHeader;
  h->keyTag = GetU64(bytes + 8);
  h->nonce = GetU64(bytes + 16);
  h->forDecrypt = true;
  {
    std::lock_guard lk(S().mu);
    S().liveHeaders.insert(h);
  }
  *header = h;
  return 0;
}

int32_t XG_EncryptBuffer(void* header, uint32_t offLo, uint32_t offHi, char* buf, uint32_t cntLo, uint32_t cntHi) {
  return Transform("XG_EncryptBuffer", header, offLo, offHi, buf, cntLo, cntHi, +1);
}

int32_t XG_DecryptBuffer(void* header, uint32_t offLo, uint32_t offHi, char* buf, uint32_t cntLo, uint32_t cntHi) {
  return Transform("XG_DecryptBuffer", header, offLo, offHi, buf, cntLo, cntHi, -1);
}

void XG_DeleteHeader(void* header) {
  Enter("XG_DeleteHeader");
  if (header == nullptr) return;
  std::lock_guard lk(S().mu);
  // Leaving the set and being freed happen under one lock, so XG_Deinit cannot free the same
  // header again.
  S().liveHeaders.erase(static_cast<FakeHeader*>(header));
  delete static_cast<FakeHeader*>(header);
}

int32_t XG_Init(const char* configJson) {
  // With an injected code `inited` is not set, so fakexg_Inited tells a failed start from a
  // successful one.
  if (int32_t c = Enter("XG_Init", Str(configJson))) return c;
  std::lock_guard lk(S().mu);
  S().inited = true;
  return 0;
}

void XG_Deinit() {
  Enter("XG_Deinit");
  std::lock_guard lk(S().mu);
  S().inited = false;
  // Handles still held by a caller dangle after this and must not be passed to XG_DeleteHeader or
  // used again.
  for (FakeHeader* h : S().liveHeaders) delete h;
  S().liveHeaders.clear();
}

int32_t XG_SetResult(const char* text) { return Enter("XG_SetResult", Str(text)); }

int32_t XG_Uninstall() { return Enter("XG_Uninstall"); }

int32_t XG_SetExpireTime(const char* eid, int32_t value) {
  return Enter("XG_SetExpireTime", Str(eid), std::to_string(value));
}

int32_t XG_IsEncryptedFileA(const char* eid, const char* path) {
  if (int32_t c = Enter("XG_IsEncryptedFileA", Str(eid), Str(path))) return c;
  if (path == nullptr) return 101;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 40;
  char magic[8];
  size_t n = std::fread(magic, 1, sizeof magic, f);
  std::fclose(f);
  // A file shorter than eight bytes counts as not encrypted. The answer 1 shares the return value
  // with error codes such as 40 for a file that cannot be opened.
  return n == sizeof magic && std::memcmp(magic, kMagic, 8) == 0 ? 1 : 0;
}

// ---- the resolver ----

void* XG_ResolveEntry(const char* eid, const char* name) {
  // Lookups are recorded under "resolve", apart from calls to the entry itself; a code injected
  // for that name is ignored.
  Enter("resolve", Str(eid), Str(name));
  if (name == nullptr) return nullptr;
  {
    std::lock_guard lk(S().mu);
    // Checked on each lookup, ahead of the table that is built once, so hiding works at any time.
    // A pointer already handed out keeps working.
    if (S().hidden.count(name) != 0) return nullptr;
  }
  static const std::map<std::string, void*> table = {
#define ENTRY(f) {#f, reinterpret_cast<void*>(&f)}
      ENTRY(XG_CheckXgService),      ENTRY(XG_DisablePrintScreenKey),
      ENTRY(XG_EnableGroup),         ENTRY(XG_SetResourceInfo),
      ENTRY(XG_GetInstalledPackageInfo), ENTRY(XG_GetEncryptedFileInfo),
      ENTRY(XG_DecryptFileEx),       ENTRY(XG_EncryptFileEx),
      ENTRY(XG_CreateFileHeaderForEncrypt), ENTRY(XG_SetAuthFile),
      ENTRY(XG_SetUserData),         ENTRY(XG_GetHead),
      ENTRY(XG_CreateFileHeaderForDecrypt), ENTRY(XG_EncryptBuffer),
      ENTRY(XG_DecryptBuffer),       ENTRY(XG_DeleteHeader),
      ENTRY(XG_Init),                ENTRY(XG_Deinit),
      ENTRY(XG_SetResult),           ENTRY(XG_Uninstall),
      ENTRY(XG_SetExpireTime),       ENTRY(XG_IsEncryptedFileA),
#undef ENTRY
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// ---- test controls ----

void fakexg_Reset() {
  // `inited`, the nonce counter and live headers survive, so fakexg_LiveHeaders still counts
  // headers created before the reset.
  State& s = S();
  std::lock_guard lk(s.mu);
  s.codes.clear();
  s.hidden.clear();
  s.calls.clear();
  s.headLen = 600;
}

// The code `entry` answers from now on; 0 lets it work again.
void fakexg_SetCode(const char* entry, int32_t code) {
  std::lock_guard lk(S().mu);
  if (code == 0) {
    S().codes.erase(entry);
  } else {
    S().codes[entry] = code;
  }
}

void fakexg_Hide(const char* name) {
  std::lock_guard lk(S().mu);
  S().hidden.insert(name);
}

void fakexg_SetHeadLen(uint32_t len) {
  std::lock_guard lk(S().mu);
  // Raising small values to 32 keeps the fixed fields written by XG_GetHead inside the reported
  // length: 10 becomes 32.
  S().headLen = len < kFixedPart ? kFixedPart : len;
}

int32_t fakexg_LiveHeaders() {
  std::lock_guard lk(S().mu);
  return static_cast<int32_t>(S().liveHeaders.size());
}

int32_t fakexg_Inited() {
  std::lock_guard lk(S().mu);
  return S().inited ? 1 : 0;
}

// Copies the call record into `buf` (when it fits) and returns its length.
size_t fakexg_Calls(char* buf, size_t cap) {
  std::lock_guard lk(S().mu);
  // No terminating zero is added, and a buffer that is too small is left untouched; the returned
  // length tells how much is needed.
  if (buf != nullptr && cap >= S().calls.size()) std::memcpy(buf, S().calls.data(), S().calls.size());
  return S().calls.size();
}

}  // extern "C"

// The stand-in must keep the shapes the binding calls.
#define SAME(f) static_assert(std::is_same_v<decltype(&f), f##_t>, #f);
// The resolver table casts each function to `void*`, which hides a signature mismatch from the
// compiler; these checks turn one into a build error.
SAME(XG_CheckXgService)
SAME(XG_DisablePrintScreenKey)
SAME(XG_EnableGroup)
SAME(XG_SetResourceInfo)
SAME(XG_GetInstalledPackageInfo)
SAME(XG_GetEncryptedFileInfo)
SAME(XG_DecryptFileEx)
SAME(XG_EncryptFileEx)
SAME(XG_CreateFileHeaderForEncrypt)
SAME(XG_SetAuthFile)
SAME(XG_SetUserData)
SAME(XG_GetHead)
SAME(XG_CreateFileHeaderForDecrypt)
SAME(XG_EncryptBuffer)
SAME(XG_DecryptBuffer)
SAME(XG_DeleteHeader)
SAME(XG_Init)
SAME(XG_Deinit)
SAME(XG_SetResult)
SAME(XG_Uninstall)
SAME(XG_SetExpireTime)
SAME(XG_IsEncryptedFileA)
static_assert(std::is_same_v<decltype(&XG_ResolveEntry), XG_Resolver>);
#undef SAME
