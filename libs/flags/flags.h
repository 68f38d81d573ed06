// Command-line flags.
//
// Flags are written with one leading dash (two are accepted too):
//   -name=value   -name value   -boolflag   -boolflag=false
// Parsing stops at the first argument that is not a flag, at a lone "-",
// and after "--". The remaining arguments are available through Args().
// "-h", "-help" or an unknown flag print the usage; with ExitOnError (the
// process-wide set) a bad command line then ends the process with code 2.
//
// Components register their options in the process-wide set CommandLine()
// before main parses it, so they can be given beside the program's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/error.h"

namespace orvane::libs::flags {

// A flag's value. Set parses and stores a text; String shows the current
// value (used for the default in the usage text).
class Value {
 public:
  virtual ~Value() = default;
  virtual std::string String() const = 0;
  virtual Error Set(std::string_view text) = 0;
  // Bool flags may be given bare ("-x" means "-x=true").
  virtual bool IsBoolFlag() const { return false; }
  // Name of the value's type in the usage text; empty shows none.
  virtual std::string TypeName() const { return "value"; }
};

struct Flag {
  std::string name;
  std::string usage;
  Value* value = nullptr;
  std::string defValue;  // String() of the value when registered
};

// Returned by Parse for -h / -help (with ContinueOnError).
extern const Error ErrHelp;

// Parsers of the value texts, shared with Value implementations elsewhere.
// Booleans: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);
// A decimal integer with an optional sign, in the range of `bits` bits.
Result<int64_t> ParseInt(std::string_view s, int bits = 64);

enum class ErrorHandling { ContinueOnError, ExitOnError };

class FlagSet {
 public:
  explicit FlagSet(std::string name, ErrorHandling handling = ErrorHandling::ContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration. The returned pointers stay valid as long as the set.
  // Registering a name twice is a programming error and ends the process.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  int64_t* Int(const std::string& name, int64_t def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void IntVar(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void StringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage);
  // A value of the caller's own type; the set keeps it.
  void Var(std::unique_ptr<Value> value, const std::string& name, const std::string& usage);

  // Parses the arguments without the program name. With ExitOnError a
  // failure prints its message and the usage and exits with 2.
  Error Parse(const std::vector<std::string>& args);
  Error Parse(int argc, char** argv);  // skips argv[0]
  bool Parsed() const { return parsed_; }

  // Sets a registered flag by name, as if given on the command line.
  Error Set(std::string_view name, std::string_view value);
  const Flag* Lookup(std::string_view name) const;
  // Flags in name order.
  std::vector<const Flag*> All() const;

  const std::vector<std::string>& Args() const { return args_; }

  // Where usage and errors go; standard error when unset.
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  // Replaces the default usage printer ("Usage of <name>:" and the flags).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void PrintDefaults() const;
  void PrintUsage() const;
  const std::string& Name() const { return name_; }

 private:
  Error Fail(std::string message);
  void Write(std::string_view s) const;
  // One argument at args_[0]; true when a flag was consumed.
  Result<bool> ParseOne();

  std::string name_;
  ErrorHandling handling_;
  std::atomic<bool> parsed_ = false;  // read by the logger from any thread
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::string> args_;
  std::function<void(std::string_view)> out_;
  std::function<void()> usage_;
};

// The process-wide set, named after the program, exiting on a bad flag.
FlagSet& CommandLine();

}  // namespace orvane::libs::flags
