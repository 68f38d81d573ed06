/*
 * Feeds a reader's bytes through a Digest until a read returns zero, checking the context before
 * each read.
 */
#include "libs/hash/md5.h"

#include <vector>

#include "libs/hash/digest.h"

namespace orvane::libs::hash {

Result<std::string> Md5(const Context& ctx, Reader& r) {
  Digest md(DigestKind::Md5);
  std::vector<char> buf(kHashReadSize);
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // A read may fill only part of buf; the rest holds older bytes.
    md.Update(std::span<const char>(buf.data(), *n));
  }
  return md.HexFinal();
}

}  // namespace orvane::libs::hash
