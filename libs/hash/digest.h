// Incremental MD5 and SHA-1 digests, for content read in pieces.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orvane::libs::hash {

// The read size for hashing a file: smaller reads cost a system call per
// few kilobytes, larger ones run through more memory than the CPU's caches
// hold before the digest sees it (bench/hash_read measures both).
inline constexpr size_t kHashReadSize = 64 * 1024;

enum class DigestKind { Md5, Sha1 };

class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(std::span<const char> data);
  // The digest of everything given so far, as lower-case hex. Ends the digest.
  std::string HexFinal();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Lower-case hex of the bytes.
std::string HexLower(std::string_view bytes);

}  // namespace orvane::libs::hash
