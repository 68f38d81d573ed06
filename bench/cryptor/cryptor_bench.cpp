// Throughput of the stream cryptor against a bare EVP loop over the same
// buffer in the same 4 KiB steps: the gap is the cost of the streams, the
// chunk copying and the padding handling.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/pkg/cryptor/cryptor.h"

namespace {

// Times AES encryption and decryption through the streams, with a bare EVP encryption loop to hold
// them against. Each benchmark builds its input before the timed loop and sets up a fresh cipher
// in every iteration, so key setup counts on both sides. The stream runs end in a sink that keeps
// just a byte count, which leaves the cost of storing output out of the figures.
const std::string kKey = "0123456789abcdef";
const std::string kIV = "fedcba9876543210";

// The factor 131 is odd, so the bytes take all 256 values before they repeat: 7, 138, 13 and so
// on.
std::string Input(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

// Counts what it is given and keeps nothing.
class Discard : public orvane::Writer {
 public:
  orvane::Result<size_t> Write(std::span<const char> data) override {
    total += data.size();
    return data.size();
  }
  size_t total = 0;
};

void BM_CryptorEncrypt(benchmark::State& state) {
  const std::string in = Input(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    orvane::StringReader r(in);
    Discard out;
    auto err = orvane::cryptor::NewAESCryptor(kKey, kIV)->Encrypt(orvane::Background(), r, out);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(out.total);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CryptorDecrypt(benchmark::State& state) {
  const std::string plain = Input(static_cast<size_t>(state.range(0)));
  orvane::StringReader pr(plain);
  // Filled once outside the loop, so that only decryption is timed.
  orvane::StringWriter sealed;
  (void)orvane::cryptor::NewAESCryptor(kKey, kIV)->Encrypt(orvane::Background(), pr, sealed);
  for (auto _ : state) {
    orvane::StringReader r(sealed.str());
    Discard out;
    auto err = orvane::cryptor::NewAESDecryptor(kKey, kIV)->Decrypt(orvane::Background(), r, out);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(out.total);
  }
  // Counts plaintext bytes, not the longer ciphertext, so the rate compares directly with
  // encryption.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_PlainEvpEncrypt(benchmark::State& state) {
  const std::string in = Input(static_cast<size_t>(state.range(0)));
  // CBC can release bytes held back from an earlier step, so an update may write more than it was
  // given, by up to a block; the spare 32 bytes cover that.
  std::vector<unsigned char> out(4096 + 32);
  auto key = reinterpret_cast<const unsigned char*>(kKey.data());
  auto iv = reinterpret_cast<const unsigned char*>(kIV.data());
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    int len = 0;
    for (size_t off = 0; off < in.size(); off += 4096) {
      size_t n = std::min<size_t>(4096, in.size() - off);
      EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(in.data() + off),
                        static_cast<int>(n));
      benchmark::DoNotOptimize(out.data());
    }
    // Both sizes are multiples of 16, so the padding is a whole block, written over the start of
    // the buffer.
    EVP_EncryptFinal_ex(ctx, out.data(), &len);
    EVP_CIPHER_CTX_free(ctx);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_CryptorEncrypt)->Arg(64 << 10)->Arg(8 << 20);
BENCHMARK(BM_CryptorDecrypt)->Arg(64 << 10)->Arg(8 << 20);
BENCHMARK(BM_PlainEvpEncrypt)->Arg(64 << 10)->Arg(8 << 20);

}  // namespace
