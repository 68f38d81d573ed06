/*
 * Wraps a POSIX descriptor as File and turns failed system calls into "operation name: reason"
 * errors. The descriptor is the state the methods share: once Close has set it to -1, they report
 * EBADF without a system call. Read may return less than was asked for, while Write goes on until
 * all bytes are out, and both start again after a signal.
 */
#include "internal/pkg/plugins/interceptor/streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orvane::interceptor {

namespace {

Error SysError(std::string_view op, const std::string& name, int err) {
  return Error(fmt::format("{} {}: {}", op, name, std::strerror(err)));
}

}  // namespace

Result<std::unique_ptr<File>> File::Open(const std::string& path) { return OpenFile(path, O_RDONLY); }

Result<std::unique_ptr<File>> File::OpenFile(const std::string& path, int flags, int mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return std::make_unique<File>(fd, path);
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::Read(std::span<char> buf) {
  if (fd_ < 0) return Fail(SysError("read", name_, EBADF));
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SysError("read", name_, errno));
  }
}

Result<size_t> File::Write(std::span<const char> data) {
  if (fd_ < 0) return Fail(SysError("write", name_, EBADF));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", name_, errno));
    }
    // The system may take only part of the data; the next round goes on from this point.
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return Fail(SysError("seek", name_, EBADF));
  int how;
  switch (whence) {
    case SeekStart: how = SEEK_SET; break;
    case SeekCurrent: how = SEEK_CUR; break;
    case SeekEnd: how = SEEK_END; break;
    default: return Fail(SysError("seek", name_, EINVAL));
  }
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), how);
  if (r < 0) return Fail(SysError("seek", name_, errno));
  return static_cast<int64_t>(r);
}

Error File::Close() {
  if (fd_ < 0) return SysError("close", name_, EBADF);
  int fd = fd_;
  // Cleared before the system call, so that neither a second Close nor the destructor can close a
  // number the system may have given to another file by then.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return SysError("close", name_, errno);
  return {};
}

}  // namespace orvane::interceptor
