#include "libs/log/log.h"

#include <pthread.h>
#include <signal.h>

#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>

#include <re2/re2.h>

namespace orvane::libs {

namespace {

constexpr size_t kBufferSize = 262144;
constexpr const char* kSeverityChars = "IWEF";
constexpr const char* kSeverityNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Error Errno(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// Creates the folder and its missing parents, each private to the user.
Error MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir " + part);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Errno("stat " + dir);
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + dir + ": not a directory");
  return {};
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string StackTrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += names ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A file-name glob (*, ?, [...], \x) as an RE2 pattern, so matching stays
// linear whatever the pattern.
std::string GlobToRe2(std::string_view glob) {
  std::string re;
  for (size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '*') {
      re += "[^/]*";
    } else if (c == '?') {
      re += "[^/]";
    } else if (c == '\\' && i + 1 < glob.size()) {
      re += RE2::QuoteMeta(std::string_view(&glob[++i], 1));
    } else if (c == '[') {
      size_t end = glob.find(']', i + 1);
      if (end == std::string_view::npos) return "(?!)";  // malformed: matches nothing
      std::string_view cls = glob.substr(i + 1, end - i - 1);
      re += '[';
      if (!cls.empty() && cls[0] == '^') {
        re += '^';
        cls.remove_prefix(1);
      }
      for (char k : cls) {
        if (k == '[' || k == ']' || k == '\\') re += '\\';
        re += k;
      }
      re += ']';
      i = end;
    } else {
      re += RE2::QuoteMeta(std::string_view(&glob[i], 1));
    }
  }
  return re;
}

std::string LocalDateTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

// ---- options --------------------------------------------------------------

class LoggingCore::OptionValue : public flags::Value {
 public:
  OptionValue(LoggingCore* core, std::string name, bool isBool) : core_(core), name_(std::move(name)), isBool_(isBool) {}
  std::string String() const override { return core_->GetOption(name_); }
  Error Set(std::string_view text) override { return core_->SetOption(name_, text); }
  bool IsBoolFlag() const override { return isBool_; }
  std::string TypeName() const override { return isBool_ ? "" : "value"; }

 private:
  LoggingCore* core_;
  std::string name_;
  bool isBool_;
};

void LoggingCore::RegisterFlags(flags::FlagSet& fs) {
  auto add = [&](const char* name, bool isBool, const char* usage) {
    fs.Var(std::make_unique<OptionValue>(this, name, isBool), name, usage);
  };
  add("logtostderr", true, "log to standard error instead of files");
  add("alsologtostderr", true, "log to standard error as well as files");
  add("v", false, "log level for V logs");
  add("stderrthreshold", false, "logs at or above this threshold go to stderr");
  add("vmodule", false, "comma-separated list of pattern=N settings for file-filtered logging");
  add("log_backtrace_at", false, "when logging hits line file:N, emit a stack trace");
  add("log_dir", false, "If non-empty, write log files in this directory");
}

std::string LoggingCore::GetOption(std::string_view name) const {
  if (name == "logtostderr") return toStderr_ ? "true" : "false";
  if (name == "alsologtostderr") return alsoToStderr_ ? "true" : "false";
  if (name == "v") return std::to_string(verbosity_.load());
  if (name == "stderrthreshold") return std::to_string(stderrThreshold_.load());
  std::lock_guard lk(mu_);
  if (name == "vmodule") {
    std::string out;
    for (const auto& p : vmodule_) {
      if (!out.empty()) out += ",";
      out += p.pattern + "=" + std::to_string(p.level);
    }
    return out;
  }
  if (name == "log_backtrace_at") return traceLine_ > 0 ? traceFile_ + ":" + std::to_string(traceLine_) : "";
  if (name == "log_dir") return logDir_;
  return "";
}

Error LoggingCore::SetOption(std::string_view name, std::string_view value) {
  if (name == "logtostderr" || name == "alsologtostderr") {
    auto b = flags::ParseBool(value);
    if (!b) return Error("parse error");
    (name == "logtostderr" ? toStderr_ : alsoToStderr_).store(*b);
    return {};
  }
  if (name == "v") {
    auto v = flags::ParseInt(value, 32);
    if (!v) return v.error();
    std::vector<ModulePat> keep;
    {
      std::lock_guard lk(mu_);
      keep = vmodule_;
    }
    SetVState(static_cast<Level>(*v), std::move(keep), false);
    return {};
  }
  if (name == "stderrthreshold") {
    std::string up = Lower(value);
    for (int32_t s = 0; s < 4; ++s) {
      if (up == Lower(kSeverityNames[s])) {
        stderrThreshold_.store(s);
        return {};
      }
    }
    auto v = flags::ParseInt(value, 32);
    if (!v) return v.error();
    stderrThreshold_.store(static_cast<int32_t>(*v));
    return {};
  }
  if (name == "vmodule") {
    std::vector<ModulePat> filter;
    const Error syntax("syntax error: expect comma-separated list of filename=N");
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string_view pat = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
      if (pat.empty()) continue;
      size_t eq = pat.find('=');
      if (eq == std::string_view::npos || pat.find('=', eq + 1) != std::string_view::npos || eq == 0 ||
          eq + 1 == pat.size()) {
        return syntax;
      }
      auto v = flags::ParseInt(pat.substr(eq + 1), 32);
      if (!v) return syntax;
      if (*v < 0) return Error("negative value for vmodule level");
      if (*v == 0) continue;
      ModulePat mp;
      mp.pattern = std::string(pat.substr(0, eq));
      mp.literal = mp.pattern.find_first_of("\\*?[]") == std::string::npos;
      mp.level = static_cast<Level>(*v);
      if (!mp.literal) {
        RE2::Options opts;
        opts.set_log_errors(false);
        mp.glob = std::make_shared<RE2>(GlobToRe2(mp.pattern), opts);
      }
      filter.push_back(std::move(mp));
    }
    SetVState(verbosity_.load(), std::move(filter), true);
    return {};
  }
  if (name == "log_backtrace_at") {
    const Error syntax("syntax error: expect file.go:234");
    std::lock_guard lk(mu_);
    traceFile_.clear();
    traceLine_ = 0;
    size_t colon = value.find(':');
    if (value.empty() || colon == std::string_view::npos || value.find(':', colon + 1) != std::string_view::npos) {
      return syntax;
    }
    std::string_view file = value.substr(0, colon);
    if (file.find('.') == std::string_view::npos) return syntax;
    auto v = flags::ParseInt(value.substr(colon + 1), 32);
    if (!v) return syntax;
    if (*v <= 0) return Error("negative or zero value for level");
    traceFile_ = std::string(file);
    traceLine_ = static_cast<int>(*v);
    return {};
  }
  if (name == "log_dir") {
    std::lock_guard lk(mu_);
    logDir_ = std::string(value);
    return {};
  }
  return Error("unknown logging option");
}

void LoggingCore::SetVState(Level v, std::vector<ModulePat> filter, bool setFilter) {
  std::lock_guard lk(mu_);
  // Readers of V() load the count and the level without the lock: turn
  // both off while the pattern list changes underneath them.
  verbosity_.store(0);
  filterLength_.store(0);
  if (setFilter) {
    vmodule_ = std::move(filter);
    vmap_.clear();
  }
  filterLength_.store(static_cast<int32_t>(vmodule_.size()));
  verbosity_.store(v);
}

bool LoggingCore::V(Level level, const std::source_location& loc) {
  if (verbosity_.load() >= level) return true;
  if (filterLength_.load() == 0) return false;
  std::lock_guard lk(mu_);
  auto key = std::make_pair(loc.file_name(), static_cast<uint32_t>(loc.line()));
  auto it = vmap_.find(key);
  if (it == vmap_.end()) {
    std::string file = BaseName(loc.file_name());
    if (size_t dot = file.rfind('.'); dot != std::string::npos) file.resize(dot);
    Level found = 0;
    for (const auto& p : vmodule_) {
      bool match = p.literal ? p.pattern == file : (p.glob && p.glob->ok() && RE2::FullMatch(file, *p.glob));
      if (match) {
        found = p.level;
        break;
      }
    }
    it = vmap_.emplace(key, found).first;
  }
  return it->second >= level;
}

// ---- lines ----------------------------------------------------------------

LogEnv LogEnv::Process() {
  LogEnv env;
  env.now = [] { return std::chrono::system_clock::now(); };
  env.pid = ::getpid();
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    env.host = host;
    if (size_t dot = env.host.find('.'); dot != std::string::npos) env.host.resize(dot);
  } else {
    env.host = "unknownhost";
  }
  env.program = program_invocation_short_name;
  env.defaultDir = UserLogDir();
  env.writeStderr = [](std::string_view s) { WriteAll(STDERR_FILENO, s); };
  env.parsed = [] { return flags::CommandLine().Parsed(); };
  return env;
}

std::string LogEnv::UserLogDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/orvane/log";
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return {};
  while (!home.empty() && home.back() == '/') home.pop_back();
  return home + "/.local/state/orvane/log";
}

LoggingCore::LoggingCore(LogEnv env) : env_(std::move(env)) {
  buf_.reserve(kBufferSize);
  flusher_ = std::jthread([this](std::stop_token st) {
    // The core may be made before main() (by a static logger), before a
    // program has set up how it takes its signals: this thread never takes
    // one, so a signal the program waits for cannot end the process here.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::mutex waitMu;
    std::unique_lock wl(waitMu);
    while (!st.stop_requested()) {
      flushCv_.wait_for(wl, st, std::chrono::seconds(1), [] { return false; });
      if (st.stop_requested()) break;
      Flush();
    }
  });
}

LoggingCore::~LoggingCore() {
  Close();
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LoggingCore::Close() {
  flusher_.request_stop();
  if (flusher_.joinable() && flusher_.get_id() != std::this_thread::get_id()) flusher_.join();
  std::lock_guard lk(mu_);
  FlushLocked(true);
  closed_ = true;  // lines after this (exit handlers) are written straight through
}

void LoggingCore::Flush() {
  std::lock_guard lk(mu_);
  FlushLocked(true);
}

Error LoggingCore::FlushLocked(bool sync) {
  if (fd_ < 0) return {};
  Error err;
  if (!buf_.empty()) {
    if (!WriteAll(fd_, buf_)) err = Errno("write " + filename_);
    buf_.clear();
  }
  if (sync) ::fdatasync(fd_);
  return err;
}

std::string LoggingCore::FormatHeader(Severity s, std::string_view file, int line) const {
  auto now = env_.now();
  auto since = now.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int usec = static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count());
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  if (s < kSeverityInfo || s > kSeverityFatal) s = kSeverityInfo;
  if (line < 0) line = 0;

  // Fixed part by hand: no general formatter on the hot path.
  char buf[64];
  auto two = [&](int at, int v) {
    buf[at] = static_cast<char>('0' + v / 10 % 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  buf[0] = kSeverityChars[s];
  two(1, tm.tm_mon + 1);
  two(3, tm.tm_mday);
  buf[5] = ' ';
  two(6, tm.tm_hour);
  buf[8] = ':';
  two(9, tm.tm_min);
  buf[11] = ':';
  two(12, tm.tm_sec);
  buf[14] = '.';
  for (int i = 20, v = usec; i >= 15; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  buf[21] = ' ';
  int64_t pid = env_.pid < 0 ? 0 : env_.pid % 10000000;
  for (int i = 28; i >= 22; --i) {
    buf[i] = ' ';
  }
  int i = 28;
  do {
    buf[i--] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid > 0 && i >= 22);
  buf[29] = ' ';
  std::string out(buf, 30);
  out += file.empty() ? std::string("???") : BaseName(file);
  out += ':';
  out += std::to_string(file.empty() ? 1 : line);
  out += "] ";
  return out;
}

void LoggingCore::Log(Severity s, const std::source_location& loc, std::string_view text) {
  std::string line = FormatHeader(s, loc.file_name() ? loc.file_name() : "", static_cast<int>(loc.line()));
  line += text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::unique_lock lk(mu_);
  Output(lk, s, line, loc);
}

void LoggingCore::Output(std::unique_lock<std::mutex>& lk, Severity s, std::string& line,
                         const std::source_location& loc) {
  if (traceLine_ > 0 && static_cast<int>(loc.line()) == traceLine_ && BaseName(loc.file_name()) == traceFile_) {
    line += StackTrace();
  }
  if (!env_.parsed()) {
    WriteStderr("ERROR: logging before the command line was parsed: ");
    WriteStderr(line);
  } else if (toStderr_) {
    WriteStderr(line);
  } else {
    if (alsoToStderr_ || s >= stderrThreshold_.load()) WriteStderr(line);
    if (fd_ < 0) {
      if (Error err = CreateFile()) {
        WriteStderr(line);
        ErrorExit(lk, err);
      }
    }
    if (Error err = WriteFile(line); err && !exiting_) ErrorExit(lk, err);
  }
  if (s == kSeverityFatal) FatalExit(lk);
}

// ---- the file -------------------------------------------------------------

Error LoggingCore::CreateFile() {
  if (dirs_.empty()) {
    if (!logDir_.empty()) dirs_.push_back(logDir_);
    if (!env_.defaultDir.empty()) dirs_.push_back(env_.defaultDir);
  }
  if (dirs_.empty()) return Error("log: no log dirs");
  Error last;
  for (const auto& dir : dirs_) {
    if (dir == env_.defaultDir) {
      if (Error err = MakeDirs(dir)) {
        last = err;
        continue;
      }
    }
    std::string name = dir + "/" + env_.program + ".log";
    // Whatever folder this is, never follow a link planted at our name and
    // never append to somebody else's file, nor to one that is also known
    // under another name (a hard link made by someone who may not write it).
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      last = Errno("open " + name);
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      last = Error("open " + name + ": not a regular file of this user");
      continue;
    }
    if (st.st_nlink > 1) {
      ::close(fd);
      last = Error("open " + name + ": the file has more than one link");
      continue;
    }
    fd_ = fd;
    filename_ = name;
    nbytes_ = 0;
    buf_.clear();
    auto now = env_.now();
    std::string header = "Log file created at: " + LocalDateTime(now) + "\n";
    header += "Running on machine: " + env_.host + "\n";
    header += std::string("Binary: Built with gcc ") + __VERSION__ + " for linux/" + BuildArch() + "\n";
    header += "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
    if (!WriteAll(fd_, header)) return Errno("write " + name);
    nbytes_ += header.size();
    return {};
  }
  return Error("log: cannot create log: " + last.Message());
}

Error LoggingCore::WriteFile(std::string_view data) {
  if (nbytes_ + data.size() >= env_.maxSize) {
    if (Error err = Rotate()) return err;
  }
  nbytes_ += data.size();
  if (closed_) {
    return WriteAll(fd_, data) ? Error() : Errno("write " + filename_);
  }
  if (buf_.size() + data.size() > kBufferSize) {
    if (Error err = FlushLocked(false)) return err;
  }
  if (data.size() >= kBufferSize) return WriteAll(fd_, data) ? Error() : Errno("write " + filename_);
  buf_ += data;
  return {};
}

namespace {

// Moves `name` to the next number, shifting the numbered files above it
// first. A gap in the numbers ends the shifting.
Error ShiftName(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  std::string target;
  if (dot == std::string::npos || dot <= baseStart || name.compare(dot + 1, std::string::npos, "log") == 0) {
    target = name + ".1";
  } else {
    auto k = flags::ParseInt(std::string_view(name).substr(dot + 1));
    if (!k) return k.error();
    int64_t next = *k + 1;
    target = name.substr(0, dot + 1) + std::to_string(next);
    if (next >= kLogMaxReservedNum) ::unlink(target.c_str());
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (Error err = ShiftName(target)) return err;
  } else if (errno != ENOENT) {
    return Errno("stat " + target);
  }
  if (::rename(name.c_str(), target.c_str()) != 0) return Errno("rename " + name);
  return {};
}

}  // namespace

Error LoggingCore::Rotate() {
  Error err = FlushLocked(true);
  ::close(fd_);
  fd_ = -1;
  (void)ShiftName(filename_);  // on failure the same name is reopened for appending
  if (Error cerr = CreateFile()) return cerr;
  return err;
}

void LoggingCore::ErrorExit(std::unique_lock<std::mutex>& lk, const Error& err) {
  WriteStderr("log: exiting because of error: " + err.Message() + "\n");
  exiting_ = true;
  FlushLocked(true);
  std::_Exit(2);
}

void LoggingCore::FatalExit(std::unique_lock<std::mutex>& lk) {
  exiting_ = true;
  std::string trace = StackTrace();
  if (!toStderr_) WriteStderr(trace);
  // Only the calling thread's stack can be captured portably; it goes to
  // the file too.
  if (fd_ >= 0) (void)WriteFile("stack of the failing thread:\n" + trace);
  lk.unlock();
  std::promise<void> done;
  auto fut = done.get_future();
  std::thread flusher([this, &done] {
    Flush();
    done.set_value();
  });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    WriteStderr("log: flushing the log file took longer than 10s\n");
    std::_Exit(255);  // the stuck flusher is abandoned with the process
  }
  flusher.join();
  std::_Exit(255);
}

// ---- loggers --------------------------------------------------------------

Logger LoggingCore::NewLogger(std::string prefix) {
  return Logger(std::make_shared<const std::string>(std::move(prefix)), this);
}

bool Logger::Enabled() const {
  // The Debug test is made here, so -vmodule sees this file, not the
  // component's: -v is what selects debug lines.
  static constexpr std::source_location here = std::source_location::current();
  return core_->V(v_, here);
}

std::string Logger::Text() const {
  std::string t;
  t.reserve(prefix_->size() + 16);
  t += "[INFO] ";
  t += *prefix_;
  t += " -- ";
  return t;
}

LoggingCore& Logging() {
  static LoggingCore* core = [] {
    auto* c = new LoggingCore(LogEnv::Process());  // lives until the process ends
    c->RegisterFlags(flags::CommandLine());
    std::atexit([] { Logging().Close(); });
    return c;
  }();
  return *core;
}

Logger::Logger() : Logger(DefaultLogger()) {}

Logger NewLogger(std::string prefix) { return Logging().NewLogger(std::move(prefix)); }

void WriteStdout(std::string_view text) {
  // Through stdio, so the text keeps its place among other console output.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

const Logger& DefaultLogger() {
  static const Logger def = Logging().NewLogger("default");
  return def;
}

namespace {
// Options are registered, and the flush thread runs, from program start.
[[maybe_unused]] const bool kRegistered = (Logging(), true);
}  // namespace

}  // namespace orvane::libs
