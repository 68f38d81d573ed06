/*
 * Keeps a set of 64-bit ids as a linked list of fixed-size bit blocks, sorted by offset and
 * created only when an id is set. Each public operation takes mu_ and the single-id ones locate
 * their block through find, which relies on that lock being held.
 */
#include "internal/pkg/bitmap/bitmap.h"

namespace orvane::bitmap {

Bitmap::~Bitmap() {
  // Unlink iteratively: a long list freed through nested unique_ptr
  // destructors would recurse once per block.
  while (nodes_) nodes_ = std::move(nodes_->next);
}

Bitmap::node* Bitmap::find(uint64_t id, bool create) {
  // Points at the owning link rather than the node, so a new block can be inserted at the head,
  // middle or end alike.
  std::unique_ptr<node>* link = &nodes_;
  while (*link) {
    node* n = link->get();
    if (n->offset > id) break;  // not covered; a new block goes before n
    if (id - n->offset < nodeCap) return n;
    link = &n->next;
  }
  if (!create) return nullptr;
  auto fresh = std::make_unique<node>();
  // Rounded down to a multiple of nodeCap, so blocks never overlap.
  fresh->offset = id - id % nodeCap;
  fresh->next = std::move(*link);
  *link = std::move(fresh);
  return link->get();
}

void Bitmap::Set(uint64_t id) {
  std::lock_guard lk(mu_);
  node* n = find(id, true);
  uint64_t bit = id - n->offset;
  // Bit 70 of a block is bit 6 of word 1.
  n->slice[bit / 64] |= uint64_t{1} << (bit % 64);
}

void Bitmap::Del(uint64_t id) {
  std::lock_guard lk(mu_);
  // An id without a block is already absent, so none is created. A block whose bits are all
  // cleared stays in the list and in Offsets.
  if (node* n = find(id, false)) {
    uint64_t bit = id - n->offset;
    n->slice[bit / 64] &= ~(uint64_t{1} << (bit % 64));
  }
}

bool Bitmap::Exist(uint64_t id) {
  std::lock_guard lk(mu_);
  node* n = find(id, false);
  if (!n) return false;
  uint64_t bit = id - n->offset;
  return (n->slice[bit / 64] >> (bit % 64)) & 1;
}

std::vector<uint64_t> Bitmap::Offsets() {
  std::lock_guard lk(mu_);
  std::vector<uint64_t> out;
  for (node* n = nodes_.get(); n; n = n->next.get()) out.push_back(n->offset);
  return out;
}

}  // namespace orvane::bitmap
