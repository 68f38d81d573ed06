// MD5 (RFC 1321) on the processor, with each step arranged so that the
// newest state word enters as late as possible: the parts of a round
// function that do not depend on it, the message word and the constant are
// added first. Each step must wait for the one before, so that wait is what
// sets the speed; on the machines we measured it beats the crypto library's
// MD5 by about 5 % (bench/md5_speed), and a transfer's check runs at the
// speed of its MD5.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::libs::hash {

class Md5State {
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

}  // namespace orvane::libs::hash
