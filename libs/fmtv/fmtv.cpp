/*
 * Formats typed arguments into text appended to a caller's string, in the style of printf with
 * Go's verbs. AppendFormat scans the format, collects flags, width and precision into a VerbFlags
 * and passes it with the next argument to FormatValue; FormatArg then picks a formatter by the
 * argument's kind, and most results reach the output through Pad. AppendPrint and AppendPrintln
 * skip the format and print each argument as a plain %v. Mistakes in a format do not fail: they
 * appear in the output as a %! marker.
 */
#include "libs/fmtv/fmtv.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "libs/core/utf8.h"

namespace orvane::libs {

// The text is moved into the Arg, so a temporary string can be passed; owns_ records that it lives
// there.
Arg Arg::OwnedText(std::string s, const char* type) {
  Arg a;
  a.kind_ = Kind::Str;
  a.type_ = type;
  a.owns_ = true;
  a.owned_ = std::move(s);
  return a;
}

namespace {

// -1 means that no width or precision was given, which differs from 0: %.0d prints nothing for
// zero, while %d prints 0. A default object stands for a plain %v.
struct VerbFlags {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// Decodes one UTF-8 sequence at s[i]; returns the rune (or -1 for an invalid
// byte) and sets `len` to the bytes consumed (1 for an invalid byte).
int32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  int n;
  int32_t r;
  // Smallest code point that needs this many bytes. A needlessly long form is refused by comparing
  // against it: C0 80 decodes to 0, below 0x80.
  int32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    len = 1;
    return -1;
  }
  // A sequence cut off by the end of the text consumes only its first byte, so the bytes after it
  // are decoded on their own.
  if (i + n > s.size()) {
    len = 1;
    return -1;
  }
  for (int k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      len = 1;
      return -1;
    }
    // Each following byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 = 0xE9.
    r = (r << 6) | (cc & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    len = 1;
    return -1;
  }
  len = n;
  return r;
}

void AppendRune(std::string& out, int32_t r) {
  // Surrogates and values outside Unicode become U+FFFD, so the output gets valid UTF-8 even for
  // the -1 that DecodeRune returns.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  AppendUtf8(out, static_cast<uint32_t>(r));
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    // len is at least 1 even for an invalid byte, so the loop always advances and such a byte
    // counts as one rune.
    DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

void AppendHex(std::string& out, uint64_t v, int width, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[16];
  int n = 0;
  // Digits are produced lowest first and copied out backwards. Running at least once gives zero
  // its digit, and 16 places hold any 64-bit value.
  do {
    buf[n++] = digits[v & 15];
    v >>= 4;
  } while (v != 0);
  for (int k = n; k < width; ++k) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

bool IsPrintableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xFFFD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  return true;
}

void AppendEscapedRune(std::string& out, int32_t r, char quote, bool asciiOnly) {
  if (r == quote || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  // Comes after the test for quote and backslash, which are printable themselves. asciiOnly
  // matters only from 0x80 up.
  if (r < 0x80 ? IsPrintableRune(r) : (!asciiOnly && IsPrintableRune(r))) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    AppendHex(out, static_cast<uint64_t>(r), 2, false);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, static_cast<uint64_t>(r), 4, false);
  } else {
    out += "\\U";
    AppendHex(out, static_cast<uint64_t>(r), 8, false);
  }
}

// Double-quoted with escapes; invalid UTF-8 bytes come out as \xNN.
std::string Quote(std::string_view s, bool asciiOnly) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, len);
    if (r < 0) {
      out += "\\x";
      // The byte is read from the text again because r is just -1 here.
      AppendHex(out, static_cast<unsigned char>(s[i]), 2, false);
    } else {
      AppendEscapedRune(out, r, '"', asciiOnly);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(int64_t r, bool asciiOnly) {
  std::string out = "'";
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  AppendEscapedRune(out, static_cast<int32_t>(r), '\'', asciiOnly);
  out.push_back('\'');
  return out;
}

// Pads `body` to the width; `zeroOk` allows zero padding after a sign or
// radix prefix of length `prefixLen`.
void Pad(std::string& out, std::string_view body, const VerbFlags& sp, bool zeroOk = false, size_t prefixLen = 0) {
  size_t n = RuneCount(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && zeroOk) {
    // Zeros go between the prefix and the digits: -42 with %06d has a fill of 3 and a prefix of 1,
    // giving -00042.
    out += body.substr(0, prefixLen);
    out.append(fill, '0');
    out += body.substr(prefixLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void FormatInteger(std::string& out, bool negative, uint64_t mag, const VerbFlags& sp) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (sp.verb) {
    case 'b': base = 2; if (sp.sharp) prefix = "0b"; break;
    case 'o': base = 8; if (sp.sharp) prefix = "0"; break;
    case 'O': base = 8; prefix = "0o"; break;
    case 'x': base = 16; if (sp.sharp) prefix = "0x"; break;
    case 'X': base = 16; upper = true; if (sp.sharp) prefix = "0X"; break;
    default: break;
  }
  // Base 2 needs the most room, 64 digits.
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (upper) {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (sp.prec >= 0) {
    // With precision 0 the value zero has no digits at all, leaving only a sign or prefix, if
    // there is one.
    if (sp.prec == 0 && mag == 0) digits.clear();
    while (digits.size() < static_cast<size_t>(sp.prec)) digits.insert(digits.begin(), '0');
  }
  std::string sign;
  if (negative) sign = "-";
  else if (sp.plus) sign = "+";
  else if (sp.space) sign = " ";
  std::string body = sign + prefix + digits;
  // An explicit precision turns zero padding off: 7 with %06.3d becomes 007 and is then filled
  // with three spaces.
  Pad(out, body, sp, sp.prec < 0, sign.size() + prefix.size());
}

// The shortest text that reads back as the same double. %v and %g use the
// exponent form when the decimal exponent is below -4 or at least 6, so
// 123456 stays as it is and 1000000 reads 1e+06.
std::string ShortestFloat(double v, char verb, bool upper) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (verb == 'e' || verb == 'E' || exp < -4 || exp >= 6) {
    if (upper) sci[e] = 'E';
    return sci;
  }
  // Only exponents from -4 to 5 get here, so the fixed form is short enough for buf.
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

void FormatFloat(std::string& out, double v, const VerbFlags& sp) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v < 0 ? "-Inf" : "+Inf";
  } else {
    char verb = sp.verb == 'v' ? 'g' : sp.verb;
    bool upper = verb == 'E' || verb == 'G';
    if (sp.prec < 0 && (verb == 'g' || verb == 'G')) {
      body = ShortestFloat(v, verb, upper);
    } else {
      int prec = sp.prec < 0 ? 6 : sp.prec;
      char fmtbuf[8];
      std::snprintf(fmtbuf, sizeof fmtbuf, "%%.*%c", verb == 'F' ? 'f' : verb);
      char buf[512];
      int n = std::snprintf(buf, sizeof buf, fmtbuf, prec, v);
      if (n < 0) n = 0;
      // snprintf returns the full length even when it had to cut the text. A large value under %f
      // or a high precision can exceed the buffer, so it is printed again into a string of the
      // right size, with one byte more for the terminator.
      if (n >= static_cast<int>(sizeof buf)) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(big.data(), big.size(), fmtbuf, prec, v);
        big.resize(static_cast<size_t>(n));
        body = std::move(big);
      } else {
        body.assign(buf, static_cast<size_t>(n));
      }
    }
    if (body[0] != '-') {
      if (sp.plus) body.insert(body.begin(), '+');
      else if (sp.space) body.insert(body.begin(), ' ');
    }
  }
  bool signed_ = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ');
  // NaN and infinities are filled with spaces, never zeros. For a number the zeros follow the
  // sign: 3.14159 with %+07.2f gives +003.14.
  Pad(out, body, sp, std::isfinite(v), signed_ ? 1 : 0);
}

void FormatText(std::string& out, std::string_view s, const VerbFlags& sp) {
  switch (sp.verb) {
    case 'q':
      Pad(out, Quote(s, sp.plus), sp);
      return;
    case 'x':
    case 'X': {
      std::string body;
      // Works on bytes, not runes. For the text hi, %x gives 6869, %#x gives 0x6869, and adding
      // the space flag gives 68 69 or 0x68 0x69.
      for (size_t i = 0; i < s.size(); ++i) {
        if (sp.space && i > 0) body.push_back(' ');
        if (sp.sharp && (sp.space || i == 0)) body += sp.verb == 'x' ? "0x" : "0X";
        AppendHex(body, static_cast<unsigned char>(s[i]), 2, sp.verb == 'X');
      }
      Pad(out, body, sp);
      return;
    }
    default: {
      if (sp.prec >= 0) {
        // Precision cuts the text to that many runes.
        size_t i = 0;
        for (int n = 0; n < sp.prec && i < s.size(); ++n) {
          size_t len;
          DecodeRune(s, i, len);
          i += len;
        }
        s = s.substr(0, i);
      }
      Pad(out, s, sp);
      return;
    }
  }
}

// Writes a readable form, not JSON: strings are unquoted and items are separated by spaces. An
// object with a=1 and b=2 reads {a:1 b:2} with names and {1 2} without.
void AppendJsonValue(std::string& out, const Json& j, bool withNames) {
  switch (j.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(' ');
        first = false;
        if (withNames) {
          out += it.key();
          out.push_back(':');
        }
        AppendJsonValue(out, it.value(), withNames);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(' ');
        first = false;
        AppendJsonValue(out, e, withNames);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string: out += j.get_ref<const std::string&>(); return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(j.get<int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); return;
    case Json::value_t::number_float: out += ShortestFloat(j.get<double>(), 'v', false); return;
    case Json::value_t::null: out += "<nil>"; return;
    default: out += j.dump(); return;
  }
}

void FormatArg(std::string& out, const Arg& a, const VerbFlags& sp);

// "+" on %v asks for field names, not for a sign.
void FormatValue(std::string& out, const Arg& a, const VerbFlags& sp) {
  // Records and lists keep the plus. A list hands it to each element through this function again,
  // so records inside it show their names while numbers get no sign. %+d is not affected.
  if (sp.verb == 'v' && sp.plus && a.kind() != Arg::Kind::Record && a.kind() != Arg::Kind::List) {
    VerbFlags plain = sp;
    plain.plus = false;
    FormatArg(out, a, plain);
  } else {
    FormatArg(out, a, sp);
  }
}

// Prints the verb, the type and the value, as in %!d(TYPE=hi) for the text hi. The value goes back
// to FormatArg as a plain %v, which each kind accepts, so the two functions cannot call each other
// endlessly.
void BadVerb(std::string& out, const Arg& a, char verb) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  out += a.type();
  out.push_back('=');
  FormatArg(out, a, VerbFlags{});
  out.push_back(')');
}

void FormatArg(std::string& out, const Arg& a, const VerbFlags& sp) {
  const char verb = sp.verb;
  if (verb == 'T') {
    Pad(out, a.type(), sp);
    return;
  }
  switch (a.kind()) {
    case Arg::Kind::Bool:
      if (verb == 'v' || verb == 't') return Pad(out, a.b() ? "true" : "false", sp);
      return BadVerb(out, a, verb);
    case Arg::Kind::Char:
      // These verbs write the character's byte as it is; the others treat it as a number, so 'A'
      // with %d gives 65.
      if (verb == 'v' || verb == 's' || verb == 'c') {
        std::string s(1, static_cast<char>(a.i()));
        return Pad(out, s, sp);
      }
      [[fallthrough]];
    case Arg::Kind::Int:
    case Arg::Kind::Uint: {
      bool neg = a.kind() != Arg::Kind::Uint && a.i() < 0;
      // Subtracting in unsigned arithmetic gives the right magnitude for INT64_MIN too, which
      // could not be negated as a signed value.
      uint64_t mag = a.kind() == Arg::Kind::Uint ? a.u()
                     : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i())
                           : static_cast<uint64_t>(a.i());
      switch (verb) {
        case 'v': case 'd': case 'b': case 'o': case 'O': case 'x': case 'X':
          return FormatInteger(out, neg, mag, sp);
        case 'c': {
          std::string s;
          AppendRune(s, neg || mag > 0x10FFFF ? 0xFFFD : static_cast<int32_t>(mag));
          return Pad(out, s, sp);
        }
        case 'q':
          return Pad(out, QuoteRune(neg || mag > 0x10FFFF ? -1 : static_cast<int64_t>(mag), sp.plus), sp);
        case 'U': {
          std::string s = "U+";
          AppendHex(s, mag, 4, true);
          return Pad(out, s, sp);
        }
        default: return BadVerb(out, a, verb);
      }
    }
    case Arg::Kind::Float:
      switch (verb) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          return FormatFloat(out, a.f(), sp);
        default: return BadVerb(out, a, verb);
      }
    case Arg::Kind::Str:
      switch (verb) {
        case 'v': case 's': case 'q': case 'x': case 'X': return FormatText(out, a.str(), sp);
        default: return BadVerb(out, a, verb);
      }
    case Arg::Kind::Err:
      // An Err argument without an error prints <nil> under %v and %s; other verbs are reported as
      // bad.
      if (!a.err()) {
        if (verb == 'v' || verb == 's') return Pad(out, "<nil>", sp);
        return BadVerb(out, a, verb);
      }
      switch (verb) {
        case 'v': case 's': case 'q': case 'x': case 'X': return FormatText(out, a.err().Message(), sp);
        default: return BadVerb(out, a, verb);
      }
    case Arg::Kind::Ptr: {
      if (verb != 'v' && verb != 'p') return BadVerb(out, a, verb);
      if (a.p() == nullptr) return Pad(out, verb == 'p' ? "0x0" : "<nil>", sp);
      std::string s = "0x";
      AppendHex(s, reinterpret_cast<uintptr_t>(a.p()), 1, false);
      return Pad(out, s, sp);
    }
    case Arg::Kind::Record: {
      std::string s;
      // Apart from %T, the verb is not looked at for a record; only the flags and the width count.
      AppendJsonValue(s, a.json(), sp.plus || sp.sharp);
      return Pad(out, s, sp);
    }
    case Arg::Kind::List: {
      // The brackets stay outside the padding, and width, flags and verb apply to each element: 1
      // and 2 with %3d give [  1   2].
      out.push_back('[');
      bool first = true;
      for (const Arg& e : a.list()) {
        if (!first) out.push_back(' ');
        first = false;
        FormatValue(out, e, sp);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

void AppendFormat(std::string& out, std::string_view format, std::span<const Arg> args) {
  size_t argNum = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    VerbFlags sp;
    // Flags.
    for (; i < n; ++i) {
      char c = format[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = true;
      else break;
    }
    // Width and precision; large values are capped so a hostile format
    // cannot make us allocate without bound.
    auto readNum = [&](int& dst) {
      int v = 0;
      bool any = false;
      while (i < n && format[i] >= '0' && format[i] <= '9') {
        // Capping at each digit, not at the end, also keeps the multiplication from overflowing an
        // int.
        v = std::min(v * 10 + (format[i] - '0'), 100000);
        ++i;
        any = true;
      }
      // Without digits the target keeps its value: the width stays -1, and the precision stays at
      // the 0 set after the dot, so %.f means %.0f.
      if (any) dst = v;
    };
    readNum(sp.width);
    if (i < n && format[i] == '.') {
      ++i;
      sp.prec = 0;
      readNum(sp.prec);
    }
    // The format ended inside a verb, so "50%" gives 50%!(NOVERB). Leaving the loop still lets
    // unused arguments be reported below.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    size_t vlen;
    int32_t verbRune = DecodeRune(format, i, vlen);
    i += vlen;
    if (verbRune == '%') {
      out.push_back('%');
      continue;
    }
    if (verbRune < 0 || verbRune >= 0x80) {
      out += "%!";
      AppendRune(out, verbRune);
      // An unknown verb uses up its argument too, so the verbs after it keep their own.
      if (argNum < args.size()) {
        out.push_back('(');
        out += args[argNum].type();
        out.push_back('=');
        FormatArg(out, args[argNum], VerbFlags{});
        out.push_back(')');
        ++argNum;
      } else {
        out += "(MISSING)";
      }
      continue;
    }
    sp.verb = static_cast<char>(verbRune);
    if (sp.minus) sp.zero = false;
    if (argNum >= args.size()) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    FormatValue(out, args[argNum++], sp);
  }
  // Arguments that no verb used are listed at the end: %d with 1 and 2 gives 1%!(EXTRA TYPE=2),
  // where TYPE is the second argument's type name.
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      out += args[k].type();
      out.push_back('=');
      FormatArg(out, args[k], VerbFlags{});
    }
    out.push_back(')');
  }
}

void AppendPrint(std::string& out, std::span<const Arg> args) {
  bool prevText = false;
  for (size_t k = 0; k < args.size(); ++k) {
    bool isText = args[k].kind() == Arg::Kind::Str;
    // A space goes only between two neighbours that are both not text: "n=", 1 and 2 give n=1 2.
    // AppendPrintln puts one between all arguments.
    if (k > 0 && !isText && !prevText) out.push_back(' ');
    FormatArg(out, args[k], VerbFlags{});
    prevText = isText;
  }
}

void AppendPrintln(std::string& out, std::span<const Arg> args) {
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out.push_back(' ');
    FormatArg(out, args[k], VerbFlags{});
  }
  out.push_back('\n');
}

}  // namespace orvane::libs
