/*
 * Implements the byte streams over memory and POSIX descriptors. Reads may come back short, so
 * ReadFull loops over Read, while FdWriter::Write loops itself until all bytes are out. Calls
 * interrupted by a signal are retried, and other failures become errors naming the operation.
 */
#include "libs/core/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane {

namespace {
Error ErrnoError(std::string_view op, int err) {
  return Error(std::string(op) + ": " + std::strerror(err));
}
}  // namespace

Result<size_t> ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return n;
    // The remaining span is never empty here, so 0 means the input ended. With a buffer of 10 and
    // reads of 4, 3 and 0, the result is 7, a success.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> StringWriter::Write(std::span<const char> data) {
  data_.append(data.data(), data.size());
  return data.size();
}

FdReader::~FdReader() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FdReader>> FdReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return std::make_unique<FdReader>(fd, true);
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read", errno));
  }
}

// A destructor cannot report the error from Close(), so callers who need it call Close() first.
FdWriter::~FdWriter() { Close(); }

Result<std::unique_ptr<FdWriter>> FdWriter::Create(const std::string& path, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("create " + path, errno));
  return std::make_unique<FdWriter>(fd, true);
}

Result<size_t> FdWriter::Write(std::span<const char> data) {
  size_t done = 0;
  while (done < data.size()) {
    // write() may take only part: of 10 bytes it may accept 6, and the next round offers the other
    // 4.
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Error FdWriter::Close() {
  if (!owned_ || fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when close() failed, so that the destructor does not close a number the system
  // may have reused.
  fd_ = -1;
  if (rc != 0) return ErrnoError("close", errno);
  return {};
}

}  // namespace orvane
