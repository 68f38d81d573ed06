// The byte streams a data-protection plug-in reads and writes.
//
// Both kinds can be positioned and must be closed. An open local file
// (File) is both; a plug-in's wrapped streams are one or the other.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "libs/core/error.h"
#include "libs/core/io.h"

namespace orvane::interceptor {

// Origins for Seek, with the usual numbering.
inline constexpr int SeekStart = 0;
inline constexpr int SeekCurrent = 1;
inline constexpr int SeekEnd = 2;

class ReadSeekCloser : public Reader {
 public:
  virtual Error Close() = 0;
  // Read(buffer) comes from Reader: 0 bytes for a non-empty buffer is the end.
  // Moves to `offset` from the origin `whence`; returns the new offset from
  // the start.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class WriteSeekCloser : public Writer {
 public:
  virtual Error Close() = 0;
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // Write(bytes) comes from Writer: all bytes or an error.
};

// An open local file. Closed by Close or, at the latest, by the destructor.
class File final : public ReadSeekCloser, public WriteSeekCloser {
 public:
  // Opens an existing file for reading.
  static Result<std::unique_ptr<File>> Open(const std::string& path);
  // open(2) with the given flags (O_CLOEXEC is added) and mode.
  static Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, int mode = 0666);

  // Takes over an open descriptor; `name` is used in error texts.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  Result<size_t> Write(std::span<const char> data) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  // Closing twice reports an error the second time, as the system does.
  Error Close() override;

  int fd() const { return fd_; }
  const std::string& Name() const { return name_; }

 private:
  int fd_;
  std::string name_;
};

}  // namespace orvane::interceptor
