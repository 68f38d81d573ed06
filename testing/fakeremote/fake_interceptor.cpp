/*
 * Wraps streams so that content is transformed as it passes through, with a fixed-size header in
 * front of the protected form. The transform depends on the plaintext offset, so each wrapper
 * tracks its position and moves it only by the bytes really read or written, or by a seek that
 * succeeded. Each call of the plug-in passes begin first, which counts it and may refuse it.
 */
#include "testing/fakeremote/fake_interceptor.h"

#include <algorithm>
#include <cstring>

namespace orvane::fakeremote {

namespace {

constexpr char kMagic[] = "ORVANE-FAKE-PROTECTED\n";

std::string header() {
  std::string h(kFakeHeaderSize, '\0');
  // The terminating NUL of the literal is left out; the rest of the header stays zero.
  std::memcpy(h.data(), kMagic, sizeof(kMagic) - 1);
  return h;
}
// Only the length and the magic text are compared, not the zero bytes after it.
bool isHeader(std::string_view h) { return h.size() >= kFakeHeaderSize && h.starts_with(kMagic); }

// Applying it twice at the same plaintext offset gives the byte back.
char flip(char c, int64_t pos) { return static_cast<char>(c ^ static_cast<char>(0x5a + (pos & 0xff))); }

Result<int64_t> seekTarget(int64_t cur, int64_t end, int64_t offset, int whence) {
  int64_t base = whence == interceptor::SeekStart ? 0 : whence == interceptor::SeekCurrent ? cur : end;
  // A negative end means the size is unknown; only seeks from the end need it. Seeks from the
  // start or the current position still work: at 100, an offset of -30 gives 70.
  if (end < 0 && whence == interceptor::SeekEnd) return Fail("seek from the end of a stream of unknown size");
  if (whence < 0 || whence > 2 || base + offset < 0) return Fail("invalid seek");
  return base + offset;
}

// Plaintext out of a protected stream.
class decryptReader : public interceptor::ReadSeekCloser {
 public:
  // The stream passed in must already stand just behind the header, since pos_ starts at plaintext
  // offset 0.
  decryptReader(std::unique_ptr<interceptor::ReadSeekCloser> in, int64_t plainSize)
      : in_(std::move(in)), size_(plainSize) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = in_->Read(buf);
    if (!n) return n;
    // The offset within the whole plaintext is used, not the one in buf, so the result does not
    // depend on how reads are cut. The key repeats every 256 bytes: offset 300 uses 0x5a + 44.
    for (size_t i = 0; i < *n; ++i) buf[i] = flip(buf[i], pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(*n);
    return n;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    auto to = seekTarget(pos_, size_, offset, whence);
    if (!to) return to;
    // Callers see plaintext offsets: 100 here is byte 1,124 of the protected stream.
    auto r = in_->Seek(*to + static_cast<int64_t>(kFakeHeaderSize), interceptor::SeekStart);
    if (!r) return Fail(r.error());
    pos_ = *to;
    return pos_;
  }
  Error Close() override { return in_->Close(); }

 private:
  std::unique_ptr<interceptor::ReadSeekCloser> in_;
  int64_t size_;
  int64_t pos_ = 0;
};

// The protected form of a plaintext stream: the header, then the bytes.
class encryptReader : public interceptor::ReadSeekCloser {
 public:
  explicit encryptReader(std::unique_ptr<interceptor::ReadSeekCloser> in) : in_(std::move(in)), header_(header()) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    // One read never mixes header and content. With a buffer of 300 bytes the header comes as 300,
    // 300, 300 and 124 bytes, and content starts with the fifth read.
    if (pos_ < static_cast<int64_t>(kFakeHeaderSize)) {
      size_t n = std::min(buf.size(), kFakeHeaderSize - static_cast<size_t>(pos_));
      std::memcpy(buf.data(), header_.data() + pos_, n);
      pos_ += static_cast<int64_t>(n);
      return n;
    }
    auto n = in_->Read(buf);
    if (!n) return n;
    // pos_ counts protected bytes here, unlike in the other two wrappers, so the header is taken
    // off to get the offset for the transform.
    int64_t plain = pos_ - static_cast<int64_t>(kFakeHeaderSize);
    for (size_t i = 0; i < *n; ++i) buf[i] = flip(buf[i], plain + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(*n);
    return n;
  }
  // Seeking moves the plaintext stream, which must allow it.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    auto to = seekTarget(pos_, -1, offset, whence);
    if (!to) return to;
    // A target inside the header puts the plaintext stream at its start: 500 gives 0 and the rest
    // of the header is served first, while 1,124 gives 100.
    int64_t plain = std::max<int64_t>(0, *to - static_cast<int64_t>(kFakeHeaderSize));
    auto r = in_->Seek(plain, interceptor::SeekStart);
    if (!r) return Fail(r.error());
    pos_ = *to;
    return pos_;
  }
  Error Close() override { return in_->Close(); }

 private:
  std::unique_ptr<interceptor::ReadSeekCloser> in_;
  std::string header_;
  int64_t pos_ = 0;
};

// Counts plaintext bytes only; EncryptWriter has written the header before this object exists.
class encryptWriter : public interceptor::WriteSeekCloser {
 public:
  explicit encryptWriter(std::unique_ptr<interceptor::WriteSeekCloser> out) : out_(std::move(out)) {}
  Result<size_t> Write(std::span<const char> data) override {
    // The caller's data is const, so the transform works on a copy.
    std::string buf(data.begin(), data.end());
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = flip(buf[i], pos_ + static_cast<int64_t>(i));
    auto n = out_->Write(buf);
    if (!n) return n;
    // After a short write the next call goes on with the offset of the first byte that was not
    // taken.
    pos_ += static_cast<int64_t>(*n);
    return n;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    auto to = seekTarget(pos_, -1, offset, whence);
    if (!to) return to;
    auto r = out_->Seek(*to + static_cast<int64_t>(kFakeHeaderSize), interceptor::SeekStart);
    if (!r) return Fail(r.error());
    pos_ = *to;
    return pos_;
  }
  Error Close() override { return out_->Close(); }

 private:
  std::unique_ptr<interceptor::WriteSeekCloser> out_;
  int64_t pos_ = 0;
};

}  // namespace

std::string FakeInterceptor::Protect(const std::string& plain) {
  std::string out = header();
  for (size_t i = 0; i < plain.size(); ++i) out.push_back(flip(plain[i], static_cast<int64_t>(i)));
  return out;
}

Result<std::string> FakeInterceptor::Unprotect(const std::string& bytes) {
  if (!isHeader(bytes)) return Fail("not a protected file");
  std::string out = bytes.substr(kFakeHeaderSize);
  for (size_t i = 0; i < out.size(); ++i) out[i] = flip(out[i], static_cast<int64_t>(i));
  return out;
}

Error FakeInterceptor::begin() {
  ++calls_;
  // Tested before failNext_, so calls after the release do not use up planned failures.
  if (released_) return Error("the protection plug-in was released");
  int n = failNext_.load();
  while (n > 0) {
    // A failed exchange reloads n and the loop looks again, so after FailNext(1) two threads
    // calling at once get one refusal between them.
    if (failNext_.compare_exchange_weak(n, n - 1)) return Error("the protection plug-in refused the file");
  }
  return {};
}

Result<std::unique_ptr<interceptor::ReadSeekCloser>> FakeInterceptor::DecryptStream(
    std::unique_ptr<interceptor::ReadSeekCloser> stream) {
  if (Error e = begin()) {
    (void)stream->Close();
    return Fail(e);
  }
  std::string h(kFakeHeaderSize, '\0');
  size_t got = 0;
  // A read may return less than asked, so the header is gathered in a loop. A read error and an
  // early end both come out as "not a protected file".
  while (got < h.size()) {
    auto n = stream->Read(std::span<char>(h.data() + got, h.size() - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  if (got < h.size() || !isHeader(h)) {
    (void)stream->Close();
    return Fail("not a protected file");
  }
  auto end = stream->Seek(0, interceptor::SeekEnd);
  auto back = end ? stream->Seek(kFakeHeaderSize, interceptor::SeekStart) : end;
  // A stream of 1,043 bytes gives a plaintext size of 19. If the stream cannot seek, the size
  // becomes -1: plain reading still works, seeking from the end fails.
  int64_t size = end && back ? *end - static_cast<int64_t>(kFakeHeaderSize) : -1;
  return std::unique_ptr<interceptor::ReadSeekCloser>(std::make_unique<decryptReader>(std::move(stream), size));
}

Result<std::unique_ptr<interceptor::ReadSeekCloser>> FakeInterceptor::EncryptStream(
    std::unique_ptr<interceptor::ReadSeekCloser> stream) {
  if (Error e = begin()) {
    (void)stream->Close();
    return Fail(e);
  }
  // Nothing is read yet; header and content are produced as the caller reads.
  return std::unique_ptr<interceptor::ReadSeekCloser>(std::make_unique<encryptReader>(std::move(stream)));
}

Result<std::unique_ptr<interceptor::WriteSeekCloser>> FakeInterceptor::EncryptWriter(
    std::unique_ptr<interceptor::WriteSeekCloser> writer) {
  if (Error e = begin()) return Fail(e);
  std::string h = header();
  // Written at once, so that a file closed without any content is still a protected one.
  if (auto n = writer->Write(h); !n) return Fail(n.error());
  return std::unique_ptr<interceptor::WriteSeekCloser>(std::make_unique<encryptWriter>(std::move(writer)));
}

Result<structs::LocalFileInfo> FakeInterceptor::ProcessLocalFile(const structs::LocalFileInfo& info) {
  if (Error e = begin()) return Fail(e);
  // Folders and files shorter than the header cannot be protected and are not opened. A file of
  // exactly 1,024 bytes may be, with empty content.
  if (info.FileType != structs::FileTypeFile || info.Size < static_cast<int64_t>(kFakeHeaderSize)) return info;
  auto f = interceptor::File::Open(info.Path.String());
  if (!f) return Fail(f.error());
  std::string h(kFakeHeaderSize, '\0');
  size_t got = 0;
  while (got < h.size()) {
    auto n = (*f)->Read(std::span<char>(h.data() + got, h.size() - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got < h.size() || !isHeader(h)) return info;
  structs::LocalFileInfo out = info;
  out.ExtraAttribute.Encrypted = true;
  // The record now gives the plaintext size, the same count that DecryptStream works out for its
  // reader.
  out.Size = info.Size - static_cast<int64_t>(kFakeHeaderSize);
  return out;
}

}  // namespace orvane::fakeremote
