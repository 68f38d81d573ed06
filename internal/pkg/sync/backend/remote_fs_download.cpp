// Download of one version of one file into a temporary file beside the
// target, resumed from the bytes already there, and moved onto the target
// only once the whole file has arrived and checks out.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/plugins/errortranslator/errortranslator.h"
#include "internal/pkg/sync/backend/remote_fs_errors.h"
#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/win/sys.h"
#include "libs/hash/background_digest.h"

namespace orvane::sync {

namespace {

// The process's file-creation mask, as the kernel reports it (022 when it
// cannot be read); reading it never changes it, unlike umask(2).
uint32_t readProcessUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<uint32_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 022;
}

// Read once: orvane never changes its mask, and a download of many small
// files would otherwise read the process status file for each of them.
uint32_t processUmask() {
  static const uint32_t mask = readProcessUmask();
  return mask;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Counts the bytes of the reply. A read that fails while the caller still
// wants the file is the connection's failure, and says so, so that the
// bytes written so far are kept for the next attempt.
class replyReader : public Reader {
 public:
  replyReader(Reader& body, Context ctx) : body_(body), ctx_(std::move(ctx)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = body_.Read(buf);
    if (!n) {
      const Error& e = n.error();
      if (ctx_.Done() || sdk::AsSdkError(e) != nullptr || Is(e, plugins::ErrUnexpectedEOF)) return n;
      return Fail(sdk::NewNetworkError("fail to read the download", e));
    }
    count_ += static_cast<int64_t>(*n);
    return n;
  }
  int64_t Count() const { return count_; }

 private:
  Reader& body_;
  Context ctx_;
  int64_t count_ = 0;
};

// The plain copy of a download whose hash is checked: the bytes are read
// straight into the digest's buffer, written to the file from there and
// hashed there, so the finished file is checked without reading it again.
// A read asks for no more than the `expected` bytes still due and one
// more (which shows a stream that runs on, read on in whole reads), so a
// small file does not have a whole read's worth of buffer prepared for it.
Error copyHashed(Reader& src, Writer& dst, libs::hash::BackgroundDigest& digest, int64_t expected) {
  constexpr int64_t kRead = 64 * 1024;
  for (int64_t got = 0;;) {
    const int64_t want = got <= expected ? std::min(expected - got + 1, kRead) : kRead;
    std::span<char> room = digest.Room(static_cast<size_t>(want));
    auto n = src.Read(room);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto w = dst.Write(room.first(*n)); !w) return w.error();
    digest.Commit(*n);
    got += static_cast<int64_t>(*n);
  }
}

// Hashes the first `size` bytes of the file, which a resumed download keeps,
// and leaves the file's position after them.
Error hashKeptBytes(const Context& ctx, interceptor::File& f, int64_t size, libs::hash::BackgroundDigest& digest) {
  if (size == 0) return {};  // the file is open at its start
  if (auto pos = f.Seek(0, SEEK_SET); !pos) return pos.error();
  std::vector<char> buf(libs::hash::kHashReadSize);
  for (int64_t left = size; left > 0;) {
    if (ctx.Done()) return ErrCanceled;
    const int64_t want = std::min<int64_t>(left, static_cast<int64_t>(buf.size()));
    auto n = f.Read(std::span<char>(buf.data(), static_cast<size_t>(want)));
    if (!n) return n.error();
    if (*n == 0) return Error(libs::Sprintf("%v ended after %v of the %v bytes kept", f.Name(), size - left, size));
    digest.Update(std::span<const char>(buf.data(), *n));
    left -= static_cast<int64_t>(*n);
  }
  return {};
}

bool knownHash(const structs::Hash& h) {
  return !h.hash.empty() && (h.method == structs::HashMethodMd5 || h.method == structs::HashMethodSha1);
}

// Holds the file's write lock for as long as the file is open: every
// download writes its temporary file only under this lock, so no two ever
// write into one file, and the digest of what was written is the digest
// of the file that is moved. Non-blocking: a held lock is another
// download of the same file at work.
Error lockTemp(interceptor::File& f, const structs::Path& temp) {
  if (::flock(f.fd(), LOCK_EX | LOCK_NB) == 0) return {};
  const int e = errno;
  if (e == EWOULDBLOCK) {
    return Error(libs::Sprintf("another download is writing '%v' at the moment", temp.String()));
  }
  return Error(libs::Sprintf("lock %v: %v", temp.String(), std::strerror(e)));
}

// A download that an earlier version left under an older temporary name
// (the target's own name with the suffix, or, for a download that now has
// a temporary file of its own, the shared hidden name) goes on under the
// current one; where both exist, the older is a leftover of ours and goes.
// One that another download is writing right now is not touched.
void takeOverEarlierTemp(LocalFs& fs, const DownloadInput& in, const structs::Path& temp,
                         const libs::Logger& logger) {
  std::vector<structs::Path> earlier{legacyDownloadTempPathOf(in.Local)};
  if (!in.TempOwner.empty()) earlier.insert(earlier.begin(), downloadTempPathOf(in.Local));
  for (const structs::Path& old : earlier) {
    auto st = fs.GetFileInfo(old);
    if (!st || st->FileType != structs::FileTypeFile) continue;  // none, or not ours
    auto held = fs.OpenFile(old, O_RDONLY, 0);
    if (!held) continue;
    const bool free = ::flock((*held)->fd(), LOCK_EX | LOCK_NB) == 0;
    Error err;
    if (free) {
      auto now = fs.GetFileInfo(temp);
      err = (!now && fs.IsNoSuchFileError(now.error())) ? fs.Move(old, temp) : fs.Remove(old);
    }
    (void)(*held)->Close();
    if (err) logger.Warningf("cannot clear the earlier temporary file '%v': %v", old.String(), err);
  }
}

// A temporary file that is there already: what it holds counts only as far
// as the stored progress `rec` goes (which is reset where it cannot count),
// and anything past that is cut off. Returns it open, positioned after the
// bytes kept.
Result<std::unique_ptr<interceptor::File>> openKeptTemp(LocalFs& localFs, const structs::Path& temp,
                                                        sync::Download& rec, const libs::Logger& logger) {
  auto st = localFs.GetFileInfo(temp);
  if (!st) {
    if (!localFs.IsNoSuchFileError(st.error())) {
      logger.Errorf("无法获取临时文件 '%v' 的文件信息: %v", temp.String(), st.error());
      return Fail(Error(i18n::TrFmt("无法获取临时文件 '%v' 的文件信息: %v", temp.String(), st.error())));
    }
    rec = sync::Download{};
  } else if (st->FileType != structs::FileTypeFile) {
    // Not ours to write through (a link, a folder, a device someone placed
    // under our name): it goes to the trash and the download starts over.
    logger.Warningf("temporary file '%v' is not a regular file: moving it to the trash and starting over",
                    temp.String());
    if (Error e = localFs.Remove(temp)) {
      logger.Errorf("cannot move temporary file '%v' out of the way: %v", temp.String(), e);
      return Fail(Error::WrapWithMessage(e, libs::Sprintf("cannot move temporary file '%v' out of the way: %v",
                                                          temp.String(), e)));
    }
    rec = sync::Download{};
  } else if (st->Size < rec.FinishSize) {
    logger.Warningf("'%v' 保存的下载进度为 %v, 大于本地的临时文件 %v", temp.String(), rec.FinishSize, st->Size);
    rec = sync::Download{};
  }

  auto opened = localFs.OpenFile(temp, O_RDWR | O_CREAT, 0600);
  if (!opened) return Fail(opened.error());
  std::unique_ptr<interceptor::File> file = std::move(*opened);
  // Cut off anything past the stored progress and append after it. A file
  // that already has that length is left alone: after a truncation, even
  // to the same length, ext4 starts writing the file out as it is closed
  // (its guard for files rewritten in place), which costs a small file
  // more than its download.
  struct stat held {};
  Error err;
  if (::fstat(file->fd(), &held) != 0 || held.st_size != rec.FinishSize) {
    if (::ftruncate(file->fd(), rec.FinishSize) != 0) {
      err = Error(libs::Sprintf("truncate %v: %v", temp.String(), std::strerror(errno)));
    }
  }
  if (!err) {
    if (auto pos = file->Seek(rec.FinishSize, SEEK_SET); !pos) err = pos.error();
  }
  if (err) {
    (void)file->Close();
    (void)localFs.Remove(temp);
    return Fail(err);
  }
  return file;
}

}  // namespace

Error remoteFsImpl::Download(const Context& ctx, const DownloadInput& in) {
  return DownloadThroughTemp(ctx, in, *localFs_, logger_,
                             [this, library = in.IsLibraryFile.Yes()](const Context& c, const sdk::v3::DownloadInput& req) {
                               return library ? api_->LibraryDownload(c, req) : api_->Download(c, req);
                             });
}

Error DownloadThroughTemp(const Context& ctx, const DownloadInput& in, LocalFs& localFs, const libs::Logger& logger,
                          const RangeFetch& fetch) {
  const DownloadCallbacks& cb = in.Callbacks;
  const structs::Path temp = downloadTempPathOf(in.Local, in.TempOwner);
  if (!in.NoEarlierTemp) takeOverEarlierTemp(localFs, in, temp, logger);

  // 1. The stored progress counts only for this very content: the same hash
  // and size. Bytes of another version must never be joined with this one.
  sync::Download rec;
  if (cb.ResumeLast) {
    if (Error e = cb.ResumeLast(rec)) return Error(i18n::TrFmt("获取断点下载数据出错: %v", e));
  }
  bool sameContent = !in.Hash.hash.empty() && lower(rec.Hash) == lower(in.Hash.String()) &&
                     rec.FileSize == in.FileSize && rec.FinishSize >= 0 && rec.FinishSize <= in.FileSize;
  if (!sameContent) rec = sync::Download{};

  // 2, 3. What the temporary file holds, and open it. Mostly there is
  // none: it is made here, exclusively (private while it is incomplete; the
  // finished file gets the usual mode just before it takes the target's
  // place), which answers the question in the same step. A name already
  // taken is looked at first.
  std::unique_ptr<interceptor::File> file;
  auto made = localFs.OpenFile(temp, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (made) {
    file = std::move(*made);
    rec = sync::Download{};
  } else if (win::ErrnoOf(made.error()) != EEXIST) {
    return made.error();
  } else {
    auto opened = openKeptTemp(localFs, temp, rec, logger);
    if (!opened) return opened.error();
    file = std::move(*opened);
  }
  if (Error e = lockTemp(*file, temp)) {
    // Another writer's file: neither ours to cut nor to remove.
    (void)file->Close();
    return e;
  }
  // From here on every way out closes the file and, unless the bytes are
  // worth keeping, removes it.
  bool deleteTemp = true;
  std::shared_ptr<sdk::ReadCloser> body;
  struct cleanup {
    const std::function<void()> run;
    ~cleanup() { run(); }
  } onReturn{[&] {
    if (body) (void)body->Close();
    if (file) (void)file->Close();
    if (deleteTemp) (void)localFs.Remove(temp);
  }};

  // A plain copy is hashed as it is written, the bytes kept from an earlier
  // attempt first (which leaves the position after them); a translated
  // (decrypted) file is checked by the caller.
  std::optional<libs::hash::BackgroundDigest> digest;
  if (!in.Translator && knownHash(in.Hash)) {
    digest.emplace(in.Hash.method == structs::HashMethodMd5 ? libs::hash::DigestKind::Md5
                                                            : libs::hash::DigestKind::Sha1);
    if (Error e = hashKeptBytes(ctx, *file, rec.FinishSize, *digest)) {
      if (Is(e, ErrCanceled)) deleteTemp = false;
      return e;
    }
  }

  // 6, 7. Progress comes from the writes themselves.
  int64_t done = rec.FinishSize;
  wrappedWriter writer(*file, [&](int64_t, int64_t, int64_t n) {
    done += n;
    if (cb.CallbackBlockFinish) (void)cb.CallbackBlockFinish(done);
    if (cb.CallbackIO) cb.CallbackIO(in.FileSize, done, n);
  });
  if (cb.CallbackIO) cb.CallbackIO(in.FileSize, done, done);

  const int64_t rangeStart = done;
  // A temporary file that already holds every byte needs nothing more from
  // the service: asking for the range after its end would be refused.
  if (rangeStart < in.FileSize || in.FileSize == 0) {
    // 8, 9. The missing range.
    sdk::v3::DownloadInput req;
    req.FileId = in.Remote.FileID;
    req.VersionId = in.Remote.VersionID;
    req.RangeStart = rangeStart;
    req.RangeEnd = in.FileSize == rangeStart ? -1 : in.FileSize - 1;
    // A pass cancelled by now keeps the bytes it has for the next one.
    if (ctx.Done()) {
      deleteTemp = false;
      return ErrCanceled;
    }
    auto reply = fetch(ctx, req);
    if (!reply) {
      if (ctx.Done()) {
        deleteTemp = false;
        return ErrCanceled;
      }
      return reply.error();
    }
    body = reply->Body;

    // 10. The service must send exactly the missing bytes.
    const int64_t expect = in.FileSize - rangeStart;
    if (reply->ContentLength >= 0 && reply->ContentLength != expect) {
      logger.Errorf(
          "下载任务的range和返回的content-length不一致: file-size: %v, finished-size: %v, request(range-start:%v, "
          "range-end:%v), expect-length: %v, got content-length:%v",
          in.FileSize, done, req.RangeStart, req.RangeEnd, expect, reply->ContentLength);
      return Error(i18n::TrFmt(
          "下载任务的range和返回的content-length不一致: range-start:%v, range-end:%v, expect-length: %v, content-length:%v",
          req.RangeStart, req.RangeEnd, expect, reply->ContentLength));
    }

    // 11. Cancelled before the copy: keep what is there.
    if (ctx.Done()) {
      deleteTemp = false;
      return ErrCanceled;
    }

    // 12. The copy.
    static const Translator plainCopy = newPlainCopyTranslator();
    StringReader nothing("");
    replyReader src(body ? static_cast<Reader&>(*body) : static_cast<Reader&>(nothing), ctx);
    Error err = digest ? copyHashed(src, writer, *digest, expect) : (in.Translator ? in.Translator : plainCopy)(src, writer);
    if (err) {
      if (ctx.Done() || remoteIsCanceledError(err) || remoteIsNetworkError(err) || err.SameAs(plugins::ErrUnexpectedEOF)) {
        deleteTemp = false;
      }
      return err;
    }
    // A stream that ended early without saying so: the bytes so far are a
    // good start for the next attempt, the file is not complete.
    if (rangeStart + src.Count() < in.FileSize) {
      logger.Warningf("download of file %v ended after %v of %v bytes", in.Remote.FileID, rangeStart + src.Count(),
                       in.FileSize);
      deleteTemp = false;
      return plugins::ErrUnexpectedEOF;
    }
    if (rangeStart + src.Count() > in.FileSize) {
      return Error(libs::Sprintf("download of file %v sent %v bytes for a file of %v", in.Remote.FileID,
                                 rangeStart + src.Count(), in.FileSize));
    }
  }

  // 13. Only a whole and, where the hash is known, verified file replaces
  // the target.
  if (digest) {
    const std::string got = digest->HexFinal();
    if (got != lower(in.Hash.String())) {
      logger.Errorf("downloaded file %v has hash %v, expected %v; discarding it", in.Remote.FileID, got,
                     in.Hash.String());
      return Error(libs::Sprintf("downloaded content does not match its hash: expected %v, got %v", in.Hash.String(),
                                 got));
    }
  }
  if (body) {
    (void)body->Close();
    body.reset();
  }
  if (::fchmod(file->fd(), 0666 & ~processUmask()) != 0) {
    return Error(libs::Sprintf("chmod %v: %v", temp.String(), std::strerror(errno)));
  }
  Error closeErr = file->Close();
  file.reset();
  if (closeErr) return closeErr;
  if (cb.BeforeReplace) {
    if (Error e = cb.BeforeReplace()) {
      // The whole file is here but its place is taken by something the
      // caller must not replace; the next attempt fetches it afresh.
      return e;
    }
  }
  // A caller that keeps whatever stands at the target has the move refuse
  // to replace it, in the move itself where the system can; only then is
  // it asked where the file goes instead, and that name is not taken over
  // either should it be filled meanwhile.
  Error moveErr;
  if (cb.FinalTarget) {
    Result<bool> moved = localFs.MoveNoReplace(temp, in.Local);
    structs::Path tried = in.Local;
    for (int ask = 0; moved && !*moved && ask < 3; ++ask) {
      Result<structs::Path> chosen = cb.FinalTarget();
      if (!chosen) {
        deleteTemp = false;
        return chosen.error();
      }
      tried = *chosen;
      moved = localFs.MoveNoReplace(temp, tried);
    }
    if (!moved) {
      moveErr = moved.error();
    } else if (!*moved) {
      deleteTemp = false;
      return Error(libs::Sprintf("'%v' is taken: the downloaded file stays as '%v'", tried.String(), temp.String()));
    }
  } else {
    moveErr = localFs.Move(temp, in.Local);
  }
  if (moveErr) return Error(libs::Sprintf("文件下载完成后,重命名失败: %v", moveErr));

  // 14.
  if (cb.CallbackComplete) cb.CallbackComplete();
  deleteTemp = false;
  return {};
}

}  // namespace orvane::sync
