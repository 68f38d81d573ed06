// The encrypted transfer file (".etf").
//
// Layout: the magic BA AB B9, a scheme byte (0, the only one), then AES-128-
// CBC with PKCS#7 padding of "plain" followed by a POSIX tar archive in pax
// format. Key and IV are the two halves of the lower-case hex MD5 of the
// password. Both directions stream through temporary files; neither the
// archive nor the ciphertext is ever held in memory whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/plugins/interceptor/streams.h"
#include "libs/core/error.h"
#include "libs/log/log.h"

namespace orvane::etffile {

// The file is not an encrypted transfer file (compare with Is).
extern const Error invalidEncryptFile;  // "invalid encrypt file"
// The decrypted content lacks its "plain" mark: the password is wrong.
extern const Error invalidPassword;  // "invalid password"

// One entry to pack.
struct FileItem {
  std::string RelName;  // name inside the archive, "/"-separated, relative
  std::string AbsName;  // the file to read (unused for folders)
  bool IsDir = false;
  int64_t FileSize = 0;  // the content must have exactly this size
  std::chrono::system_clock::time_point ModTime;
};

// A packed file, opened for reading at offset 0. The caller closes it.
struct EtfFile {
  std::string Path;
  std::unique_ptr<interceptor::File> File;
  uint8_t scheme = 0;
};

// Where Decrypt reports. The transfer manager hands in its own logger
// (LoggerSink); the decrypt mode writes to the console.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Info(std::string_view text, const std::source_location& loc) = 0;
  virtual void Err(std::string_view text, const std::source_location& loc) = 0;
};

// Passes Decrypt's lines to a leveled logger, at the place Decrypt wrote them.
class LoggerSink final : public LogSink {
 public:
  explicit LoggerSink(libs::Logger log) : log_(std::move(log)) {}
  void Info(std::string_view text, const std::source_location& loc) override {
    log_.Infof(libs::FormatAt("%s", loc), text);
  }
  void Err(std::string_view text, const std::source_location& loc) override {
    log_.Errorf(libs::FormatAt("%s", loc), text);
  }

 private:
  libs::Logger log_;
};

// The 32 lower-case hex characters of the MD5 of the password's bytes.
std::string extendPassword(std::string_view password);

// Packs `items`, in order, into an ETF at `path` (replacing what is there)
// and returns it opened for reading. An empty `path` picks a new
// "etf_<random>.etf" in the temporary directory. On a failure nothing of
// the attempt is left behind.
Result<EtfFile> CreateEncryptFile(const std::string& password, const std::string& path,
                                  const std::vector<FileItem>& items);

// Unpacks the ETF `srcFile` into `destDir` and returns the paths created, in
// archive order. Folders and regular files are extracted; links and other
// entry kinds are skipped, and names that are absolute or climb out of
// `destDir` are refused. Nothing below `destDir` is reached through an
// existing symbolic link. A wrong password gives invalidPassword or the
// translated "解密失败: 密码错误"; a file that is not an ETF gives
// invalidEncryptFile. What was extracted before a failure stays.
Result<std::vector<std::string>> Decrypt(LogSink& logger, const std::string& password, const std::string& srcFile,
                                         const std::string& destDir);

}  // namespace orvane::etffile
