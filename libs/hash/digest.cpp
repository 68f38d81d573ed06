#include "libs/hash/digest.h"

#include <openssl/evp.h>

#include "libs/core/error.h"

namespace orvane::libs::hash {

struct Digest::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestKind kind) : s_(std::make_unique<State>()) {
  s_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha1();
  Assert(s_->ctx != nullptr && EVP_DigestInit_ex(s_->ctx, md, nullptr) == 1, "digest cannot be set up");
}

Digest::~Digest() = default;

void Digest::Update(std::span<const char> data) {
  if (!data.empty()) EVP_DigestUpdate(s_->ctx, data.data(), data.size());
}

std::string Digest::HexFinal() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx, out, &len);
  return HexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 0xF]);
  }
  return text;
}

}  // namespace orvane::libs::hash
