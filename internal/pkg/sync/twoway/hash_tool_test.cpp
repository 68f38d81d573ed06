/*
 * Checks the file digests against the platform's own tools, and checks how reads end when the file
 * changes, the pass is cancelled or the source fails. Most cases write one file in a temporary
 * directory, open it, and hand the reader to the tool through the fixture. HookedReader sits
 * between the two, so a test can act at a chosen read and count how many took place. The last two
 * tests exercise the reader wrappers directly, with in-memory sources.
 */
#include "internal/pkg/sync/twoway/hash_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/twoway/io.h"
#include "internal/pkg/win/test_support.h"

namespace orvane::sync {
namespace {

using win::testsupport::TempDir;
using win::testsupport::ToolProcess;
using win::testsupport::WriteFile;

// The same seed gives the same bytes, so a failing digest can be reproduced; each character keeps
// the low byte of one generator value.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// What the standard tool says the digest is.
std::string toolDigest(const std::string& tool, const std::string& path) {
  ToolProcess p({tool, path});
  auto line = p.OutLine();
  EXPECT_EQ(p.Wait(), 0);
  // The tool prints the digest, a space and then the path, so the text before the first space is
  // the digest. Without output the result is empty and the comparison in the caller fails.
  return line ? line->substr(0, line->find(' ')) : "";
}

// A reader over a file that runs `afterRead` after its nth read, and counts
// its reads.
class HookedReader final : public Reader {
 public:
  HookedReader(Reader& inner, int n, std::function<void()> afterRead)
      : inner_(inner), n_(n), afterRead_(std::move(afterRead)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto r = inner_.Read(buf);
    // The hook runs once the inner read has filled the buffer, so whatever it changes can affect
    // later reads only. Counting starts at 1, so n = 0 never fires and leaves a plain counter.
    if (++reads == n_ && afterRead_) afterRead_();
    return r;
  }
  int reads = 0;

 private:
  Reader& inner_;
  int n_;
  std::function<void()> afterRead_;
};

struct Progress {
  int64_t total, done, delta;
};

class HashToolTest : public testing::Test {
 protected:
  // The target always names "f" in the temporary directory, whichever reader is passed, so tests
  // write their data under that name. A null `calls` leaves the progress callback empty, which the
  // tool has to accept.
  Result<structs::Hash> Hash(const structs::HashMethod& m, Reader& r, int64_t size, std::vector<Progress>* calls,
                             const Context& ctx = Background(), std::function<bool()> canceled = {}) {
    IOCallback cb;
    if (calls) cb = [calls](int64_t t, int64_t d, int64_t x) { calls->push_back({t, d, x}); };
    return tool_->ComputeHash(ctx, m, HashTarget{structs::NewPath(dir_.path() + "/f"), &r, size}, cb, canceled);
  }
  std::unique_ptr<FdReader> Open(const std::string& path) {
    auto r = FdReader::Open(path);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  TempDir dir_;
  std::shared_ptr<HashTool> tool_ = newHashTool();
};

TEST_F(HashToolTest, DigestsMatchTheStandardTools) {
  // Empty, one byte, exactly one piece, pieces plus a tail.
  for (size_t size : {size_t{0}, size_t{1}, size_t{512 * 1024}, size_t{3 * 512 * 1024 + 17}}) {
    const std::string path = dir_.path() + "/f";
    WriteFile(path, randomBytes(size, static_cast<uint32_t>(size)));
    for (auto [method, tool] : {std::pair{structs::HashMethodMd5, "md5sum"}, {structs::HashMethodSha1, "sha1sum"}}) {
      // Each method needs a freshly opened reader, because the previous digest has read the file
      // to its end.
      auto r = Open(path);
      std::vector<Progress> calls;
      auto h = Hash(method, *r, static_cast<int64_t>(size), &calls);
      ASSERT_TRUE(h.has_value()) << h.error().Message();
      EXPECT_EQ(h->hash, toolDigest(tool, path)) << size;
      EXPECT_EQ(h->method, method);
      // Progress: once per piece, never for an empty file, adding up.
      EXPECT_EQ(calls.size(), (size + 512 * 1024 - 1) / (512 * 1024)) << size;
      int64_t sum = 0;
      for (const auto& c : calls) {
        EXPECT_EQ(c.total, static_cast<int64_t>(size));
        sum += c.delta;
        EXPECT_EQ(c.done, sum);
        EXPECT_LE(c.delta, 512 * 1024);
      }
      EXPECT_EQ(sum, static_cast<int64_t>(size));
    }
  }
}

// A file written while it is read, and a file cut while it is read: the
// digest describes neither version, so both are "file changed".
TEST_F(HashToolTest, FileThatGrowsOrShrinksDuringTheRead) {
  const std::string path = dir_.path() + "/f";
  // Two full pieces and a 100-byte tail: the change made after the first read lands while later
  // data is still unread.
  const int64_t size = 2 * 512 * 1024 + 100;
  struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"grows",
       [&] {
         int fd = open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(fd, "more", 4), 4);
         close(fd);
       }},
      {"shrinks", [&] { ASSERT_EQ(truncate(path.c_str(), size - 1), 0); }},
      {"shrinks to a piece boundary", [&] { ASSERT_EQ(truncate(path.c_str(), 2 * 512 * 1024), 0); }},
  };
  for (const auto& c : cases) {
    // The previous case altered the file, so it is restored to full size before being opened
    // again.
    WriteFile(path, randomBytes(size, 7));
    auto file = Open(path);
    HookedReader r(*file, 1, c.change);
    auto h = Hash(structs::HashMethodMd5, r, size, nullptr);
    ASSERT_FALSE(h.has_value()) << c.what;
    EXPECT_TRUE(Is(h.error(), ErrFileChanged)) << c.what << ": " << h.error().Message();
    EXPECT_EQ(h.error().Message(), "file changed");
  }
  // Listed with a size the file no longer has, either way.
  WriteFile(path, "abc");
  // The file holds 3 bytes: 2 is a listing that is too small, 4 one that is too large.
  for (int64_t listed : {2, 4}) {
    auto file = Open(path);
    auto h = Hash(structs::HashMethodSha1, *file, listed, nullptr);
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(Is(h.error(), ErrFileChanged)) << listed;
  }
}

TEST_F(HashToolTest, CancelledBeforeAndDuringTheRead) {
  const std::string path = dir_.path() + "/f";
  const int64_t size = 4 * 512 * 1024;
  WriteFile(path, randomBytes(size, 3));

  {  // isCanceled true at once: nothing is read.
    auto file = Open(path);
    HookedReader r(*file, 0, {});
    auto h = Hash(structs::HashMethodMd5, r, size, nullptr, Background(), [] { return true; });
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(Is(h.error(), ErrCanceled));
    EXPECT_EQ(r.reads, 0);
  }
  {  // The pass's context canceled after the first piece.
    auto [ctx, cancel] = WithCancel(Background());
    auto file = Open(path);
    // The cancel function itself is the hook. The first read still succeeds, and the count of 1
    // below shows that no second read follows.
    HookedReader r(*file, 1, cancel);
    auto h = Hash(structs::HashMethodMd5, r, size, nullptr, ctx);
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(Is(h.error(), ErrCanceled));
    EXPECT_EQ(r.reads, 1);
  }
  {  // The cancel test turning true mid-file.
    auto file = Open(path);
    HookedReader r(*file, 0, {});
    // The test reads the live counter, so it turns true after the second of four pieces; the tool
    // must ask again between reads to stop there.
    auto h = Hash(structs::HashMethodSha1, r, size, nullptr, Background(), [&] { return r.reads == 2; });
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(Is(h.error(), ErrCanceled));
    EXPECT_EQ(r.reads, 2);
  }
}

TEST_F(HashToolTest, RefusedMethodAndReadError) {
  WriteFile(dir_.path() + "/f", "abc");
  auto file = Open(dir_.path() + "/f");
  HookedReader r(*file, 0, {});
  // The zero read count below shows that the method is refused before the reader is touched.
  auto h = Hash(structs::HashMethod("sha256"), r, 3, nullptr);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message(), "不支持的Hash方法: sha256");
  EXPECT_EQ(r.reads, 0);

  // Reading descriptor -1 fails. Such an error must stay distinct from "file changed", which is
  // about the file's content and size.
  FdReader closed(-1);
  auto e = Hash(structs::HashMethodMd5, closed, 3, nullptr);
  ASSERT_FALSE(e.has_value());
  EXPECT_FALSE(Is(e.error(), ErrFileChanged));
}

TEST(CancelableReader, CopyStopsAtTheNextReadAfterCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  // 10000 bytes in reads of 1000 would take ten reads, so the source is far from its end when the
  // third one cancels.
  StringReader src(std::string(10000, 'x'));
  HookedReader counted(src, 3, cancel);  // cancels during the third read
  cancelableReader r(ctx, counted);
  char buf[1000];
  int ok = 0;
  Error err;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    // A read of 0 bytes would mean the end of the source, and the loop leaves only on an error.
    ASSERT_GT(*n, 0u);
    ++ok;
  }
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(counted.reads, 3);  // the wrapped reader is not touched after the cancel
  EXPECT_TRUE(Is(err, ErrContextCanceled)) << err.Message();
}

TEST(FakeSeekerCloser, SeekFailsCloseLeavesTheReaderOpen) {
  StringReader src("hello");
  auto s = std::make_unique<fakeSeekerCloser>(src);
  // The three pairs cover seeking from the start, from the current position and from the end.
  for (auto [off, whence] : {std::pair{0, 0}, {2, 1}, {0, 2}}) {
    auto pos = s->Seek(off, whence);
    ASSERT_FALSE(pos.has_value());
    EXPECT_EQ(pos.error().Message(), "fake seeker does not supported real seek");
  }
  char buf[2];
  ASSERT_EQ(s->Read(buf).value(), 2u);
  EXPECT_FALSE(s->Close());
  // Neither Close nor destroying the wrapper may affect the source: it goes on after the "he"
  // already taken, leaving "llo".
  s.reset();
  char rest[8];
  ASSERT_EQ(src.Read(rest).value(), 3u);
  EXPECT_EQ(std::string(rest, 3), "llo");
}

}  // namespace
}  // namespace orvane::sync
