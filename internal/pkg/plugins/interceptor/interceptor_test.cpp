/*
 * Checks that the pass-through interceptor hands records and streams back untouched, and that File
 * seeks, closes and reports errors the way its callers rely on. The stream tests work on real
 * files in a temporary folder and compare raw pointers, which shows that no wrapper was put around
 * a stream.
 */
#include "internal/pkg/plugins/interceptor/interceptor.h"

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/pkg/win/test_support.h"

namespace orvane::interceptor {
namespace {

using win::testsupport::TempDir;

std::string ReadAll(Reader& r) {
  std::string out;
  char buf[7];  // small on purpose: several reads per file
  for (;;) {
    auto n = r.Read(buf);
    EXPECT_TRUE(n.has_value());
    // A failed read has to leave the loop too: EXPECT only records the failure, and the loop would
    // otherwise spin on it.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(DummyInterceptor, ListedRecordComesBackUnchanged) {
  structs::LocalFileInfo info;
  info.Path = structs::NewPath("a/b.txt");
  info.Filename = "b.txt";
  info.Size = 5000;
  info.ModTime = 1700000000;
  info.Inode = 42;
  auto got = Dummy()->ProcessLocalFile(info);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Size, 5000);
  EXPECT_FALSE(got->ExtraAttribute.Encrypted);
  EXPECT_EQ(Json(*got), Json(info));
}

TEST(DummyInterceptor, StreamsAreTheVeryStreamsGiven) {
  TempDir dir;
  const std::string content(1000, 'x');
  win::testsupport::WriteFile(dir / "f", content + "tail");

  auto f = File::Open(dir / "f");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  // Taken before the move, because f holds no stream afterwards.
  ReadSeekCloser* raw = f->get();
  auto plain = Dummy()->DecryptStream(std::move(*f));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->get(), raw);
  EXPECT_EQ(ReadAll(**plain), content + "tail");

  auto again = Dummy()->EncryptStream(std::move(*plain));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), raw);
  EXPECT_TRUE((*again)->Close().ok());

  auto out = File::OpenFile(dir / "w", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(out.has_value());
  WriteSeekCloser* rawW = out->get();
  auto w = Dummy()->EncryptWriter(std::move(*out));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->get(), rawW);
  ASSERT_TRUE((*w)->Write(std::string_view("hello")).has_value());
  EXPECT_TRUE((*w)->Close().ok());
  EXPECT_EQ(win::testsupport::ReadFile(dir / "w"), "hello");
}

// The calls all reach the one shared object, which still has to serve other callers after a
// Release.
TEST(DummyInterceptor, ReleaseAnyNumberOfTimes) {
  auto d = Dummy();
  d->Release();
  d->Release();
  EXPECT_EQ(Dummy()->ProcessLocalFile(structs::LocalFileInfo{})->Size, 0);
}

TEST(File, SeekFromEachOrigin) {
  TempDir dir;
  win::testsupport::WriteFile(dir / "f", "0123456789");
  auto f = File::Open(dir / "f");
  ASSERT_TRUE(f.has_value());
  File& file = **f;
  struct Case {
    int64_t offset;
    int whence;
    int64_t want;
    // The rows build on each other, since reading one byte moves the offset on. Reading '3' leaves
    // 4, and 4 + 2 = 6; the end is 10, and 10 - 2 = 8; reading '8' leaves 9, and 9 - 8 = 1.
    char next;
  } cases[] = {{3, SeekStart, 3, '3'}, {2, SeekCurrent, 6, '6'}, {-2, SeekEnd, 8, '8'}, {-8, SeekCurrent, 1, '1'}};
  for (const auto& c : cases) {
    auto pos = file.Seek(c.offset, c.whence);
    ASSERT_TRUE(pos.has_value());
    EXPECT_EQ(*pos, c.want);
    char ch;
    ASSERT_EQ(file.Read({&ch, 1}).value(), 1u);
    EXPECT_EQ(ch, c.next);
  }
  EXPECT_FALSE(file.Seek(-100, SeekStart).has_value());
  EXPECT_FALSE(file.Seek(0, 7).has_value());
  EXPECT_TRUE(file.Close().ok());
  EXPECT_FALSE(file.Close().ok());
  // A closed file fails even for an empty buffer, rather than answering 0 bytes.
  EXPECT_FALSE(file.Read(std::span<char>()).has_value());
}

TEST(File, OpenMissingNamesThePath) {
  TempDir dir;
  auto f = File::Open(dir / "missing");
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().Message().find(dir / "missing"), std::string::npos);
}

}  // namespace
}  // namespace orvane::interceptor
