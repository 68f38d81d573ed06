// A logging core whose lines are kept in memory, for tests that check what
// was logged.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "libs/log/log.h"

namespace orvane::testsupport {

class CapturedLog {
 public:
  CapturedLog() {
    libs::LogEnv env;
    env.now = [] { return std::chrono::system_clock::now(); };
    env.pid = 1;
    env.host = "h";
    env.program = "t";
    env.defaultDir = "/nonexistent";
    env.writeStderr = [this](std::string_view s) {
      std::lock_guard lk(mu_);
      text_ += s;
    };
    env.parsed = [] { return false; };  // every line to writeStderr
    core_ = std::make_unique<libs::LoggingCore>(env);
  }
  libs::Logger Logger(std::string prefix) { return core_->NewLogger(std::move(prefix)); }
  // The core itself, for tests that register its flags or close it.
  libs::LoggingCore& Core() { return *core_; }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    text_.clear();
  }
  bool Has(const std::string& s) { return Text().find(s) != std::string::npos; }
  // How many times `s` was written.
  int Count(const std::string& s) {
    const std::string text = Text();
    int n = 0;
    for (size_t at = 0; (at = text.find(s, at)) != std::string::npos; at += s.size()) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::unique_ptr<libs::LoggingCore> core_;
};

}  // namespace orvane::testsupport
