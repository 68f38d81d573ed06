// A digest that hashes on a thread of its own, so that a transfer's reading,
// sending and writing go on while the bytes already seen are hashed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "libs/hash/digest.h"

namespace orvane::libs::hash {

// Takes the bytes of a stream in pieces and gives their digest, like
// Digest. The first `inlineLimit` bytes are hashed on the caller's thread
// (a small file is not worth a thread); from there on Update copies the
// bytes into a buffer of `capacity` bytes and a thread of this object
// hashes them, so Update waits only while that buffer is full. HexFinal
// waits for every byte given before it. Used by one thread at a time.
class BackgroundDigest {
 public:
  explicit BackgroundDigest(DigestKind kind, size_t inlineLimit = size_t{1} << 20,
                            size_t capacity = size_t{4} << 20);
  // Stops the hashing; bytes not yet hashed are dropped.
  ~BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  void Update(std::span<const char> data);
  // Lets the caller read the next bytes straight into the buffer instead of
  // handing them over: a stretch of at most `max` bytes (never empty; waits
  // while the buffer is full), of which Commit(n) then takes the first n as
  // the next bytes of the stream. Nothing else may come between the two.
  std::span<char> Room(size_t max);
  void Commit(size_t n);
  // The digest of everything given so far, as lower-case hex. Ends the
  // digest.
  std::string HexFinal();

 private:
  void start();
  void run();

  Digest digest_;  // the caller's until the thread starts, then the thread's
  size_t inlineLeft_;
  const size_t capacity_;
  std::vector<char> ring_;
  std::vector<char> scratch_;  // Room's stretch while hashing inline
  // A side that waits is woken only once there is a good stretch of bytes
  // (or of room) for it, not after every piece.
  const size_t wakeHasherAt_;  // bytes waiting
  const size_t wakeWriterAt_;  // room free
  std::mutex mu_;
  std::condition_variable bytesCame_;
  std::condition_variable roomCame_;
  // Guarded by mu_:
  uint64_t given_ = 0;   // bytes put into ring_ so far
  uint64_t hashed_ = 0;  // bytes of ring_ hashed so far
  bool ending_ = false;  // no more bytes come
  bool dropping_ = false;  // stop without hashing the rest
  bool hasherWaits_ = false;
  bool writerWaits_ = false;
  std::jthread worker_;
};

}  // namespace orvane::libs::hash
