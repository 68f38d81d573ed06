// A sparse set of 64-bit ids, one bit per id, in blocks of 8,192 ids that
// are made on first use and kept (sorted by offset) once made.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvane::bitmap {

class Bitmap {
 public:
  Bitmap() = default;
  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  void Set(uint64_t id);
  void Del(uint64_t id);
  bool Exist(uint64_t id);

  // The offsets of the blocks in list order (for inspection).
  std::vector<uint64_t> Offsets();

  static constexpr uint64_t nodeCap = 8192;
  static constexpr size_t sliceLen = nodeCap / 64;

 private:
  struct node {
    uint64_t offset;  // first id of the block, a multiple of nodeCap
    std::array<uint64_t, sliceLen> slice{};
    std::unique_ptr<node> next;
  };

  // The block covering id, made when `create` is set; null otherwise.
  node* find(uint64_t id, bool create);

  std::mutex mu_;  // guards the list and the bits
  std::unique_ptr<node> nodes_;
};

}  // namespace orvane::bitmap
