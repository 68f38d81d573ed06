/*
 * Decodes stored JSON records in one forward walk over the text, without building a document tree.
 * A plainReader moves a cursor through the bytes; its object() loop reads each name and lets a
 * callback read the value straight into the record. As soon as something leaves the plain form,
 * the walk answers false, and the Decode functions drop the half-filled record and run DecodeJson
 * on the whole text. So a reader here may refuse valid input at the cost of time, but must not
 * accept a text that DecodeJson would refuse or read differently.
 */
#include "internal/pkg/sync/metadata_codec.h"

#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace orvane::sync {

namespace {

// A reader of the plain form described in the header. Every method answers
// false where the text leaves that form; the caller then hands the whole
// text to the general reader.
class plainReader {
 public:
  explicit plainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // On a mismatch only white space has been passed, so the caller can go on to try another
  // character, as object() does with ',' and then '}'.
  bool take(char c) {
    skipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool peek(char c) {
    skipSpace();
    return p_ < end_ && *p_ == c;
  }
  // Only white space is left.
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

  // A text; `out` may be null to only check it.
  bool text(std::string* out) {
    if (!take('"')) return false;
    const char* run = p_;  // the bytes since the last escape, copied in one go
    auto flush = [&](const char* upTo) {
      if (out != nullptr) out->append(run, static_cast<size_t>(upTo - run));
    };
    if (out != nullptr) out->clear();
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        flush(p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        flush(p_);
        if (p_ + 1 >= end_) return false;
        char decoded = 0;
        switch (p_[1]) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/': decoded = '/'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          default: return false;  // \u and anything unknown
        }
        if (out != nullptr) out->push_back(decoded);
        p_ += 2;
        run = p_;
        continue;
      }
      // JSON does not allow raw control characters inside a text.
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        skipPlainRun();
        continue;
      }
      const size_t n = utf8Length(p_, end_);
      if (n == 0) return false;
      // The sequence stays part of the current run and is copied with it at the next flush.
      p_ += n;
    }
    return false;
  }

  // A whole number without fraction or exponent, as the general reader
  // would store it into T; false where that would wrap or cut it.
  template <typename T>
  bool number(T& out) {
    skipSpace();
    const bool negative = p_ < end_ && *p_ == '-';
    const char* s = negative ? p_ + 1 : p_;
    if (s == end_ || *s < '0' || *s > '9') return false;
    if (*s == '0' && s + 1 < end_ && s[1] >= '0' && s[1] <= '9') return false;  // a leading zero
    uint64_t v = 0;
    for (; s < end_ && *s >= '0' && *s <= '9'; ++s) {
      const uint64_t digit = static_cast<uint64_t>(*s - '0');
      // Tests v * 10 + digit > max without overflowing. With v = 1844674407370955161, digit 5
      // gives a limit equal to v and passes (18446744073709551615), while digit 6 lowers the limit
      // by one and is refused.
      if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
      v = v * 10 + digit;
    }
    if (s < end_ && (*s == '.' || *s == 'e' || *s == 'E')) return false;
    if (negative) {
      // Keeps the negation below within int64_t. The smallest value, -9223372036854775808, is
      // refused too and so goes to the general reader.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      const int64_t signedValue = -static_cast<int64_t>(v);
      if constexpr (std::is_unsigned_v<T>) {
        // For an unsigned field -0 is read as 0, while -1 is refused.
        if (signedValue != 0) return false;
      } else {
        if (signedValue < static_cast<int64_t>(std::numeric_limits<T>::min())) return false;
      }
      out = static_cast<T>(signedValue);
    } else {
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(v);
    }
    p_ = s;
    return true;
  }

  // Does not look at what follows the word: in "truex" the x is refused by object(), which expects
  // ',' or '}' next.
  bool boolean(bool& out) {
    skipSpace();
    auto word = [&](std::string_view w) {
      if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
      p_ += w.size();
      return true;
    };
    if (word("true")) {
      out = true;
      return true;
    }
    if (word("false")) {
      out = false;
      return true;
    }
    return false;
  }

  // A field name without escapes.
  bool name(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20 || static_cast<unsigned char>(*p_) >= 0x80) {
        return false;
      }
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return take(':');
  }

  // An object whose fields `field(name, bit)` reads; `field` answers the
  // bit of a known name (each may occur once) or 0 for anything else.
  template <typename F>
  bool object(F&& field) {
    if (!take('{')) return false;
    if (take('}')) return true;
    uint32_t seen = 0;
    while (true) {
      std::string_view n;
      if (!name(n)) return false;
      const uint32_t bit = field(n);
      if (bit == 0 || (seen & bit) != 0) return false;
      seen |= bit;
      // After a comma the loop insists on another name, so {"Path":"x",} fails at the brace.
      if (take(',')) continue;
      return take('}');
    }
  }

 private:
  // Moves past a run of printable ASCII bytes other than '"' and '\\',
  // eight at a time; the byte loop in text() takes whatever stops it.
  void skipPlainRun() {
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    auto hasZeroByte = [&](uint64_t x) { return (x - ones) & ~x & highs; };
    while (end_ - p_ >= 8) {
      uint64_t v;
      std::memcpy(&v, p_, 8);
      const uint64_t stop = (v & highs) | ((v - ones * 0x20) & ~v & highs) | hasZeroByte(v ^ (ones * '"')) |
                            hasZeroByte(v ^ (ones * '\\'));
      if (stop != 0) return;
      p_ += 8;
    }
  }

  // The length of the valid UTF-8 sequence at p (RFC 3629), 0 if invalid.
  static size_t utf8Length(const char* p, const char* end) {
    const auto b = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
    const size_t left = static_cast<size_t>(end - p);
    const unsigned char c = b(0);
    auto cont = [&](size_t i, unsigned char lo, unsigned char hi) { return i < left && b(i) >= lo && b(i) <= hi; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  const char* p_;
  const char* end_;
};

// The fields of a stored record. With `strings` false the texts are only
// checked, not kept.
bool readPlainMetadata(std::string_view text, Metadata& m, bool strings) {
  plainReader r(text);
  auto str = [&](std::string& target) { return r.text(strings ? &target : nullptr); };
  bool ok = true;
  const bool parsed = r.object([&](std::string_view n) -> uint32_t {
    if (n == "Path") return (ok = str(m.Path)) ? 1u << 0 : 0;
    if (n == "Inode") return (ok = r.number(m.Inode)) ? 1u << 1 : 0;
    if (n == "FileType") return (ok = r.number(m.FileType)) ? 1u << 2 : 0;
    if (n == "Size") return (ok = r.number(m.Size)) ? 1u << 3 : 0;
    if (n == "LocalModTime") return (ok = r.number(m.LocalModTime)) ? 1u << 4 : 0;
    if (n == "FileId") return (ok = r.number(m.FileId)) ? 1u << 5 : 0;
    if (n == "ParentFileID") return (ok = r.number(m.ParentFileID)) ? 1u << 6 : 0;
    if (n == "RemoteModTime") return (ok = r.number(m.RemoteModTime)) ? 1u << 7 : 0;
    if (n == "Version") return (ok = r.number(m.Version)) ? 1u << 8 : 0;
    if (n == "Hash") return (ok = str(m.Hash)) ? 1u << 9 : 0;
    if (n == "ParentPath") return (ok = str(m.ParentPath)) ? 1u << 10 : 0;
    if (n == "ExtraData") return (ok = str(m.ExtraData)) ? 1u << 11 : 0;
    if (n == "Conflict") return (ok = str(m.Conflict)) ? 1u << 12 : 0;
    return 0;
  });
  // Without atEnd, a complete object followed by other text would be accepted.
  return parsed && ok && r.atEnd();
}

bool readPlainExtraData(std::string_view text, structs::ExtraData& e) {
  plainReader r(text);
  const bool parsed = r.object([&](std::string_view n) -> uint32_t {
    if (n == "PluginDLP") {
      // The nested object uses the same cursor but has its own `seen`, so its bits may repeat the
      // outer ones. An empty nested object counts as read and leaves the defaults.
      return r.object([&](std::string_view f) -> uint32_t {
               return f == "Encrypted" && r.boolean(e.PluginDLP.Encrypted) ? 1u : 0u;
             })
                 ? 1u
                 : 0u;
    }
    if (n == "LocalTime") {
      return r.object([&](std::string_view f) -> uint32_t {
               if (f == "ModTimeNs") return r.number(e.LocalTime.ModTimeNs) ? 1u : 0u;
               if (f == "ChangeTimeNs") return r.number(e.LocalTime.ChangeTimeNs) ? 2u : 0u;
               return 0u;
             })
                 ? 2u
                 : 0u;
    }
    return 0u;
  });
  return parsed && r.atEnd();
}

}  // namespace

Result<Metadata> DecodeMetadata(std::string_view text) {
  Metadata m;
  if (readPlainMetadata(text, m, true)) return m;
  return DecodeJson<Metadata>(text);
}

Result<structs::ExtraData> DecodeExtraData(std::string_view text) {
  structs::ExtraData e;
  if (readPlainExtraData(text, e)) return e;
  return DecodeJson<structs::ExtraData>(text);
}

// Texts are still checked though not stored, so a record with a broken Path fails here just as it
// does in DecodeMetadata.
Result<MetadataKindAndSize> DecodeMetadataKindAndSize(std::string_view text) {
  Metadata m;
  if (!readPlainMetadata(text, m, false)) {
    auto full = DecodeJson<Metadata>(text);
    if (!full) return Fail(full.error());
    // Replaces the whole record, including fields the fast reader had filled before it gave up.
    m = std::move(*full);
  }
  return MetadataKindAndSize{m.FileType, m.Size};
}

}  // namespace orvane::sync
