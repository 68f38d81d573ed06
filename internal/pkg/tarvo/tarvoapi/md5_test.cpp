// Part sizes, file and part digests against md5sum and split.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/pkg/tarvo/tarvoapi/md5.h"
#include "libs/hash/random.h"
#include "sdk/digest.h"

// Handed to posix_spawnp so that the tools run with the environment of the test process.
extern char** environ;

namespace orvane::tarvo::tarvoapi {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// Runs a tool with an argument vector (no shell) in `dir`; its standard output.
std::string runTool(const std::vector<std::string>& args, const std::string& dir) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // The pointers refer to the strings in `args`, which outlive the call; the list must end with a
  // null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to close its own write end before reading, or read would never report the end
  // of the output and the loop below would hang.
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Reaps the child only if one was started, and after the pipe is drained, since a child blocked
  // on a full pipe would never exit. The exit status is not looked at; a tool that fails shows up
  // as missing output.
  if (rc == 0) waitpid(pid, &status, 0);
  return text;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A directory of its own for each test, removed with its contents when the object goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string that is still
    // alive when the result is copied.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo-md5-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A reader that gives the bytes of a file, or a prefix of them.
class fileReader : public Reader {
 public:
  explicit fileReader(const std::string& path, int64_t limit = -1) : in_(path, std::ios::binary), left_(limit) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t want = buf.size();
    // A negative `left_` means no limit. Otherwise it counts down to 0, and from then on reads
    // return 0 bytes, which the caller takes as the end of the input.
    if (left_ >= 0) want = std::min<size_t>(want, static_cast<size_t>(left_));
    in_.read(buf.data(), static_cast<std::streamsize>(want));
    // The last read usually asks for more than is left and puts the stream in a failed state, but
    // gcount still gives the bytes that did arrive.
    size_t n = static_cast<size_t>(in_.gcount());
    if (left_ >= 0) left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  std::ifstream in_;
  int64_t left_;
};

TEST(PartSize, StepsAtTheirBoundaries) {
  struct Case {
    int64_t size;
    int64_t part;
  };
  // Pairs on both sides of each step: 10485760000 is exactly 1000 parts of 10 MiB and already
  // moves to 20 MiB. One byte below 7 * 20,000 MiB counts 6 whole steps, so 70 MiB; the exact size
  // counts 7, so 80 MiB.
  const Case cases[] = {
      {0, 10 * kMiB},
      {10485759999, 10 * kMiB},
      {10485760000, 20 * kMiB},
      {20971519999, 20 * kMiB},
      {20971520000, 50 * kMiB},
      {104857599999, 50 * kMiB},
      {104857600000, 60 * kMiB},
      {20000 * kMiB * 7 - 1, 70 * kMiB},
      {20000 * kMiB * 7, 80 * kMiB},
  };
  for (const Case& c : cases) EXPECT_EQ(PartSizeFor(c.size), c.part) << c.size;
}

// An empty file still has one part, so the part list has an entry and the combined digest equals
// the file's.
TEST(ComputeMd5, EmptyFile) {
  StringReader r("");
  auto got = ComputeMd5(Background(), r, 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->fileMd5, "D41D8CD98F00B204E9800998ECF8427E");
  ASSERT_EQ(got->sliceMd5s.size(), 1u);
  EXPECT_EQ(sdk::HexLower(got->sliceMd5s[0]), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(got->concatSliceMd5, got->fileMd5);
  EXPECT_EQ(got->partSize, 10 * kMiB);
  EXPECT_EQ(got->ToPartInfo(), "1-1B2M2Y8AsgTpgAmY7PhCfg==");
}

// Rebuilds every result with split and md5sum, so the expected values do not come from the code
// under test.
TEST(ComputeMd5, MatchesMd5sumAndSplit) {
  TempDir dir;
  const std::string file = dir.path() + "/data.bin";
  const int64_t size = 2 * 10 * kMiB + 12345;  // three parts, the last one short
  {
    std::ofstream out(file, std::ios::binary);
    std::string block = libs::hash::RandomBytes(1 << 20);
    // Writes 20 full blocks and a short one; `left` goes below zero after the last, which ends the
    // loop. The enclosing scope closes the file, so all bytes are flushed before the reader opens
    // it.
    for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, block.size())));
      // Without this, parts 1 and 2 would hold the same ten blocks, and swapping their digests
      // would go unnoticed.
      block[0]++;  // parts must differ
    }
  }
  fileReader r(file);
  auto got = ComputeMd5(Background(), r, size);
  ASSERT_TRUE(got) << got.error().Message();

  // md5sum prints 32 hex digits and then the file name, hence the cut.
  EXPECT_EQ(got->fileMd5, upper(runTool({"md5sum", "data.bin"}, dir.path()).substr(0, 32)));
  // With -d the suffixes are numeric, starting at 00, so three parts become part.00 to part.02.
  runTool({"split", "-b", std::to_string(10 * kMiB), "-d", "data.bin", "part."}, dir.path());
  std::vector<std::string> parts;
  for (const char* name : {"part.00", "part.01", "part.02"}) {
    parts.push_back(upper(runTool({"md5sum", name}, dir.path()).substr(0, 32)));
  }
  ASSERT_FALSE(std::filesystem::exists(dir.path() + "/part.03"));
  ASSERT_EQ(got->sliceMd5s.size(), 3u);
  std::string info;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(upper(sdk::HexLower(got->sliceMd5s[i])), parts[i]) << i;
    std::string raw;
    // Turns each pair of hex digits back into one byte, because the part list carries the Base64
    // of the raw 16 bytes and not of the hex text.
    for (size_t h = 0; h < 32; h += 2) raw += static_cast<char>(std::stoi(parts[i].substr(h, 2), nullptr, 16));
    info += (i ? "," : "") + std::to_string(i + 1) + "-" + sdk::Base64Std(raw);
  }
  // The joined digests, one line feed between them and none at the end.
  {
    std::ofstream joined(dir.path() + "/joined.txt", std::ios::binary);
    joined << parts[0] << "\n" << parts[1] << "\n" << parts[2];
  }
  EXPECT_EQ(got->concatSliceMd5, upper(runTool({"md5sum", "joined.txt"}, dir.path()).substr(0, 32)));
  EXPECT_EQ(got->ToPartInfo(), info);
  EXPECT_THAT(got->ToPartInfo(), ::testing::StartsWith("1-"));
  EXPECT_EQ(std::count(info.begin(), info.end(), ','), 2);
}

TEST(ComputeMd5, ReaderThatDisagreesWithTheSizeIsAChangedFile) {
  const std::string data(1000, 'd');
  struct Case {
    const char* what;
    int64_t announced;
    std::string content;
  };
  // All sizes fit in one 10 MiB part, and reads are bounded by the part rather than the announced
  // size. With 999 announced the full 1000 bytes are therefore read and the totals differ. With 0
  // announced the loop still reads once and finds the data.
  const Case cases[] = {
      {"shorter than announced", 1001, data},
      {"longer within the last part", 999, data},
      {"data in an empty file", 0, data},
      {"empty where data was announced", 5, ""},
  };
  for (const Case& c : cases) {
    StringReader r(c.content);
    auto got = ComputeMd5(Background(), r, c.announced);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(Is(got.error(), ErrFileChanged)) << c.what;
    EXPECT_EQ(got.error().Message(), "file changed");
  }
  // The same data with its true size passes, so the failures above come from the size alone.
  StringReader exact(data);
  EXPECT_TRUE(ComputeMd5(Background(), exact, 1000));
}

// Data and size agree here, so only the context can cause the failure; it is checked before each
// read, and the canceled state is seen before the first.
TEST(ComputeMd5, StopsWhenCanceled) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  StringReader r("abc");
  auto got = ComputeMd5(ctx, r, 3);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrContextCanceled));
}

}  // namespace
}  // namespace orvane::tarvo::tarvoapi
