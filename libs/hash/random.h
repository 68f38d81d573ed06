// Randomness for anything that must not collide or be guessed: temporary
// names, form boundaries, ids, keys. Drawn from the kernel's CSPRNG, never
// from a generator seeded with the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::libs::hash {

// n random bytes.
std::string RandomBytes(size_t n);
// n random bytes as 2n lower-case hex characters.
std::string RandomHex(size_t n);
uint64_t RandomUint64();

}  // namespace orvane::libs::hash
