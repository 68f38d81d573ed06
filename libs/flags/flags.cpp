/*
 * Turns command-line arguments into values in typed variables. Registering a flag writes its
 * default into the target, wraps the target in a small Value adapter and files it by name in a
 * sorted map. Parse copies the arguments into args_ and has ParseOne take flags off the front
 * until it meets something else, so the positional arguments are what remains there. A bad
 * argument is printed with the usage by the member Fail, and Parse then returns the error or exits
 * as handling_ says. Registration must come before Parse, since an unknown name is an error.
 */
#include "libs/flags/flags.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include "libs/fmtv/fmtv.h"

namespace orvane::libs::flags {

const Error ErrHelp = Error::Sentinel("flag: help requested");

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(Sprintf("parsing %q: invalid syntax", s));
}

// The sign is taken off first and the digits are read as an unsigned magnitude, because the lowest
// negative value has no positive counterpart. With bits at 32 the limit is 2147483648: allowed
// after a minus, refused without one. bits must be from 1 to 64 for the shift to be valid.
Result<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(Sprintf("parsing %q: invalid syntax", s));
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, 10);
  // Comes before the range check: on overflow from_chars still moves past all the digits, so only
  // text with something else in it, such as "12x" or a second sign, is a syntax error.
  if (end != digits.data() + digits.size()) return Fail(Sprintf("parsing %q: invalid syntax", s));
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min| of the signed range
  if (ec == std::errc::result_out_of_range || (neg ? mag > limit : mag >= limit)) {
    return Fail(Sprintf("parsing %q: value out of range", s));
  }
  // Negating while still unsigned avoids signed overflow: a magnitude of 2^63 wraps to itself and
  // the cast gives INT64_MIN.
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

namespace {

// Works on a variable it does not own, so one passed to BoolVar must live as long as the set may
// parse or print it. A failed Set leaves the variable as it was.
class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override { return *p_ ? "true" : "false"; }
  Error Set(std::string_view text) override {
    auto v = ParseBool(text);
    if (!v) return Error("parse error");
    *p_ = *v;
    return {};
  }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }

 private:
  bool* p_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t* p) : p_(p) {}
  std::string String() const override { return std::to_string(*p_); }
  Error Set(std::string_view text) override {
    auto v = ParseInt(text);
    if (!v) return Error(v.error().Message().find("range") != std::string::npos ? "value out of range" : "parse error");
    *p_ = *v;
    return {};
  }
  std::string TypeName() const override { return "int"; }

 private:
  int64_t* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string TypeName() const override { return "string"; }

 private:
  std::string* p_;
};

}  // namespace

FlagSet::FlagSet(std::string name, ErrorHandling handling) : name_(std::move(name)), handling_(handling) {}

void FlagSet::Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage) {
  if (flags_.count(name) != 0) {
    Write(Sprintf("%s flag redefined: %s\n", name_, name));
    AssertFail("flag redefined: " + name);
  }
  // Records the current text as the default, so the caller must have stored the default already.
  // The Flag keeps a plain pointer and owned_ keeps the object; moving the unique_ptr does not
  // move the object, so the pointer stays valid.
  Flag f{name, usage, value.get(), value->String()};
  owned_.push_back(std::move(value));
  flags_.emplace(name, std::move(f));
}

void FlagSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  Var(std::make_unique<BoolValue>(p), name, usage);
}
void FlagSet::IntVar(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  *p = def;
  Var(std::make_unique<IntValue>(p), name, usage);
}
void FlagSet::StringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage) {
  *p = def;
  Var(std::make_unique<StringValue>(p), name, usage);
}
bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  // Each bool has its own heap allocation, so the pointer handed out survives growth of the
  // vector.
  bools_.push_back(std::make_unique<bool>());
  BoolVar(bools_.back().get(), name, def, usage);
  return bools_.back().get();
}
int64_t* FlagSet::Int(const std::string& name, int64_t def, const std::string& usage) {
  ints_.push_back(std::make_unique<int64_t>());
  IntVar(ints_.back().get(), name, def, usage);
  return ints_.back().get();
}
std::string* FlagSet::String(const std::string& name, const std::string& def, const std::string& usage) {
  strings_.push_back(std::make_unique<std::string>());
  StringVar(strings_.back().get(), name, def, usage);
  return strings_.back().get();
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

std::vector<const Flag*> FlagSet::All() const {
  std::vector<const Flag*> out;
  for (const auto& [_, f] : flags_) out.push_back(&f);
  return out;
}

// A failure here is only returned: nothing is printed and ExitOnError has no effect.
Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Error(Sprintf("no such flag -%v", name));
  return it->second.value->Set(value);
}

void FlagSet::Write(std::string_view s) const {
  if (out_) {
    out_(s);
    return;
  }
  // write may take only part of the text, so the rest is sent again, and an interrupted call is
  // retried. Any other failure drops the remaining text.
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void FlagSet::PrintDefaults() const {
  std::string b;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string type = f.value->TypeName();
    if (!type.empty()) line += " " + type;
    // A one-letter flag without a type fits on the same line as its usage.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      if (c == '\n') line += "\n    \t";
      else line.push_back(c);
    }
    bool zero = f.defValue.empty() || f.defValue == "0" || f.defValue == "false";
    if (!zero) line += type == "string" ? Sprintf(" (default %q)", f.defValue) : Sprintf(" (default %v)", f.defValue);
    b += line + "\n";
  }
  Write(b);
}

void FlagSet::PrintUsage() const {
  if (usage_) {
    usage_();
    return;
  }
  Write(name_.empty() ? std::string("Usage:\n") : Sprintf("Usage of %s:\n", name_));
  PrintDefaults();
}

Error FlagSet::Fail(std::string message) {
  Write(message + "\n");
  PrintUsage();
  return Error(std::move(message));
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, because the erase below destroys the element.
  const std::string s = args_[0];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return tl::unexpected<Error>(Fail(Sprintf("bad flag syntax: %s", s)));
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Only the first = splits, so -log_dir=a=b gives the value a=b. hasValue is kept apart from the
  // text so that -log_dir= sets an empty string and does not take the next argument.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  // Looked up before the help names, so a set may register its own h or help flag.
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      PrintUsage();
      return tl::unexpected<Error>(ErrHelp);
    }
    return tl::unexpected<Error>(Fail(Sprintf("flag provided but not defined: -%s", name)));
  }
  Flag& f = it->second;
  if (f.value->IsBoolFlag()) {
    if (hasValue) {
      if (Error err = f.value->Set(value)) {
        return tl::unexpected<Error>(Fail(Sprintf("invalid boolean value %q for -%s: %v", value, name, err)));
      }
    } else if (Error err = f.value->Set("true")) {
      return tl::unexpected<Error>(Fail(Sprintf("invalid boolean flag %s: %v", name, err)));
    }
    return true;
  }
  // The next argument is taken whatever it looks like, so -n -2 stores -2.
  if (!hasValue && !args_.empty()) {
    value = args_[0];
    args_.erase(args_.begin());
    hasValue = true;
  }
  if (!hasValue) return tl::unexpected<Error>(Fail(Sprintf("flag needs an argument: -%s", name)));
  if (Error err = f.value->Set(value)) {
    return tl::unexpected<Error>(Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, err)));
  }
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    auto r = ParseOne();
    if (r && *r) continue;
    if (r) return {};
    if (handling_ == ErrorHandling::ExitOnError) {
      // Asking for help is not a mistake: the usage has been printed.
      std::exit(Is(r.error(), ErrHelp) ? 0 : 2);
    }
    return r.error();
  }
}

Error FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

FlagSet& CommandLine() {
  // Built on first use, so static initialisers in other source files can register flags in any
  // order, and never deleted, so it stays usable while the process exits.
  static FlagSet* set = new FlagSet(program_invocation_short_name, ErrorHandling::ExitOnError);
  return *set;
}

}  // namespace orvane::libs::flags
