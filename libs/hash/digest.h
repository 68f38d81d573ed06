// Incremental MD5 and SHA-1 digests, for content read in pieces.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orvane::libs::hash {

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
