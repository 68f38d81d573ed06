#include "internal/pkg/cryptor/cryptor.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "internal/pkg/i18n/i18n.h"

namespace orvane::cryptor {

const Error ErrInvalidPadding = Error::Sentinel("错误的padding");
const Error ErrNotEncryptedFile = Error::Sentinel("不是加密文件或者文件损坏");

namespace {

constexpr size_t kBlock = 16;
constexpr size_t kChunk = 256 * kBlock;

Error openSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error(fmt::format("aes {}: {}", what, buf));
}

// The texts reach the user: they are in the process language, and the
// sentinels stay in the chain for Is.
Error invalidPadding(unsigned char p) {
  return Error::WrapWithMessage(ErrInvalidPadding, fmt::format("{}: {}", i18n::Tr(ErrInvalidPadding.Message()), p));
}

Error notEncryptedFile() {
  return Error::WrapWithMessage(ErrNotEncryptedFile, i18n::Tr(ErrNotEncryptedFile.Message()));
}

Error write(Writer& out, const char* data, size_t n) {
  if (n == 0) return {};
  auto r = out.Write({data, n});
  return r ? Error() : r.error();
}

// The CBC block mode; its chain state runs on from one chunk to the next.
class cryptorImpl : public Encryptor, public Decryptor {
 public:
  cryptorImpl(std::string_view key, std::string_view iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    const EVP_CIPHER* cipher = nullptr;
    switch (key.size()) {
      case 16: cipher = EVP_aes_128_cbc(); break;
      case 24: cipher = EVP_aes_192_cbc(); break;
      case 32: cipher = EVP_aes_256_cbc(); break;
      default: AssertFail(fmt::format("aes key of {} bytes", key.size()));
    }
    Assert(iv.size() == kBlock, fmt::format("aes iv of {} bytes", iv.size()));
    Assert(ctx_ != nullptr, "EVP_CIPHER_CTX_new");
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    auto v = reinterpret_cast<const unsigned char*>(iv.data());
    Assert(EVP_CipherInit_ex(ctx_, cipher, nullptr, k, v, encrypt ? 1 : 0) == 1, "EVP_CipherInit_ex");
    // Padding is added and checked here, chunk by chunk, not by EVP.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~cryptorImpl() override { EVP_CIPHER_CTX_free(ctx_); }
  cryptorImpl(const cryptorImpl&) = delete;
  cryptorImpl& operator=(const cryptorImpl&) = delete;

  Error Encrypt(const Context& ctx, Reader& in, Writer& out) override {
    std::array<char, kChunk + kBlock> chunk;  // room for a padding block
    std::array<char, kChunk + kBlock> sealed;
    for (;;) {
      auto n = fillChunk(ctx, in, chunk.data());
      if (!n) return n.error();
      size_t len = *n;
      bool ended = len < kChunk;
      if (ended) {
        // PKCS#7: always 1 to 16 bytes, a whole block when already aligned.
        size_t p = kBlock - len % kBlock;
        std::fill_n(chunk.data() + len, p, static_cast<char>(p));
        len += p;
      }
      if (Error e = crypt(chunk.data(), len, sealed.data())) return e;
      if (Error e = write(out, sealed.data(), len)) return e;
      if (ended) return {};
    }
  }

  // Each decrypted chunk is held back until the next read shows whether it
  // is the last, whose padding must go.
  Error Decrypt(const Context& ctx, Reader& in, Writer& out) override {
    std::array<char, kChunk> chunk, bufA, bufB;
    char* held = bufA.data();
    char* opened = bufB.data();
    size_t heldLen = 0;  // 0: nothing held
    for (;;) {
      auto n = fillChunk(ctx, in, chunk.data());
      if (!n) return n.error();
      size_t len = *n;
      bool ended = len < kChunk;
      if (ended && len == 0) return unpadAndWrite(out, held, heldLen);
      if (ended && heldLen > 0) {
        if (Error e = write(out, held, heldLen)) return e;
        heldLen = 0;
      }
      if (len < kBlock || len % kBlock != 0) return notEncryptedFile();
      if (Error e = crypt(chunk.data(), len, opened)) return e;
      if (heldLen > 0) {
        if (Error e = write(out, held, heldLen)) return e;
      }
      std::swap(held, opened);
      heldLen = len;
      if (ended) return unpadAndWrite(out, held, heldLen);
    }
  }

 private:
  // Reads up to one chunk; less than a chunk means the input has ended.
  static Result<size_t> fillChunk(const Context& ctx, Reader& in, char* chunk) {
    if (ctx.Done()) return Fail(ctx.Err());
    return ReadFull(in, {chunk, kChunk});
  }

  Error crypt(const char* in, size_t len, char* out) {
    int outLen = 0;
    if (EVP_CipherUpdate(ctx_, reinterpret_cast<unsigned char*>(out), &outLen,
                         reinterpret_cast<const unsigned char*>(in), static_cast<int>(len)) != 1) {
      return openSslError("cipher");
    }
    Assert(static_cast<size_t>(outLen) == len, "aes block mode changed the length");
    return {};
  }

  // A pad of 0 or above 16, or pad bytes that differ, are refused: accepting
  // them would hand back a corrupt plaintext as success when the key is wrong.
  static Error unpadAndWrite(Writer& out, const char* data, size_t len) {
    if (len == 0) return {};
    auto p = static_cast<unsigned char>(data[len - 1]);
    if (p == 0 || p > kBlock) return invalidPadding(p);
    for (size_t i = len - p; i < len; ++i) {
      if (static_cast<unsigned char>(data[i]) != p) return invalidPadding(p);
    }
    return write(out, data, len - p);
  }

  EVP_CIPHER_CTX* ctx_;
};

}  // namespace

std::unique_ptr<Encryptor> NewAESCryptor(std::string_view key, std::string_view iv) {
  return std::make_unique<cryptorImpl>(key, iv, true);
}

std::unique_ptr<Decryptor> NewAESDecryptor(std::string_view key, std::string_view iv) {
  return std::make_unique<cryptorImpl>(key, iv, false);
}

bool IsPasswordWrong(const Error& err) { return Is(err, ErrInvalidPadding); }

}  // namespace orvane::cryptor
