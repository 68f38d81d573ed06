// Runs the openssl command-line tool, so tests can check what the code
// writes against a standard implementation that nobody here wrote.
#pragma once

#include <string>
#include <vector>

namespace orvane::fakecloud {

struct OpensslRun {
  int ExitCode = -1;
  std::string Out;  // standard output
};

// Starts "openssl" with the argument vector (no shell), feeds `input` on
// its standard input and waits for it.
OpensslRun Openssl(std::vector<std::string> args, const std::string& input = "");

}  // namespace orvane::fakecloud
