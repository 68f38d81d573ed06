/*
 * Provides reader wrappers and the life cycle of private temporary files. A temporary file is
 * created exclusively under a random name, and its device and inode are recorded; removal takes
 * them back to recognise the same file.
 */
#include "internal/pkg/sync/twoway/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/win/sys.h"
#include "libs/fmtv/fmtv.h"
#include "libs/hash/random.h"

namespace orvane::sync {

Result<size_t> cancelableReader::Read(std::span<char> buf) {
  // Checked before each read, so a cancel during a read still delivers that read's bytes and the
  // next call fails.
  if (ctx_.Done()) return Fail(ctx_.Err());
  return reader_.Read(buf);
}

Result<int64_t> fakeSeekerCloser::Seek(int64_t, int) {
  return Fail("fake seeker does not supported real seek");
}

std::string ownTempName(const std::string& name, std::string_view suffix) {
  const std::string tail = "." + libs::hash::RandomHex(6) + std::string(suffix);
  // The name gives way, not the tail, so the whole stays within kMaxNameBytes. The tail must be
  // shorter than that limit, or the unsigned subtraction wraps.
  return "." + std::string(cutAtCharacter(name, kMaxNameBytes - 1 - tail.size())) + tail;
}

Result<ownTempFile> createOwnTempFile(LocalFs& fs, const structs::Path& dir, const std::string& name,
                                      std::string_view suffix) {
  for (int attempt = 0;; ++attempt) {
    const structs::Path path = dir.NewChild(ownTempName(name, suffix));
    auto opened = fs.OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!opened) {
      // A taken name is retried with new random digits, five attempts in all; other errors end at
      // once.
      if (win::ErrnoOf(opened.error()) == EEXIST && attempt < 4) continue;
      return Fail(opened.error());
    }
    ownTempFile out;
    out.path = path;
    out.file = std::move(*opened);
    struct stat st;
    if (::fstat(out.file->fd(), &st) != 0) {
      // Saved first because the cleanup calls may overwrite errno.
      const int e = errno;
      (void)out.file->Close();
      (void)::unlink(path.String().c_str());  // made exclusively just now: it is ours
      return Fail(Error(libs::Sprintf("stat %v: %v", path.String(), std::strerror(e))));
    }
    out.device = st.st_dev;
    out.inode = st.st_ino;
    return out;
  }
}

Error removeOwnTempFile(const std::string& path, dev_t device, ino_t inode) {
  struct stat st;
  // lstat does not follow links, so a symbolic link now holding the name is compared as itself.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error(libs::Sprintf("stat %v: %v", path, std::strerror(errno)));
  }
  // Someone else's file took the name: it is not ours to remove.
  if (st.st_dev != device || st.st_ino != inode) return {};
  // A file that vanished since the check counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error(libs::Sprintf("remove %v: %v", path, std::strerror(errno)));
  }
  return {};
}

}  // namespace orvane::sync
