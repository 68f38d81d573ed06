/*
 * Serves a list of local files as one contiguous range of bytes. Appending fixes a portion's start
 * at the sum of the sizes before it, opening gives it a descriptor, and a positional read then
 * finds the portion that holds its offset and carries on into later ones until the buffer is full.
 * The read seeker keeps a position of its own on top of this and turns the end of the stream into
 * a successful read of zero bytes.
 */
#include "sdk/api/v3/bundle_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libs/fmtv/fmtv.h"

namespace orvane::sdk::v3 {

const Error ErrEndOfStream = Error::Sentinel("EOF");

concatFile::~concatFile() { Close(); }

int64_t concatFile::Append(std::string path, int64_t size) {
  int64_t start = totalSize_;
  files_.push_back(filePortion{std::move(path), start, size, -1});
  totalSize_ += size;
  return start;
}

Error concatFile::Open() {
  for (filePortion& p : files_) {
    // Portions that are already open are passed over, so a call after further appends opens just
    // the new ones.
    if (p.fd >= 0) continue;
    int fd = ::open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Saved before Close, since ::close may overwrite errno.
      int err = errno;
      Close();
      return Error(libs::Sprintf("open %v: %v", p.path, std::strerror(err)));
    }
    p.fd = fd;
  }
  return {};
}

void concatFile::Close() {
  for (filePortion& p : files_) {
    if (p.fd >= 0) ::close(p.fd);
    // The reset lets Close run again, as the destructor does after an explicit close; a stale
    // number could by then belong to another file.
    p.fd = -1;
  }
}

ReadAtResult concatFile::ReadAt(std::span<char> buf, int64_t off) {
  ReadAtResult out;
  if (off < 0 || off >= totalSize_) {
    out.Err = ErrEndOfStream;
    return out;
  }
  auto holds = [&](const filePortion& p) { return p.absPos <= off && off < p.absPos + p.size; };
  while (out.N < buf.size()) {
    // Walk from the portion used last: reads mostly continue where the
    // previous one stopped. Empty portions hold no offset and are passed.
    size_t i = found_ < files_.size() ? found_ : 0;
    while (i > 0 && off < files_[i].absPos) --i;
    // With sizes 3, 0 and 5 the starts are 0, 3 and 3: offset 3 passes the first portion and the
    // empty one and stops at the third.
    while (i < files_.size() && !holds(files_[i])) {
      if (off < files_[i].absPos) break;  // only empty portions lie here
      ++i;
    }
    if (i >= files_.size() || !holds(files_[i])) {
      out.Err = ErrEndOfStream;
      return out;
    }
    found_ = i;
    filePortion& p = files_[i];
    if (p.fd < 0) {
      out.Err = Error(libs::Sprintf("read %v: file is not open", p.path));
      return out;
    }
    int64_t inPortion = off - p.absPos;
    size_t want = static_cast<size_t>(std::min<int64_t>(p.size - inPortion, static_cast<int64_t>(buf.size() - out.N)));
    size_t got = 0;
    // pread may deliver less than asked for, so the rest is requested until the portion's share is
    // complete.
    while (got < want) {
      ssize_t n = ::pread(p.fd, buf.data() + out.N + got, want - got, static_cast<off_t>(inPortion + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        out.N += got;
        out.Err = Error(libs::Sprintf("read %v: %v", p.path, std::strerror(err)));
        return out;
      }
      if (n == 0) {
        // The file shrank since it was added: the object would be short and
        // every later file's range would be wrong.
        out.N += got;
        off += static_cast<int64_t>(got);
        out.Err = Error(libs::Sprintf(
            "unexpected EOF: length of ReadAt(%v) is (%v, offset of concat file: %v, portion-file-start-pos in "
            "bundle: %v), shortten than expect %v",
            p.path, inPortion + static_cast<int64_t>(got), off, p.absPos, p.size));
        return out;
      }
      got += static_cast<size_t>(n);
    }
    out.N += got;
    off += static_cast<int64_t>(got);
    // A buffer filled exactly up to the end returns no error; the end is reported only when bytes
    // are still wanted.
    if (off >= totalSize_ && out.N < buf.size()) {
      out.Err = ErrEndOfStream;
      return out;
    }
  }
  return out;
}

Result<size_t> concatFileReadSeeker::Read(std::span<char> buf) {
  ReadAtResult r = file_.ReadAt(buf, pos_);
  pos_ += static_cast<int64_t>(r.N);
  if (callback_) callback_(file_.TotalSize(), pos_, static_cast<int64_t>(r.N));
  if (r.N > 0 || !r.Err || Is(r.Err, ErrEndOfStream)) return r.N;
  return Fail(r.Err);
}

Result<int64_t> concatFileReadSeeker::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = pos_;
      break;
    case SEEK_END:
      base = file_.TotalSize();
      break;
    default:
      return Fail(libs::Sprintf("invalid whence: %v", whence));
  }
  int64_t next = 0;
  // Checked addition, because a huge offset from the end would otherwise wrap. A position equal to
  // the total size is allowed.
  bool overflow = __builtin_add_overflow(base, offset, &next);
  if (overflow || next < 0 || next > file_.TotalSize()) {
    return Fail(libs::Sprintf("invalid seek parameter for file(size: %v, pos: %v): offset: %v, whence: %v",
                              file_.TotalSize(), pos_, offset, whence));
  }
  pos_ = next;
  return pos_;
}

Error concatFileReadSeeker::Close() {
  file_.Close();
  return {};
}

}  // namespace orvane::sdk::v3
