// A scalar MD5 written for this benchmark from the algorithm's definition
// (RFC 1321), with each step arranged so that the newest state word enters
// as late as possible: the parts of a round function that do not depend on
// it, the message word and the constant are added first. It is measured
// against the library's MD5 to decide whether hashing downloads would gain
// from it; the product does not use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::bench {

class ScalarMd5 {
 public:
  void Update(const void* data, size_t n);
  // The 16-byte digest of everything given so far. Ends the digest.
  std::string Final();

 private:
  uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  unsigned char pending_[64] = {};
  size_t pendingLen_ = 0;
  uint64_t total_ = 0;
};

}  // namespace orvane::bench
