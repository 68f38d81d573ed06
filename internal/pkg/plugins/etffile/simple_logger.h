// A console logger for the decrypt mode, which runs before (and instead of)
// the log file: debug and info lines go to standard output, warnings and
// errors to standard error. The ...ln forms separate their operands with
// spaces and end the line; the ...f forms add no line end. Nothing here
// ends the process, not even the Fatal forms.
#pragma once

#include <iostream>
#include <string>

#include "internal/pkg/plugins/etffile/etf_file.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::etffile {

class simpleLogger final : public LogSink {
 public:
  simpleLogger() : simpleLogger(std::cout, std::cerr) {}
  simpleLogger(std::ostream& out, std::ostream& err) : out_(&out), err_(&err) {}

  // Every level is on.
  const simpleLogger& V(int) const { return *this; }

  template <typename... A>
  void Debugf(std::string_view f, const A&... a) const { Put(*out_, libs::Sprintf(f, a...)); }
  template <typename... A>
  void Debugln(const A&... a) const { Put(*out_, Line(a...)); }
  template <typename... A>
  void Infof(std::string_view f, const A&... a) const { Put(*out_, libs::Sprintf(f, a...)); }
  template <typename... A>
  void Infoln(const A&... a) const { Put(*out_, Line(a...)); }
  template <typename... A>
  void Warningf(std::string_view f, const A&... a) const { Put(*err_, libs::Sprintf(f, a...)); }
  template <typename... A>
  void Warningln(const A&... a) const { Put(*err_, Line(a...)); }
  template <typename... A>
  void Errorf(std::string_view f, const A&... a) const { Put(*err_, libs::Sprintf(f, a...)); }
  template <typename... A>
  void Errorln(const A&... a) const { Put(*err_, Line(a...)); }
  template <typename... A>
  void Fatalf(std::string_view f, const A&... a) const { Put(*err_, libs::Sprintf(f, a...)); }
  template <typename... A>
  void Fatalln(const A&... a) const { Put(*err_, Line(a...)); }

  void Info(std::string_view text, const std::source_location&) override { Put(*out_, text); }
  void Err(std::string_view text, const std::source_location&) override { Put(*err_, text); }

 private:
  template <typename... A>
  static std::string Line(const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      return "\n";
    } else {
      std::string s;
      const libs::Arg captured[] = {libs::Arg(a)...};
      libs::AppendPrintln(s, captured);
      return s;
    }
  }
  static void Put(std::ostream& o, std::string_view text) { o.write(text.data(), std::streamsize(text.size())).flush(); }

  std::ostream* out_;
  std::ostream* err_;
};

}  // namespace orvane::etffile
