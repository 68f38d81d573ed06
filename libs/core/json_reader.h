// Reading JSON text straight into records, without a tree in between.
//
// The reader takes only what it can take exactly as the tree road would:
// well-formed text, each field's key once, strings, booleans, whole numbers
// written without fraction or exponent, lists and records with a field list.
// A value of any other type is parsed on its own into a tree and read by its
// own reader. Anything else (and every error) makes it give up, and the
// caller decodes the whole text through the tree: one set of rules, and
// errors keep their texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/core/json.h"

namespace orvane::jsonx {

namespace reader {

// A cursor over the text. Each call skips the white space before its token
// and returns false when the text there is not what it reads (or not what
// this reader takes).
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) {}

  // Consumes `c` when it is the next token.
  bool Take(char c) {
    space();
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // Consumes a null when it is the next token.
  bool Null();
  bool Bool(bool& out);
  bool Text(std::string& out);
  // A key and the colon after it; the view lasts until the next call.
  bool Key(std::string_view& out);
  // A number written as a whole number that fits 64 bits.
  bool Integer(uint64_t& magnitude, bool& negative);
  // Checks and passes over one value of any kind.
  bool Skip();
  // Only white space left.
  bool AtEnd() {
    space();
    return p_ == end_;
  }
  // Where the next token starts, and where the cursor stands.
  const char* Next() {
    space();
    return p_;
  }
  const char* Here() const { return p_; }

  // Nesting past this depth is left to the tree, which has no such limit.
  bool Enter() { return ++depth_ <= kMaxDepth; }
  void Leave() { --depth_; }

 private:
  static constexpr int kMaxDepth = 128;

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // A string token. Its content, when asked for, is a piece of the text or,
  // when the string holds escapes, `buf` filled with it unescaped.
  bool string(std::string_view* view, std::string& buf);
  bool escape(std::string& out);
  bool literal(std::string_view word);
  bool number(bool* whole, uint64_t* magnitude, bool* negative);
  bool skipNested();

  std::string_view text_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::string key_;      // a key that held escapes
  std::string scratch_;  // a skipped string that held escapes
};

// The index of the first of `n` names equal to `key` without regard to case,
// looking from `from` on and wrapping around; `n` when none is.
size_t FindName(const std::string_view* names, size_t n, std::string_view key, size_t from);

template <typename T>
constexpr auto fieldsOf = orvaneJsonFields(Tag<T>{});

template <typename T>
constexpr size_t fieldCount = std::tuple_size_v<std::remove_cv_t<decltype(fieldsOf<T>)>>;

template <typename T, size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> namesOf(std::index_sequence<I...>) {
  return {std::get<I>(fieldsOf<T>).Name...};
}

template <typename T>
constexpr auto fieldNames = namesOf<T>(std::make_index_sequence<fieldCount<T>>{});

// Two fields whose names differ only in case would both take the same key;
// such a record is left to the tree.
template <typename T>
constexpr bool namesClash() {
  const auto& names = fieldNames<T>;
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t k = i + 1; k < names.size(); ++k) {
      if (EqualFoldAscii(names[i], names[k])) return true;
    }
  }
  return false;
}

template <typename T>
struct isList : std::false_type {};
template <typename U>
struct isList<std::vector<U>> : std::true_type {};

// The types read here; any other is read through its own tree.
template <typename T>
constexpr bool isElement = std::is_same_v<T, std::string> || isIntegerField<T> || hasFields<T>;

template <typename T>
bool read(Cursor& c, T& v);

template <typename T>
bool readInteger(Cursor& c, T& v) {
  uint64_t m = 0;
  bool negative = false;
  if (!c.Integer(m, negative)) return false;
  if (!negative) {
    if (!std::in_range<T>(m)) return false;
    v = static_cast<T>(m);
    return true;
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (m > kMinMagnitude) return false;
  const int64_t i = m == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(m);
  if (!std::in_range<T>(i)) return false;
  v = static_cast<T>(i);
  return true;
}

template <typename U>
bool readList(Cursor& c, std::vector<U>& v) {
  if (!c.Take('[') || !c.Enter()) return false;
  std::vector<U> out;
  if (!c.Take(']')) {
    do {
      U e{};
      if (!read(c, e)) return false;
      out.push_back(std::move(e));
    } while (c.Take(','));
    if (!c.Take(']')) return false;
  }
  c.Leave();
  v = std::move(out);
  return true;
}

template <typename T, typename C, typename M>
bool readField(Cursor& c, T& t, const FieldRef<C, M>& f) {
  if (!read(c, t.*(f.Member))) return false;
  if (f.Present != nullptr) t.*(f.Present) = true;
  return true;
}

template <typename T, size_t... I>
bool readFieldAt(Cursor& c, T& t, size_t i, std::index_sequence<I...>) {
  bool ok = false;
  (void)((i == I ? (ok = readField(c, t, std::get<I>(fieldsOf<T>)), true) : false) || ...);
  return ok;
}

template <typename T>
bool readRecord(Cursor& c, T& t) {
  constexpr size_t n = fieldCount<T>;
  if constexpr (namesClash<T>()) {
    return false;
  } else {
    if (!c.Take('{') || !c.Enter()) return false;
    // A key met twice (or two spellings of one key) is left to the tree,
    // which decides which of them counts.
    std::array<bool, n> seen{};
    size_t next = 0;
    if (!c.Take('}')) {
      do {
        std::string_view key;
        if (!c.Key(key)) return false;
        const size_t i = FindName(fieldNames<T>.data(), n, key, next);
        if (i == n) {
          if (!c.Skip()) return false;
          continue;
        }
        if (seen[i]) return false;
        seen[i] = true;
        next = i + 1;
        if (c.Null()) continue;  // a null field keeps its value
        if (!readFieldAt(c, t, i, std::make_index_sequence<n>{})) return false;
      } while (c.Take(','));
      if (!c.Take('}')) return false;
    }
    c.Leave();
    return true;
  }
}

// A value of a type with a reader of its own: its text is parsed alone and
// handed to that reader, as the tree road hands it the same subtree.
template <typename T>
bool readByTree(Cursor& c, T& v) {
  const char* from = c.Next();
  if (!c.Skip()) return false;
  Json j = Json::parse(from, c.Here(), nullptr, false);
  if (j.is_discarded()) return false;
  try {
    j.get_to(v);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

template <typename T>
bool read(Cursor& c, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return c.Text(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return c.Bool(v);
  } else if constexpr (isIntegerField<T>) {
    return readInteger(c, v);
  } else if constexpr (hasFields<T>) {
    return readRecord(c, v);
  } else if constexpr (isList<T>::value) {
    if constexpr (isElement<typename T::value_type>) {
      return readList(c, v);
    } else {
      return readByTree(c, v);
    }
  } else {
    return readByTree(c, v);
  }
}

}  // namespace reader

template <typename T>
bool ReadRecord(std::string_view text, T& out) {
  reader::Cursor c(text);
  return reader::read(c, out) && c.AtEnd();
}

}  // namespace orvane::jsonx
