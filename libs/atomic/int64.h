// A 64-bit counter whose every operation is one sequentially consistent
// atomic load, store or fetch-and-add.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvane::libs {

class Int64 {
 public:
  Int64() = default;
  explicit Int64(int64_t v) : number_(v) {}

  void Set(int64_t v) { number_.store(v); }
  int64_t Get() const { return number_.load(); }
  // Each returns the new value.
  int64_t Add(int64_t v) { return number_.fetch_add(v) + v; }
  int64_t Subtract(int64_t v) { return number_.fetch_sub(v) - v; }
  int64_t AddOne() { return Add(1); }
  int64_t SubtractOne() { return Subtract(1); }

 private:
  std::atomic<int64_t> number_{0};
};

}  // namespace orvane::libs
