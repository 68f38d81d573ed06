#include "libs/core/json_reader.h"

#include <array>
#include <charconv>

#include "libs/core/utf8.h"

namespace orvane::jsonx::reader {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes a string holds as they are: ASCII other than the quote, the
// backslash and the control characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\';
  return t;
}();

}  // namespace

size_t FindName(const std::string_view* names, size_t n, std::string_view key, size_t from) {
  // Keys mostly come in the order the fields are declared and spelt as
  // declared, so the search starts after the field last found and tries the
  // plain comparison first.
  for (size_t k = 0; k < n; ++k) {
    size_t i = from + k;
    if (i >= n) i -= n;
    const std::string_view name = names[i];
    if (name.size() != key.size()) continue;
    if (name == key || EqualFoldAscii(name, key)) return i;
  }
  return n;
}

bool Cursor::literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool Cursor::Null() {
  space();
  return p_ != end_ && *p_ == 'n' && literal("null");
}

bool Cursor::Bool(bool& out) {
  space();
  if (p_ == end_) return false;
  if (*p_ == 't' && literal("true")) {
    out = true;
    return true;
  }
  if (*p_ == 'f' && literal("false")) {
    out = false;
    return true;
  }
  return false;
}

bool Cursor::escape(std::string& out) {
  // At the backslash. Only the escapes JSON defines; a \u of a surrogate
  // must be a high one followed by a low one.
  if (end_ - p_ < 2) return false;
  const char e = p_[1];
  p_ += 2;
  switch (e) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return false;
  }
  auto hex4 = [&](uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hexValue(p_[k]);
      if (h < 0) return false;
      cp = cp << 4 | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  };
  uint32_t cp = 0;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
    p_ += 2;
    uint32_t lo = 0;
    if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  AppendUtf8(out, cp);
  return true;
}

bool Cursor::string(std::string_view* view, std::string& buf) {
  space();
  if (p_ == end_ || *p_ != '"') return false;
  const char* start = ++p_;
  bool escaped = false;
  while (p_ != end_) {
    // Most strings are plain ASCII throughout: pass over such bytes first.
    const char* plain = p_;
    while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (escaped) buf.append(plain, p_);
    if (p_ == end_) break;
    const auto b = static_cast<unsigned char>(*p_);
    if (b == '"') {
      if (view != nullptr) *view = escaped ? std::string_view(buf) : std::string_view(start, p_ - start);
      ++p_;
      return true;
    }
    if (b == '\\') {
      if (!escaped) {
        escaped = true;
        buf.assign(start, p_);
      }
      if (!escape(buf)) return false;
      continue;
    }
    // Control characters must be escaped; anything past ASCII must be
    // well-formed UTF-8 (text that is not is cleaned through the tree).
    if (b < 0x20) return false;
    size_t len = 1;
    if (b >= 0x80) {
      len = Utf8SequenceLength(text_, static_cast<size_t>(p_ - text_.data()));
      if (len == 0) return false;
    }
    if (escaped) buf.append(p_, len);
    p_ += len;
  }
  return false;
}

bool Cursor::Text(std::string& out) {
  std::string_view v;
  if (!string(&v, out)) return false;
  if (v.data() != out.data()) out.assign(v);
  return true;
}

bool Cursor::Key(std::string_view& out) { return string(&out, key_) && Take(':'); }

bool Cursor::number(bool* whole, uint64_t* magnitude, bool* negative) {
  space();
  const char* start = p_;
  bool neg = false;
  if (p_ != end_ && *p_ == '-') {
    neg = true;
    ++p_;
  }
  if (p_ == end_ || !isDigit(*p_)) return false;
  uint64_t m = 0;
  bool fits = true;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && isDigit(*p_)) {
      const auto d = static_cast<uint64_t>(*p_ - '0');
      if (m > (std::numeric_limits<uint64_t>::max() - d) / 10) fits = false;
      m = m * 10 + d;
      ++p_;
    }
  }
  bool isWhole = true;
  if (p_ != end_ && *p_ == '.') {
    isWhole = false;
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    isWhole = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (isWhole && fits && (!neg || m <= uint64_t{1} << 63)) {
    if (whole != nullptr) *whole = true;
    if (magnitude != nullptr) *magnitude = m;
    if (negative != nullptr) *negative = neg;
    return true;
  }
  if (whole != nullptr) *whole = false;
  // Any other number is held as a double, and one that is not finite as a
  // double is an error of the text.
  double d = 0;
  const auto r = std::from_chars(start, p_, d);
  return r.ec == std::errc() && r.ptr == p_;
}

bool Cursor::Integer(uint64_t& magnitude, bool& negative) {
  bool whole = false;
  return number(&whole, &magnitude, &negative) && whole;
}

bool Cursor::skipNested() {
  // At '{' or '['.
  const char open = *p_++;
  const char close = open == '{' ? '}' : ']';
  if (!Enter()) return false;
  if (!Take(close)) {
    do {
      if (open == '{') {
        if (!string(nullptr, scratch_) || !Take(':')) return false;
      }
      if (!Skip()) return false;
    } while (Take(','));
    if (!Take(close)) return false;
  }
  Leave();
  return true;
}

bool Cursor::Skip() {
  space();
  if (p_ == end_) return false;
  switch (*p_) {
    case '{':
    case '[':
      return skipNested();
    case '"':
      return string(nullptr, scratch_);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number(nullptr, nullptr, nullptr);
  }
}

}  // namespace orvane::jsonx::reader
