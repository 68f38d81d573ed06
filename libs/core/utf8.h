// Reading UTF-8 text sequence by sequence, for the places that must take
// names or text that may not be well formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// The length of the well-formed UTF-8 sequence that starts at `s[i]` (1 for
// an ASCII byte); 0 when there is none there: a stray continuation byte, a
// cut sequence, an overlong form, a surrogate or a value past U+10FFFF.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Whether the text is well-formed UTF-8 as it stands.
bool IsValidUtf8(std::string_view s);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most
// U+10FFFF).
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace orvane
