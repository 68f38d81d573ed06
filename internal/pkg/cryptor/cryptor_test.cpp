/*
 * Checks the AES-CBC streams against the openssl command line tool, so that a mistake made alike
 * in both directions cannot hide behind a round trip. Helpers run the tool through files in a
 * temporary directory, and others drive a new cryptor object for each stream, because the chain
 * state carries over between calls. The cases then cover chunk and block edges, malformed padding,
 * truncated input, message language, stream errors and cancellation. Several also check how much
 * plaintext had been written when an error came.
 */
#include "internal/pkg/cryptor/cryptor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/i18n/i18n.h"

// POSIX leaves it to the program to declare this; the child gets the same environment as the test.
extern char** environ;

namespace orvane::cryptor {
namespace {

namespace fs = std::filesystem;

// Sixteen bytes select AES-128, which has to agree with the -aes-128-cbc given to the tool.
const std::string kKey = "0123456789abcdef";
const std::string kIV = "fedcba9876543210";

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // Taking each byte as unsigned keeps the index in 0 to 15; a negative char would shift to a
  // negative index.
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cryptor-XXXXXX").string();
    // mkdtemp fills in the X characters inside tmpl and returns a pointer into it, so the name is
    // copied before tmpl goes away.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return fs::path(path_) / name; }

 private:
  std::string path_;
};

std::string ReadFile(const fs::path& p) {
  auto r = FdReader::Open(p.string());
  EXPECT_TRUE(r.has_value());
  StringWriter w;
  std::vector<char> buf(65536);
  for (;;) {
    auto n = (*r)->Read(buf);
    EXPECT_TRUE(n.has_value());
    // A read of 0 bytes marks the end of the file.
    if (!n || *n == 0) break;
    (void)w.Write({buf.data(), *n});
  }
  return w.Take();
}

void WriteFile(const fs::path& p, const std::string& data) {
  auto w = FdWriter::Create(p.string(), 0600);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Write(data).has_value());
  ASSERT_FALSE((*w)->Close());
}

// Runs the openssl command line tool (argument vector, no shell) on `input`
// and returns what it wrote.
std::string Openssl(std::vector<std::string> args, const std::string& input) {
  TempDir dir;
  WriteFile(dir / "in", input);
  args.insert(args.begin(), "openssl");
  for (std::string s : {std::string("-in"), (dir / "in").string(), std::string("-out"), (dir / "out").string()}) {
    args.push_back(s);
  }
  // The pointers refer to the strings inside args, so they are collected only after the last
  // push_back, which could move those strings. The null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ);
  EXPECT_EQ(rc, 0) << "cannot start openssl";
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "openssl failed";
  // The file is read into the result before dir is destroyed and its contents are removed.
  return ReadFile(dir / "out");
}

// With nopad the tool seals the bytes as given, which lets a test choose the final padding block
// itself. The input must then be a whole number of 16-byte blocks.
std::string OpensslEnc(const std::string& plain, bool nopad = false) {
  std::vector<std::string> args{"enc", "-aes-128-cbc", "-K", Hex(kKey), "-iv", Hex(kIV)};
  if (nopad) args.push_back("-nopad");
  return Openssl(args, plain);
}

Result<std::string> Encrypt(Reader& in) {
  StringWriter out;
  if (Error e = NewAESCryptor(kKey, kIV)->Encrypt(Background(), in, out)) return Fail(e);
  return out.Take();
}

// The caller owns out, so the plaintext written before a failure can still be examined.
Error Decrypt(const std::string& cipher, StringWriter& out, std::string_view key = kKey) {
  StringReader in(cipher);
  return NewAESDecryptor(key, kIV)->Decrypt(Background(), in, out);
}

// Hands out at most `step` bytes per Read.
class TricklingReader : public Reader {
 public:
  TricklingReader(std::string data, size_t step) : inner_(std::move(data)), step_(step) {}
  Result<size_t> Read(std::span<char> buf) override {
    // A short read here does not mean the end of input; the cryptor has to go on reading until its
    // chunk is full.
    return inner_.Read(buf.first(std::min(buf.size(), step_)));
  }

 private:
  StringReader inner_;
  size_t step_;
};

TEST(Cryptor, MatchesOpensslAndRoundTrips) {
  // The sizes sit on and around the 16-byte block and the 4096-byte chunk; the last one runs
  // through many chunks.
  for (size_t size : {0, 1, 15, 16, 4095, 4096, 4100, 8192, 3 * 1024 * 1024 + 7}) {
    SCOPED_TRACE(size);
    const std::string plain = RandomBytes(size, static_cast<uint32_t>(size));
    const std::string want = OpensslEnc(plain);
    // Padding adds 1 to 16 bytes: 15 bytes become 16, 16 become 32, and 4100 become 4112.
    ASSERT_EQ(want.size(), (size / 16 + 1) * 16);

    StringReader whole(plain);
    auto got = Encrypt(whole);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(*got == want) << "differs from openssl enc";

    // Delivery in tiny pieces must not change the output.
    if (size <= 8192) {
      TricklingReader trickle(plain, 1);
      auto t = Encrypt(trickle);
      ASSERT_TRUE(t.has_value());
      EXPECT_TRUE(*t == want);
    }

    StringWriter back;
    ASSERT_FALSE(Decrypt(want, back));
    EXPECT_TRUE(back.str() == plain);
  }
}

// Through files, in both directions: openssl decrypts what we wrote.
TEST(Cryptor, OpensslDecryptsOurFile) {
  TempDir dir;
  // 100,000 bytes are 24 full chunks and 1,696 bytes more. The total is block-aligned, so a whole
  // padding block follows.
  const std::string plain = RandomBytes(100'000, 7);
  WriteFile(dir / "plain", plain);
  {
    auto in = FdReader::Open((dir / "plain").string());
    auto out = FdWriter::Create((dir / "sealed").string(), 0600);
    ASSERT_TRUE(in && out);
    ASSERT_FALSE(NewAESCryptor(kKey, kIV)->Encrypt(Background(), **in, **out));
    ASSERT_FALSE((*out)->Close());
  }
  auto opened = Openssl({"enc", "-d", "-aes-128-cbc", "-K", Hex(kKey), "-iv", Hex(kIV)}, ReadFile(dir / "sealed"));
  EXPECT_TRUE(opened == plain);
}

TEST(Cryptor, WrongKeyIsPasswordWrong) {
  StringReader in(RandomBytes(5000, 1));
  auto sealed = Encrypt(in);
  ASSERT_TRUE(sealed.has_value());
  StringWriter out;
  // The 5,000 bytes seal to 5,008: one full chunk and 912 bytes. The first chunk is written out
  // before the padding is looked at. About one wrong key in 256 would happen to give a valid pad,
  // but the fixed seed and keys make the outcome the same each time.
  Error err = Decrypt(*sealed, out, "another key 1234");
  EXPECT_TRUE(IsPasswordWrong(err)) << err.Message();
  EXPECT_EQ(err.Message().rfind("错误的padding: ", 0), 0u) << err.Message();
  EXPECT_EQ(out.str().size(), 4096u);  // the chunks before the last stay written
  EXPECT_FALSE(IsPasswordWrong(ErrNotEncryptedFile));
}

// A final block whose padding is malformed is a padding failure, never a
// success that drops nothing or drops the wrong bytes.
TEST(Cryptor, MalformedPaddingIsRefused) {
  // Two blocks of body and the crafted one make 48 bytes, less than a chunk, so the decryptor has
  // written nothing when it checks the pad.
  const std::string body(32, 'x');
  const struct {
    const char* name;
    std::string lastBlock;
  } cases[] = {
      {"pad of 0", std::string(15, 'a') + '\0'},
      {"pad above 16", std::string(15, 'a') + '\x11'},
      {"pad bytes differ", std::string(12, 'a') + "\x04\x04\x03\x04"},
      {"pad of 16 not all 16", std::string(15, 'a') + '\x10'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out;
    Error err = Decrypt(OpensslEnc(body + c.lastBlock, /*nopad=*/true), out);
    EXPECT_TRUE(IsPasswordWrong(err)) << err.Message();
    EXPECT_EQ(out.str(), "");  // the held chunk was the last one: nothing of it
  }
  // A well-formed full padding block is removed entirely.
  StringWriter out;
  ASSERT_FALSE(Decrypt(OpensslEnc(body + std::string(16, '\x10'), true), out));
  EXPECT_EQ(out.str(), body);
}

TEST(Cryptor, TruncatedInputIsNotAnEncryptedFile) {
  const std::string plain = RandomBytes(8000, 3);
  const std::string sealed = OpensslEnc(plain);
  const struct {
    size_t len;
    // For 4100, the full chunk is decrypted and held, then written once the 4 leftover bytes show
    // that it was not the last; those 4 bytes are then refused. With 15 nothing was held, so
    // nothing is written.
    size_t written;  // decrypted bytes written before the error
  } cases[] = {{4100, 4096}, {15, 0}, {4096 + 17, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    StringWriter out;
    Error err = Decrypt(sealed.substr(0, c.len), out);
    EXPECT_TRUE(Is(err, ErrNotEncryptedFile)) << err.Message();
    EXPECT_EQ(err.Message(), "不是加密文件或者文件损坏");
    EXPECT_TRUE(out.str() == plain.substr(0, c.written));
  }
}

// The texts follow the process language; the identities stay for Is.
TEST(Cryptor, ErrorTextsFollowTheLanguage) {
  const std::string before = i18n::Lang();
  i18n::SetLang("en-US");
  StringWriter out;
  Error padding = Decrypt(OpensslEnc(std::string(15, 'a') + '\x11', /*nopad=*/true), out);
  Error truncated = Decrypt(std::string(15, 'x'), out);
  // The language is process-wide, so it is put back for the other tests. Both messages were built
  // while it was English and keep that text.
  i18n::SetLang(before);
  EXPECT_EQ(padding.Message(), "invalid padding: 17");
  EXPECT_TRUE(IsPasswordWrong(padding));
  EXPECT_EQ(truncated.Message(), "invalid encrypt file");
  EXPECT_TRUE(Is(truncated, ErrNotEncryptedFile));
}

class FailingReader : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return Fail("disk gone"); }
};

class FailingWriter : public Writer {
 public:
  Result<size_t> Write(std::span<const char>) override { return Fail("disk full"); }
};

TEST(Cryptor, StreamErrorsAndCancellation) {
  FailingReader bad;
  StringWriter sink;
  EXPECT_EQ(NewAESCryptor(kKey, kIV)->Encrypt(Background(), bad, sink).Message(), "disk gone");
  EXPECT_EQ(NewAESDecryptor(kKey, kIV)->Decrypt(Background(), bad, sink).Message(), "disk gone");

  // Three bytes are padded to one block, so the first write already meets the failing writer.
  StringReader in("abc");
  FailingWriter full;
  EXPECT_EQ(NewAESCryptor(kKey, kIV)->Encrypt(Background(), in, full).Message(), "disk full");

  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call: the context is checked ahead of each chunk read, so not even the
  // first chunk is sealed.
  cancel();
  StringReader more(std::string(10000, 'z'));
  Error err = NewAESCryptor(kKey, kIV)->Encrypt(ctx, more, sink);
  EXPECT_TRUE(Is(err, ErrContextCanceled));
  EXPECT_EQ(sink.str(), "");
}

TEST(CryptorDeathTest, BadKeyLengthIsAContractViolation) {
  // The statement runs in a child process, whose error output must contain this text. The key has
  // 5 bytes, not 16, 24 or 32.
  EXPECT_DEATH(NewAESCryptor("short", kIV), "断言出错");
}

}  // namespace
}  // namespace orvane::cryptor
