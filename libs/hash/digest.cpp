/*
 * Puts two MD5 and SHA-1 implementations behind one interface, with the kind chosen at
 * construction deciding which one later calls reach.
 */
#include "libs/hash/digest.h"

#include <openssl/evp.h>

#include <optional>

#include "libs/core/error.h"
#include "libs/hash/md5_blocks.h"

namespace orvane::libs::hash {

// MD5 is our own (md5_blocks.h); SHA-1 the crypto library's.
struct Digest::State {
  // Holds a value exactly when the kind is MD5; Update and HexFinal branch on it, and ctx stays
  // null then.
  std::optional<Md5State> md5;
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context does nothing, so this also serves MD5.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(DigestKind kind) : s_(std::make_unique<State>()) {
  if (kind == DigestKind::Md5) {
    s_->md5.emplace();
    return;
  }
  s_->ctx = EVP_MD_CTX_new();
  Assert(s_->ctx != nullptr && EVP_DigestInit_ex(s_->ctx, EVP_sha1(), nullptr) == 1, "digest cannot be set up");
}

// Defined here because unique_ptr needs the complete State to delete it.
Digest::~Digest() = default;

void Digest::Update(std::span<const char> data) {
  if (data.empty()) return;
  if (s_->md5) {
    s_->md5->Update(data.data(), data.size());
  } else {
    EVP_DigestUpdate(s_->ctx, data.data(), data.size());
  }
}

std::string Digest::HexFinal() {
  if (s_->md5) return HexLower(s_->md5->Final());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(s_->ctx, out, &len);
  return HexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from giving a negative index; 0xd4 becomes "d4",
  // high half first.
  for (unsigned char c : bytes) {
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 0xF]);
  }
  return text;
}

}  // namespace orvane::libs::hash
