/*
 * Checks that the stream wrappers and the whole-string Protect and Unprotect agree on one format,
 * in both directions, and that local records are marked and resized to match. The first test works
 * in memory; the second writes real files to a temporary directory. Planned failures and the
 * release come last, since a released plug-in refuses all later calls.
 */
#include "testing/fakeremote/fake_interceptor.h"

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "sdk/transport/stream.h"
#include "testing/fakeremote/tree.h"

namespace orvane::fakeremote {
namespace {

namespace fs = std::filesystem;

// An in-memory source; with seekable false it stands for a stream that can only be read forward.
class memStream : public interceptor::ReadSeekCloser {
 public:
  explicit memStream(std::string s, bool seekable = true) : r_(std::move(s)), seekable_(seekable) {}
  Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }
  Result<int64_t> Seek(int64_t off, int whence) override {
    if (!seekable_) return Fail("this stream cannot seek");
    return r_.Seek(off, whence);
  }
  Error Close() override {
    ++closed;
    return {};
  }
  int closed = 0;

 private:
  sdk::BytesReader r_;
  bool seekable_;
};

std::string readAll(interceptor::ReadSeekCloser& r) {
  // 300 divides neither the 1,024-byte header nor the 256-byte period of the transform, so a
  // wrapper that lost its offset between reads would give wrong bytes.
  std::string out, buf(300, '\0');
  for (;;) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(FakeInterceptor, StreamsRoundTripAndTheHeaderIsThere) {
  FakeInterceptor ic;
  const std::string plain = *ExpandContent("3K~plain");
  const std::string prot = FakeInterceptor::Protect(plain);
  ASSERT_EQ(prot.size(), plain.size() + kFakeHeaderSize);
  EXPECT_NE(prot.substr(kFakeHeaderSize), plain);
  EXPECT_EQ(*FakeInterceptor::Unprotect(prot), plain);
  EXPECT_FALSE(FakeInterceptor::Unprotect(plain));

  // Encrypting a stream that cannot seek (a download on its way) works.
  auto enc = ic.EncryptStream(std::make_unique<memStream>(plain, false));
  ASSERT_TRUE(enc);
  EXPECT_EQ(readAll(**enc), prot);

  auto dec = ic.DecryptStream(std::make_unique<memStream>(prot));
  ASSERT_TRUE(dec) << dec.error().Message();
  EXPECT_EQ(readAll(**dec), plain);
  // The reader stands at its end here, so both the stream and the offset of the transform have to
  // move back to 100.
  ASSERT_TRUE((*dec)->Seek(100, interceptor::SeekStart));
  std::string part(50, '\0');
  ASSERT_EQ(*(*dec)->Read(part), 50u);
  EXPECT_EQ(part, plain.substr(100, 50));
  // The end is that of the plaintext, without the header.
  EXPECT_EQ(*(*dec)->Seek(0, interceptor::SeekEnd), static_cast<int64_t>(plain.size()));

  // Plain bytes are no protected stream.
  EXPECT_FALSE(ic.DecryptStream(std::make_unique<memStream>(plain)));
}

TEST(FakeInterceptor, WriterAndLocalRecords) {
  char tmpl[] = "/tmp/fakeic-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, p = dir + "/f", q = dir + "/plain";
  FakeInterceptor ic;
  const std::string plain = "the quick brown fox";
  {
    auto f = interceptor::File::OpenFile(p, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f);
    auto w = ic.EncryptWriter(std::move(*f));
    ASSERT_TRUE(w);
    // Written in pieces of 5 and 14 bytes: the second must go on at offset 5 for the file to equal
    // Protect of the whole text.
    ASSERT_TRUE((*w)->Write(std::string_view(plain).substr(0, 5)));
    ASSERT_TRUE((*w)->Write(std::string_view(plain).substr(5)));
    ASSERT_FALSE((*w)->Close());
  }
  auto t = ReadDirTree(dir);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Find("f")->content, FakeInterceptor::Protect(plain));
  ASSERT_FALSE(WriteDirTree(dir, *ParseTree("plain = 2K*p")));

  structs::LocalFileInfo info{structs::NewPath(p), structs::FileTypeFile, "f", 1, 1,
                              static_cast<int64_t>(plain.size() + kFakeHeaderSize), false, {}};
  // The record says 1,043 bytes, 19 of text and 1,024 of header; the result must say 19.
  auto marked = ic.ProcessLocalFile(info);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->ExtraAttribute.Encrypted);
  EXPECT_EQ(marked->Size, static_cast<int64_t>(plain.size()));
  // At 2,048 bytes this file is long enough for a header, so it is the missing magic text that
  // leaves its record unchanged.
  structs::LocalFileInfo other{structs::NewPath(q), structs::FileTypeFile, "plain", 2, 1, 2048, false, {}};
  auto same = ic.ProcessLocalFile(other);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->ExtraAttribute.Encrypted);
  EXPECT_EQ(same->Size, 2048);

  ic.FailNext(1);
  EXPECT_FALSE(ic.ProcessLocalFile(info));
  // The same call works again: the one planned refusal is used up.
  EXPECT_TRUE(ic.ProcessLocalFile(info));
  ic.Release();
  EXPECT_FALSE(ic.ProcessLocalFile(info));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvane::fakeremote
