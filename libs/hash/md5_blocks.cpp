#include "libs/hash/md5_blocks.h"

#include <algorithm>

#include <bit>
#include <cstring>

namespace orvane::libs::hash {

namespace {

// The 64 additive constants: the integer part of 2^32 * |sin(i)|, i = 1..64.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

inline uint32_t littleEndian32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// In every step `b` is the word the previous step made; the others are
// older and known early, so whatever does not involve `b` is summed first.
// Round 1: F = (b & c) | (~b & d), taken as d ^ (b & (c ^ d)).
template <int S>
inline void stepF(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t mk) {
  a += mk;
  a += d ^ (b & (c ^ d));
  a = std::rotl(a, S) + b;
}
// Round 2: G = (b & d) | (c & ~d); the two halves share no bit, so their
// sum is the same and the half without `b` is added first.
template <int S>
inline void stepG(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t mk) {
  a += mk + (c & ~d);
  a += b & d;
  a = std::rotl(a, S) + b;
}
// Round 3: H = b ^ c ^ d, with c ^ d first.
template <int S>
inline void stepH(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t mk) {
  a += mk;
  a += b ^ (c ^ d);
  a = std::rotl(a, S) + b;
}
// Round 4: I = c ^ (b | ~d).
template <int S>
inline void stepI(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t mk) {
  a += mk;
  a += c ^ (b | ~d);
  a = std::rotl(a, S) + b;
}

void blocks(uint32_t s[4], const unsigned char* p, size_t count) {
  uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
  for (; count > 0; --count, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = littleEndian32(p + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;
    // Round 1: message words in order.
    for (int i = 0; i < 16; i += 4) {
      stepF<7>(a, b, c, d, x[i] + kT[i]);
      stepF<12>(d, a, b, c, x[i + 1] + kT[i + 1]);
      stepF<17>(c, d, a, b, x[i + 2] + kT[i + 2]);
      stepF<22>(b, c, d, a, x[i + 3] + kT[i + 3]);
    }
    // Round 2: word (1 + 5i) mod 16.
    for (int i = 0; i < 16; i += 4) {
      stepG<5>(a, b, c, d, x[(1 + 5 * i) & 15] + kT[16 + i]);
      stepG<9>(d, a, b, c, x[(6 + 5 * i) & 15] + kT[17 + i]);
      stepG<14>(c, d, a, b, x[(11 + 5 * i) & 15] + kT[18 + i]);
      stepG<20>(b, c, d, a, x[(16 + 5 * i) & 15] + kT[19 + i]);
    }
    // Round 3: word (5 + 3i) mod 16.
    for (int i = 0; i < 16; i += 4) {
      stepH<4>(a, b, c, d, x[(5 + 3 * i) & 15] + kT[32 + i]);
      stepH<11>(d, a, b, c, x[(8 + 3 * i) & 15] + kT[33 + i]);
      stepH<16>(c, d, a, b, x[(11 + 3 * i) & 15] + kT[34 + i]);
      stepH<23>(b, c, d, a, x[(14 + 3 * i) & 15] + kT[35 + i]);
    }
    // Round 4: word 7i mod 16.
    for (int i = 0; i < 16; i += 4) {
      stepI<6>(a, b, c, d, x[(7 * i) & 15] + kT[48 + i]);
      stepI<10>(d, a, b, c, x[(7 * i + 7) & 15] + kT[49 + i]);
      stepI<15>(c, d, a, b, x[(7 * i + 14) & 15] + kT[50 + i]);
      stepI<21>(b, c, d, a, x[(7 * i + 21) & 15] + kT[51 + i]);
    }
    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  s[0] = a;
  s[1] = b;
  s[2] = c;
  s[3] = d;
}

}  // namespace

void Md5State::Update(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += n;
  if (pendingLen_ > 0) {
    const size_t take = std::min(n, 64 - pendingLen_);
    std::memcpy(pending_ + pendingLen_, p, take);
    pendingLen_ += take;
    p += take;
    n -= take;
    if (pendingLen_ < 64) return;
    blocks(state_, pending_, 1);
    pendingLen_ = 0;
  }
  blocks(state_, p, n / 64);
  p += n / 64 * 64;
  n %= 64;
  std::memcpy(pending_, p, n);
  pendingLen_ = n;
}

std::string Md5State::Final() {
  // A one bit, zeros up to 56 bytes mod 64, then the length in bits as a
  // little-endian 64-bit number.
  const uint64_t bits = total_ * 8;
  unsigned char pad[72] = {0x80};
  const size_t padLen = (pendingLen_ < 56 ? 56 : 120) - pendingLen_;
  for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<unsigned char>(bits >> (8 * i));
  Update(pad, padLen + 8);
  std::string out(16, '\0');
  for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(state_[i / 4] >> (8 * (i % 4)));
  return out;
}

}  // namespace orvane::libs::hash
