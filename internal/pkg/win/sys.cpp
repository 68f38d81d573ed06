/*
 * Wraps system calls shared by the platform code and keeps the error number of a failure.
 * ErrnoError stores the number beside the message, and ErrnoOf gets it back so that callers can
 * branch on it. Reading files and making directories both report their failures this way.
 */
#include "internal/pkg/win/sys.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "internal/pkg/win/env.h"

namespace orvane::win {

Error ErrnoError(std::string_view what, std::string_view path, int err) {
  return Error::Typed(fmt::format("{} {}: {}", what, path, std::strerror(err)), SystemError{err});
}

int ErrnoOf(const Error& err) {
  const SystemError* e = As<SystemError>(err);
  return e != nullptr ? e->Errno : 0;
}

std::string HomeDir() {
  if (std::string h = LookupEnv("HOME").value_or(""); !h.empty() && h[0] == '/') return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int err = errno;
      close(fd);
      return Fail(ErrnoError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

Error MakeDirs(const std::string& dir, unsigned mode) {
  // Starting at 1 skips a leading slash. "/a/b" makes "/a" at pos 2 and "/a/b" at pos 4; EEXIST
  // lets the walk pass parents already there.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("create", part, errno);
  }
  return {};
}

}  // namespace orvane::win
