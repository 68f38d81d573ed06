/*
 * Changes a folder on disk directly, without going through the faulty wrapper, so no rule or call
 * log sees it. Put, Edit and Replace differ in the open flags they hand to write, which stores the
 * bytes and then stamps the file from the fake clock. The remaining operations leave the clock
 * alone.
 */
#include "testing/fakeremote/local_editor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvane::fakeremote {

namespace {
orvane::Error sysErr(const std::string& what, const std::string& path) {
  return orvane::Error(what + " " + path + ": " + std::strerror(errno));
}
bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}
}  // namespace

// The flags decide what may exist beforehand: O_CREAT | O_EXCL demands a new file, O_TRUNC alone
// demands an existing one.
orvane::Error LocalEditor::write(const std::string& abs, const std::string& content, int flags) {
  int fd = ::open(abs.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return sysErr("open", abs);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      // The message is built before close, which could overwrite errno.
      orvane::Error e = sysErr("write", abs);
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  clock_->Advance(std::chrono::seconds(1));
  int64_t ns = clock_->UnixNano();
  // Access and modification time get the same value, split into seconds and nanoseconds:
  // 1500000000 becomes 1 and 500000000. This has to follow the last write, which would set the
  // time to the system's own.
  struct timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  if (::futimens(fd, times) != 0) {
    orvane::Error e = sysErr("futimens", abs);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return sysErr("close", abs);
  return {};
}

orvane::Error LocalEditor::Put(const std::string& path, const std::string& content) {
  std::string abs = Abs(path);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(abs).parent_path(), ec);
  if (ec) return orvane::Error("mkdir for " + abs + ": " + ec.message());
  return write(abs, content, O_CREAT | O_EXCL);
}

orvane::Error LocalEditor::Edit(const std::string& path, const std::string& content) {
  return write(Abs(path), content, O_TRUNC);
}

orvane::Error LocalEditor::Replace(const std::string& path, const std::string& content) {
  std::string abs = Abs(path);
  // Without this check the rename would quietly create a file that was not there.
  if (!exists(abs)) return orvane::Error("replace " + abs + ": no such file");
  std::string temp = abs + ".editor-tmp";
  if (orvane::Error e = write(temp, content, O_CREAT | O_EXCL)) return e;
  if (::rename(temp.c_str(), abs.c_str()) != 0) return sysErr("rename", temp);
  return {};
}

orvane::Error LocalEditor::Mkdir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(Abs(path), ec);
  return ec ? orvane::Error("mkdir " + Abs(path) + ": " + ec.message()) : orvane::Error();
}

orvane::Error LocalEditor::Remove(const std::string& path) {
  std::string abs = Abs(path);
  // remove_all reports no error for a missing path, so it is checked first.
  if (!exists(abs)) return orvane::Error("remove " + abs + ": no such entry");
  std::error_code ec;
  std::filesystem::remove_all(abs, ec);
  return ec ? orvane::Error("remove " + abs + ": " + ec.message()) : orvane::Error();
}

orvane::Error LocalEditor::Move(const std::string& from, const std::string& to) {
  std::string a = Abs(from), b = Abs(to);
  // rename would silently replace an existing file at the target.
  if (exists(b)) return orvane::Error("move to " + b + ": exists");
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(b).parent_path(), ec);
  if (ec) return orvane::Error("mkdir for " + b + ": " + ec.message());
  if (::rename(a.c_str(), b.c_str()) != 0) return sysErr("rename", a);
  return {};
}

}  // namespace orvane::fakeremote
