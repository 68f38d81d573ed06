// Minimal byte streams.
//
// A Reader fills a buffer and reports how many bytes it put there; 0 for a
// non-empty buffer means the end of the input. A Writer takes all of the
// bytes it is given or fails. Errors are values, as everywhere.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "libs/core/error.h"

namespace orvane {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. 0 means the end of the input.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data; on success returns data.size().
  virtual Result<size_t> Write(std::span<const char> data) = 0;
};

// Reads until buf is full or the input ends; returns the bytes read.
Result<size_t> ReadFull(Reader& r, std::span<char> buf);

// Reads bytes held in memory. The text is copied, so it may go away.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Collects everything written into a string.
class StringWriter : public Writer {
 public:
  Result<size_t> Write(std::span<const char> data) override;
  const std::string& str() const { return data_; }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

// Reads from a POSIX file descriptor. Closes it when owned.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  // Opens a file for reading.
  static Result<std::unique_ptr<FdReader>> Open(const std::string& path);

  Result<size_t> Read(std::span<char> buf) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// Writes to a POSIX file descriptor. Closes it when owned.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  // Creates (or truncates) a file for writing.
  static Result<std::unique_ptr<FdWriter>> Create(const std::string& path, int mode = 0644);

  Result<size_t> Write(std::span<const char> data) override;
  // Closes an owned descriptor now, reporting the error that close() gives
  // (a late write-back failure shows up there).
  Error Close();
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

}  // namespace orvane
