// Leveled logging into one log file per process.
//
//   auto log = orvane::libs::NewLogger("FolderManager");
//   log.Infof("folder %v started", id);
//   if (log.V(5)) log.Debugf("state %+v", state);   // nothing is formatted when off
//   log.Errorln("cannot open", path, err);
//
// Every line reads
//   I0315 14:03:07.000123    4120 folder.cpp:88] [INFO] FolderManager -- started
// : severity letter (I, W, E, F), month and day, local time to the
// microsecond, process id (7 wide), source file and line of the call, then
// the text. The bracketed word is INFO at every severity; the letter tells
// the severity. Lines go to "<program>.log" in -log_dir or else in the
// user's own log folder ($XDG_STATE_HOME/orvane/log, else
// ~/.local/state/orvane/log), never in a folder shared by all users. The
// file is created 0600 and never opened through a symbolic link, when it
// belongs to another user or when it has a second hard link; it is flushed
// every second and rotated at 50 MiB keeping at most ten numbered
// predecessors. ERROR and above also go to standard
// error. A FATAL line ends the process with code 255.
//
// Call sites: the file and line come from std::source_location, captured by
// the first parameter's converting constructor (`FormatAt` for the ...f
// forms, `ArgAt` for the ...ln forms). Callers write plain calls; they must
// not wrap the logger calls in helpers of their own if they want their own
// line numbers.
//
// Options (registered in the process-wide flag set): -logtostderr,
// -alsologtostderr, -v, -stderrthreshold, -vmodule, -log_backtrace_at,
// -log_dir. Lines written before the command line is parsed go to standard
// error only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "libs/core/error.h"
#include "libs/core/json.h"
#include "libs/flags/flags.h"
#include "libs/fmtv/fmtv.h"

namespace re2 {
class RE2;
}

namespace orvane::libs {

enum Severity : int32_t { kSeverityInfo = 0, kSeverityWarning = 1, kSeverityError = 2, kSeverityFatal = 3 };
using Level = int32_t;

inline constexpr uint64_t kLogMaxSize = 52428800;  // 50 MiB
inline constexpr int kLogMaxReservedNum = 10;

// A format text together with the place it was written.
struct FormatAt {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  FormatAt(const S& s, std::source_location l = std::source_location::current())  // NOLINT: implicit on purpose
      : format(s), loc(l) {}
  std::string_view format;
  std::source_location loc;
};

// The first operand of an ...ln call together with the place of the call.
struct ArgAt {
  template <typename T>
  ArgAt(const T& v, std::source_location l = std::source_location::current())  // NOLINT: implicit on purpose
      : arg(v), loc(l) {}
  Arg arg;
  std::source_location loc;
};

// What the logging core takes from its surroundings; tests replace it.
struct LogEnv {
  std::function<std::chrono::system_clock::time_point()> now;
  int64_t pid = 0;
  std::string host;     // up to the first "."
  std::string program;  // base name of the program
  // The user's own log folder, tried after -log_dir and created (0700) when
  // missing.
  std::string defaultDir;
  std::function<void(std::string_view)> writeStderr;
  std::function<bool()> parsed;  // has the command line been parsed?
  uint64_t maxSize = kLogMaxSize;

  // The real process: system clock, getpid, host name, standard error,
  // the process-wide flag set, the user's log folder.
  static LogEnv Process();
  // The user's log folder as the environment names it: $XDG_STATE_HOME
  // (when absolute) or $HOME/.local/state, then "/orvane/log"; the home
  // directory of the user's account when $HOME is not set.
  static std::string UserLogDir();
};

class Logger;

// The logging state of one process (tests make their own).
// Lock order: mu_ only; nothing else is taken while it is held.
class LoggingCore {
 public:
  explicit LoggingCore(LogEnv env);
  ~LoggingCore();
  LoggingCore(const LoggingCore&) = delete;
  LoggingCore& operator=(const LoggingCore&) = delete;

  // Adds -logtostderr, -v, ... bound to this core.
  void RegisterFlags(flags::FlagSet& fs);

  Logger NewLogger(std::string prefix);

  // Is verbosity `level` on at this call site (-v, then -vmodule)?
  bool V(Level level, const std::source_location& loc);

  // Writes one line: header for `loc`, then `text`, a newline added when
  // missing. FATAL does not return.
  void Log(Severity s, const std::source_location& loc, std::string_view text);

  // Writes the buffered lines to the file and forces them to disk.
  void Flush();
  // Stops the flush thread and flushes; later lines are written unbuffered.
  void Close();

  // The header of a line, exposed for tests.
  std::string FormatHeader(Severity s, std::string_view file, int line) const;

 private:
  struct ModulePat {
    std::string pattern;
    bool literal = false;
    Level level = 0;
    std::shared_ptr<re2::RE2> glob;
  };
  class OptionValue;
  friend class OptionValue;

  void Output(std::unique_lock<std::mutex>& lk, Severity s, std::string& line, const std::source_location& loc);
  Error CreateFile();
  Error WriteFile(std::string_view data);
  Error Rotate();
  Error FlushLocked(bool sync);
  void WriteStderr(std::string_view s) { env_.writeStderr(s); }
  [[noreturn]] void ErrorExit(std::unique_lock<std::mutex>& lk, const Error& err);
  [[noreturn]] void FatalExit(std::unique_lock<std::mutex>& lk);
  void SetVState(Level v, std::vector<ModulePat> filter, bool setFilter);
  Error SetOption(std::string_view name, std::string_view value);
  std::string GetOption(std::string_view name) const;

  LogEnv env_;
  std::atomic<bool> toStderr_ = false;
  std::atomic<bool> alsoToStderr_ = false;
  std::atomic<int32_t> stderrThreshold_ = kSeverityError;
  std::atomic<int32_t> verbosity_ = 0;
  std::atomic<int32_t> filterLength_ = 0;

  mutable std::mutex mu_;
  std::vector<ModulePat> vmodule_;                                  // guarded by mu_
  std::map<std::pair<const char*, uint32_t>, Level> vmap_;          // guarded by mu_
  std::string traceFile_;                                           // guarded by mu_
  int traceLine_ = 0;                                               // guarded by mu_
  std::string logDir_;                                              // guarded by mu_
  std::vector<std::string> dirs_;                                   // guarded by mu_, fixed at first create
  int fd_ = -1;                                                     // guarded by mu_
  std::string filename_;                                            // guarded by mu_
  std::string buf_;                                                 // guarded by mu_
  uint64_t nbytes_ = 0;                                             // guarded by mu_
  bool closed_ = false;                                             // guarded by mu_
  bool exiting_ = false;                                            // guarded by mu_

  std::condition_variable_any flushCv_;
  std::jthread flusher_;
};

// The process-wide core; its options live in flags::CommandLine().
LoggingCore& Logging();

// A named logger: a cheap value (prefix, verbosity level, core).
class Logger {
 public:
  // The default logger ("default") of the process.
  Logger();
  Logger(std::shared_ptr<const std::string> prefix, LoggingCore* core) : prefix_(std::move(prefix)), core_(core) {}

  // A copy whose Debug calls need verbosity `level`. Tests true when that
  // verbosity is on, so `if (log.V(5)) ...` skips the work when it is off.
  Logger V(Level level) const {
    Logger c = *this;
    c.v_ = level;
    return c;
  }
  explicit operator bool() const { return Enabled(); }

  template <typename... A>
  void Debugf(FormatAt f, const A&... a) const {
    if (Enabled()) Writef(kSeverityInfo, f, a...);
  }
  template <typename... A>
  void Debugln(ArgAt first, const A&... rest) const {
    if (Enabled()) Writeln(kSeverityInfo, first, rest...);
  }
  template <typename... A>
  void Infof(FormatAt f, const A&... a) const { Writef(kSeverityInfo, f, a...); }
  template <typename... A>
  void Infoln(ArgAt first, const A&... rest) const { Writeln(kSeverityInfo, first, rest...); }
  template <typename... A>
  void Warningf(FormatAt f, const A&... a) const { Writef(kSeverityWarning, f, a...); }
  template <typename... A>
  void Warningln(ArgAt first, const A&... rest) const { Writeln(kSeverityWarning, first, rest...); }
  template <typename... A>
  void Errorf(FormatAt f, const A&... a) const { Writef(kSeverityError, f, a...); }
  template <typename... A>
  void Errorln(ArgAt first, const A&... rest) const { Writeln(kSeverityError, first, rest...); }
  template <typename... A>
  [[noreturn]] void Fatalf(FormatAt f, const A&... a) const {
    Writef(kSeverityFatal, f, a...);
    std::abort();  // not reached: the fatal path exits
  }
  template <typename... A>
  [[noreturn]] void Fatalln(ArgAt first, const A&... rest) const {
    Writeln(kSeverityFatal, first, rest...);
    std::abort();
  }

  const std::string& Prefix() const { return *prefix_; }
  Level Verbosity() const { return v_; }

 private:
  bool Enabled() const;
  std::string Text() const;  // "[INFO] <prefix> -- "

  template <typename... A>
  void Writef(Severity s, const FormatAt& f, const A&... a) const {
    std::string text = Text();
    if constexpr (sizeof...(A) == 0) {
      AppendFormat(text, f.format, {});
    } else {
      const Arg captured[] = {Arg(a)...};
      AppendFormat(text, f.format, captured);
    }
    core_->Log(s, f.loc, text);
  }
  template <typename... A>
  void Writeln(Severity s, const ArgAt& first, const A&... rest) const {
    std::string text = Text();
    const Arg captured[] = {first.arg, Arg(rest)...};
    AppendPrintln(text, captured);
    core_->Log(s, first.loc, text);
  }

  std::shared_ptr<const std::string> prefix_;
  Level v_ = 0;
  LoggingCore* core_ = nullptr;
};

// A logger of the process-wide core with this prefix and verbosity 0.
Logger NewLogger(std::string prefix);
// The process-wide logger with the prefix "default".
const Logger& DefaultLogger();

// Process-wide lines whose text is the message alone (no prefix).
template <typename... A>
void Infof(FormatAt f, const A&... a) {
  Logging().Log(kSeverityInfo, f.loc, Sprintf(f.format, a...));
}
template <typename... A>
void Warningf(FormatAt f, const A&... a) {
  Logging().Log(kSeverityWarning, f.loc, Sprintf(f.format, a...));
}
template <typename... A>
void Errorf(FormatAt f, const A&... a) {
  Logging().Log(kSeverityError, f.loc, Sprintf(f.format, a...));
}
// Is verbosity `level` on for the calling place?
inline bool V(Level level, std::source_location loc = std::source_location::current()) {
  return Logging().V(level, loc);
}

// The value as JSON indented with two spaces, or "fail to marshal data: "
// and the reason.
template <typename T>
std::string NiceOutputString(const T& v) {
  try {
    return EncodeJson(Json(v), 2);
  } catch (const std::exception& e) {
    return std::string("fail to marshal data: ") + e.what();
  }
}
// Writes text to standard output exactly as given (no newline added).
void WriteStdout(std::string_view text);
// Writes NiceOutputString of the value to standard output unchanged, with
// no newline added: a state dump for the console, not a log line.
template <typename T>
void NiceOutput(const T& v) {
  WriteStdout(NiceOutputString(v));
}

}  // namespace orvane::libs
