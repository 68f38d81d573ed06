#include "libs/hash/md5.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace orvane::libs::hash {

Result<std::string> Md5(const Context& ctx, Reader& r) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return Fail("md5: cannot set up the digest");
  std::array<char, 4096> buf;
  while (true) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace orvane::libs::hash
