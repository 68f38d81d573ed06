#include "libs/hash/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "libs/core/error.h"
#include "libs/hash/digest.h"

namespace orvane::libs::hash {
namespace {

void fill(void* dst, size_t n) {
  auto* p = static_cast<unsigned char*>(dst);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Only possible with a broken kernel interface; nothing sane follows.
      AssertFail(std::string("getrandom: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  fill(out.data(), n);
  return out;
}

std::string RandomHex(size_t n) { return HexLower(RandomBytes(n)); }

uint64_t RandomUint64() {
  uint64_t v;
  fill(&v, sizeof v);
  return v;
}

}  // namespace orvane::libs::hash
