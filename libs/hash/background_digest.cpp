/*
 * Hashes a stream first on the caller's thread and, once a piece exceeds the inline allowance, on
 * a worker fed through a ring buffer. The writer advances given_ and the worker hashed_, both
 * under mu_; their difference is the number of bytes waiting, and each taken modulo the capacity
 * is a position in the ring. HexFinal lets the worker drain the ring before it reads the digest,
 * while the destructor abandons the rest.
 */
#include "libs/hash/background_digest.h"

#include <algorithm>
#include <cstring>

namespace orvane::libs::hash {

namespace {
// At most this much is hashed per turn, so that room in the buffer comes
// back to the writer while the rest is hashed.
constexpr size_t kTurn = 256 * 1024;
}  // namespace

// Both thresholds are at least 1, so a tiny buffer still makes progress: capacity 7 gives 3 for
// the hasher and 1 for the writer. A writer short of room implies enough bytes for the hasher, so
// the two never wait for each other.
BackgroundDigest::BackgroundDigest(DigestKind kind, size_t inlineLimit, size_t capacity)
    : digest_(kind),
      inlineLeft_(inlineLimit),
      capacity_(std::max<size_t>(capacity, 1)),
      wakeHasherAt_(std::max<size_t>(1, std::min(kTurn, capacity_ / 2))),
      wakeWriterAt_(std::max<size_t>(1, capacity_ / 4)) {}

BackgroundDigest::~BackgroundDigest() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lk(mu_);
    ending_ = true;
    dropping_ = true;
  }
  bytesCame_.notify_one();
  worker_.join();
}

void BackgroundDigest::start() {
  ring_.resize(capacity_);
  worker_ = std::jthread([this] { run(); });
}

void BackgroundDigest::Update(std::span<const char> data) {
  if (!worker_.joinable()) {
    // A piece is never split: with 1000 bytes allowed and pieces of 333, three are hashed inline
    // and the fourth starts the thread.
    if (data.size() <= inlineLeft_) {
      inlineLeft_ -= data.size();
      digest_.Update(data);
      return;
    }
    start();
  }
  while (!data.empty()) {
    std::span<char> room = Room(data.size());
    std::memcpy(room.data(), data.data(), room.size());
    Commit(room.size());
    data = data.subspan(room.size());
  }
}

std::span<char> BackgroundDigest::Room(size_t max) {
  max = std::max<size_t>(max, 1);
  if (!worker_.joinable()) {
    if (scratch_.size() < max) scratch_.resize(max);
    return std::span<char>(scratch_.data(), max);
  }
  std::unique_lock lk(mu_);
  auto room = [&] { return capacity_ - static_cast<size_t>(given_ - hashed_); };
  if (room() < std::min(wakeWriterAt_, max)) {
    writerWaits_ = true;
    roomCame_.wait(lk, [&] { return room() >= std::min(wakeWriterAt_, max); });
    writerWaits_ = false;
  }
  // The thread reads only below given_, so this stretch is the writer's.
  const size_t at = static_cast<size_t>(given_ % capacity_);
  // The stretch must be contiguous, so it stops at the ring's end: at position 5 of 7 it is at
  // most 2 bytes, and the next call continues at 0.
  return std::span<char>(ring_.data() + at, std::min({room(), capacity_ - at, max}));
}

void BackgroundDigest::Commit(size_t n) {
  if (!worker_.joinable()) {
    // Update may start the thread here; it then copies from scratch_ into the ring.
    Update(std::span<const char>(scratch_.data(), n));
    return;
  }
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    given_ += n;
    wake = hasherWaits_ && given_ - hashed_ >= wakeHasherAt_;
  }
  if (wake) bytesCame_.notify_one();
}

void BackgroundDigest::run() {
  for (;;) {
    uint64_t at = 0;
    size_t n = 0;
    {
      std::unique_lock lk(mu_);
      auto ready = [&] { return dropping_ || ending_ || given_ - hashed_ >= wakeHasherAt_; };
      if (!ready()) {
        hasherWaits_ = true;
        bytesCame_.wait(lk, ready);
        hasherWaits_ = false;
      }
      if (dropping_ || (ending_ && given_ == hashed_)) return;
      at = hashed_;
      n = std::min({static_cast<size_t>(given_ - at), capacity_ - static_cast<size_t>(at % capacity_), kTurn});
    }
    // Hashing runs without the lock. hashed_ moves only afterwards, which keeps the writer out of
    // these bytes until they are done.
    digest_.Update(std::span<const char>(ring_.data() + at % capacity_, n));
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      hashed_ += n;
      wake = writerWaits_ && capacity_ - static_cast<size_t>(given_ - hashed_) >= wakeWriterAt_;
    }
    if (wake) roomCame_.notify_one();
  }
}

std::string BackgroundDigest::HexFinal() {
  if (worker_.joinable()) {
    {
      std::lock_guard lk(mu_);
      ending_ = true;
    }
    bytesCame_.notify_one();
    // After the join no other thread touches digest_, so it can be finished here.
    worker_.join();
  }
  return digest_.HexFinal();
}

}  // namespace orvane::libs::hash
