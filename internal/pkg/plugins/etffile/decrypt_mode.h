// The decrypt mode: the desktop front end starts the program with
// -decrypt-file and writes one token to standard input, the standard Base64
// of a JSON record {Password, FilePath, Mode, SaveDir}. The file is
// decrypted and its result opened with the desktop's handler; the exit
// code tells the front end what happened.
//
//   0    decrypted and opened
//   100  the token could not be read or decoded (token, Base64, JSON)
//   101  not an encrypted transfer file
//   102  wrong password (the "plain" check)
//   127  anything else, including a wrong password found by the padding
//        check and a failure to open the result
//
// Mode 2 extracts into SaveDir. Every other mode extracts into a new private
// folder (0700) under the temporary directory; Mode 1 then opens the single
// extracted file (or, for a program or launcher, the folder holding it),
// and everything else opens the folder.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "libs/core/error.h"
#include "libs/core/json.h"
#include "libs/flags/flags.h"

namespace orvane::etffile {

inline constexpr int ExitDecrypted = 0;
inline constexpr int ExitBadInput = 100;
inline constexpr int ExitNotEncryptFile = 101;
inline constexpr int ExitWrongPassword = 102;
inline constexpr int ExitOtherFailure = 127;

struct DecryptInput {
  std::string Password;
  std::string FilePath;
  int64_t Mode = 0;
  std::string SaveDir;
};
ORVANE_JSON(DecryptInput, Password, FilePath, Mode, SaveDir)

// Registers -debug-decrypt on the program's flag set.
void RegisterFlags(libs::flags::FlagSet& fs);

// Runs the mode on the process's standard streams. Returns only on success;
// every failure ends the process with its exit code.
void ReadFromStdIoAndDecrypt();

// Ends the process: 101 for invalidEncryptFile, 102 for invalidPassword,
// 127 for anything else.
[[noreturn]] void processErr(const Error& err);
int exitCodeOf(const Error& err);

// The mode itself, on the given streams; returns the exit code. `debug`
// prints the decoded input (without the password).
int RunDecryptMode(std::istream& in, std::ostream& out, std::ostream& err, bool debug);

// Standard Base64 with padding, strictly: anything else is an error naming
// the offending byte offset (never the input).
Result<std::string> DecodeBase64(std::string_view text);

// True for a regular file that would run a program when opened: the exec
// bit is set, or its extension is one of a program or launcher.
bool IsProgramOrLauncher(const std::string& path);

// What the mode opens after extracting `created` into `destDir`.
std::string OpenTarget(const std::vector<std::string>& created, int64_t mode, const std::string& destDir);

}  // namespace orvane::etffile
