/*
 * Checks packing and unpacking of ETF files against real temporary directories, and against
 * openssl and GNU tar as independent readers and writers of the format. Ordinary inputs go through
 * CreateEncryptFile and then Decrypt. Inputs the packer would not produce, such as escaping names,
 * links or a foreign scheme byte, are built by MakeEtf or a shell pipeline and handed to Decrypt
 * alone. Results are judged by the returned paths, the captured log lines and a full listing of
 * the directories, so a leftover temporary file makes a test fail. The process locale and the
 * message language are shared by all tests, so a test that changes one sets it back.
 */
#include "internal/pkg/plugins/etffile/etf_file.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/cryptor/cryptor.h"
#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/win/test_support.h"

namespace orvane::etffile {
namespace {

namespace fs = std::filesystem;
using win::testsupport::Exists;
using win::testsupport::ReadFile;
using win::testsupport::ScopedEnv;
using win::testsupport::TempDir;
using win::testsupport::WriteFile;

// Keeps the log lines in memory, split by level, and drops the source location. Tests that count
// errors or read the first one create a fresh instance for each Decrypt call, because lines
// accumulate.
class Quiet : public LogSink {
 public:
  void Info(std::string_view text, const std::source_location&) override { infos.emplace_back(text); }
  void Err(std::string_view text, const std::source_location&) override { errors.emplace_back(text); }
  std::vector<std::string> infos, errors;
};

class EtfTest : public ::testing::Test {
 protected:
  // MakeEtf calls libarchive without the Utf8Names guard that the real code uses, so its name
  // conversion runs under the locale set here.
  static void SetUpTestSuite() { std::setlocale(LC_CTYPE, "C.UTF-8"); }
  TempDir dir;
  Quiet log;
};

// The key and IV are themselves hex text used as raw bytes, while openssl expects its arguments in
// hex, so the text is encoded a second time. For the empty password the key starts with the
// characters "d4", which become "6434".
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive; with a signed char, c >> 4 could be a
  // negative index.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Runs a shell command line; returns its exit status.
int Sh(const std::string& cmd) {
  // The command is wrapped in single quotes, so it must not contain one itself. Without pipefail,
  // the status of a pipeline is that of its last command.
  int rc = std::system(("bash -c '" + cmd + "'").c_str());
  // A shell that was killed by a signal or could not be started gives -1, which no test takes for
  // success.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The openssl options for the key and IV that a password stands for.
std::string OpensslKey(const std::string& password) {
  std::string ext = extendPassword(password);
  return "-K " + Hex(ext.substr(0, 16)) + " -iv " + Hex(ext.substr(16, 16));
}

// Sorting is needed because directory iteration has no defined order. Folders and dot files are
// listed too, so a stray ".etf-" temporary would show up. Symbolic links to folders are listed but
// not entered.
std::vector<std::string> Listing(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The size is taken from disk now, so the file must already exist and keep its length until it is
// packed: CopyItemContent fails on any difference.
FileItem FileOf(const std::string& rel, const std::string& abs) {
  return FileItem{rel, abs, false, static_cast<int64_t>(fs::file_size(abs)), std::chrono::system_clock::now()};
}
FileItem DirOf(const std::string& rel) { return FileItem{rel, "", true, 0, std::chrono::system_clock::now()}; }

// One hand-made archive entry, for inputs our writer never produces.
struct RawEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  std::string link;  // symbolic link target, or hard link target when hard
  bool hard = false;
};
RawEntry RawFile(std::string name, std::string content) { return {std::move(name), AE_IFREG, std::move(content), "", false}; }
RawEntry RawDir(std::string name) { return {std::move(name), AE_IFDIR, "", "", false}; }
RawEntry RawSymlink(std::string name, std::string target) { return {std::move(name), AE_IFLNK, "", std::move(target), false}; }
// The type stays AE_IFREG, as a tar hard link differs from a regular file only by its link target.
// This is the case Decrypt's extra archive_entry_hardlink test is there for.
RawEntry RawHardLink(std::string name, std::string target) { return {std::move(name), AE_IFREG, "", std::move(target), true}; }

// An ETF around "plain" + a pax archive of the entries, or around `plain`
// verbatim when given.
std::string MakeEtf(const std::string& password, const std::vector<RawEntry>& entries,
                    std::optional<std::string> plain = std::nullopt, char scheme = 0) {
  // When the caller supplies the plaintext, the entries are ignored.
  if (!plain) {
    // The whole archive has to fit into this fixed 1 MiB buffer; libarchive reports the bytes it
    // filled through `used`.
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& e : entries) {
      struct archive_entry* en = archive_entry_new();
      archive_entry_set_pathname_utf8(en, e.name.c_str());
      archive_entry_set_filetype(en, e.type);
      archive_entry_set_perm(en, 0644);
      if (e.hard) archive_entry_set_hardlink(en, e.link.c_str());
      if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
      // Links carry no data, so they must declare size 0; otherwise libarchive would pad the entry
      // with zeros up to the declared size.
      archive_entry_set_size(en, e.type == AE_IFREG && !e.hard ? e.content.size() : 0);
      archive_write_header(a, en);
      if (e.type == AE_IFREG && !e.hard) archive_write_data(a, e.content.data(), e.content.size());
      archive_entry_free(en);
    }
    // Closing writes the end-of-archive blocks, so `used` is final only after this call.
    archive_write_close(a);
    archive_write_free(a);
    plain = "plain" + std::string(buf.data(), used);
  }
  std::string ext = extendPassword(password);
  StringReader in(*plain);
  StringWriter out;
  EXPECT_TRUE(cryptor::NewAESCryptor(ext.substr(0, 16), ext.substr(16))->Encrypt(Background(), in, out).ok());
  // The explicit length 3 bounds the magic, and the scheme is appended as a single char, so a zero
  // byte is kept. These four bytes stay outside the encryption.
  return std::string("\xBA\xAB\xB9", 3) + scheme + out.str();
}

TEST_F(EtfTest, KeyDerivation) {
  EXPECT_EQ(extendPassword(""), "d47674ac2c7e54972b55dccb0338e717");
  EXPECT_EQ(extendPassword("secret"), "5eb65d433a752f20d1da4eb86c784c8a");
  EXPECT_EQ(extendPassword("密码"), extendPassword("密码"));
}

TEST_F(EtfTest, RoundTripOfFilesAndFolders) {
  // Names that need pax extended headers: longer than the 100-byte ustar
  // name field, and outside ASCII.
  const std::string longName = std::string(120, 'n') + ".txt";
  const std::string cjk = "报告 2024 – ünïcødé.txt";
  fs::create_directories(dir / "src");
  // 307207 bytes are four full 64 KiB chunks plus 45063 bytes, so the copy loops run several times
  // and end on a partial chunk. The odd length also needs padding to the 512-byte tar block.
  std::string big(300 * 1024 + 7, '\0');
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  WriteFile(dir / "src/big", big);
  WriteFile(dir / "src/long", "long content");
  WriteFile(dir / "src/cjk", "中文内容");
  WriteFile(dir / "src/empty", "");

  // Each folder comes before what it contains, because Decrypt creates missing folders only for
  // folder entries; a file whose parent is absent fails. The checks below also index the result by
  // this order.
  std::vector<FileItem> items = {
      DirOf("top"),
      DirOf("top/" + std::string(90, 'd')),
      FileOf("top/" + std::string(90, 'd') + "/" + longName, dir / "src/long"),
      FileOf("top/" + cjk, dir / "src/cjk"),
      FileOf("big.bin", dir / "src/big"),
      FileOf("top/empty", dir / "src/empty"),
  };
  auto etf = CreateEncryptFile("pw", dir / "out.etf", items);
  ASSERT_TRUE(etf.has_value()) << etf.error().Message();
  EXPECT_EQ(etf->Path, dir / "out.etf");
  EXPECT_EQ(etf->scheme, 0);
  char head[4];
  ASSERT_EQ(etf->File->Read(head).value(), 4u);  // opened at offset 0
  // The length 4 is needed to compare the zero scheme byte, which would otherwise end the string.
  EXPECT_EQ(std::string(head, 4), std::string("\xBA\xAB\xB9\x00", 4));
  EXPECT_TRUE(etf->File->Close().ok());
  // Nothing but the ETF is left beside it.
  EXPECT_THAT(Listing(dir.path()), ::testing::ElementsAre("out.etf", "src", "src/big", "src/cjk", "src/empty", "src/long"));

  fs::create_directories(dir / "dest");
  auto got = Decrypt(log, "pw", dir / "out.etf", dir / "dest");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::string d = dir / "dest";
  EXPECT_THAT(*got, ::testing::ElementsAre(d + "/top", d + "/top/" + std::string(90, 'd'),
                                           d + "/top/" + std::string(90, 'd') + "/" + longName, d + "/top/" + cjk,
                                           d + "/big.bin", d + "/top/empty"));
  EXPECT_EQ(ReadFile((*got)[2]), "long content");
  EXPECT_EQ(ReadFile((*got)[3]), "中文内容");
  EXPECT_EQ(ReadFile((*got)[4]), big);
  EXPECT_EQ(ReadFile((*got)[5]), "");
  EXPECT_TRUE(log.errors.empty());
  // Only files are logged as decrypted: six entries less two folders leave four lines.
  EXPECT_EQ(log.infos.size(), 4u);
  EXPECT_EQ(log.infos[0], "decrypt file '" + (*got)[2] + "'");
  // The decrypted archive was temporary.
  EXPECT_EQ(Listing(d).size(), 6u);
}

TEST_F(EtfTest, ZeroItemsGiveAnEmptyArchive) {
  auto etf = CreateEncryptFile("", dir / "e.etf", {});
  ASSERT_TRUE(etf.has_value()) << etf.error().Message();
  // The standard tools read it: "plain", then only zero blocks.
  const std::string cmd = "tail -c +5 " + dir / "e.etf" + " | openssl enc -d -aes-128-cbc " + OpensslKey("") + " > " +
                          dir / "e.plain";
  ASSERT_EQ(Sh(cmd), 0);
  std::string plain = ReadFile(dir / "e.plain");
  // A tar archive ends with two zero blocks of 512 bytes, so even an empty one adds at least 1024
  // bytes to the five of the mark.
  ASSERT_GE(plain.size(), 5u + 1024u);
  EXPECT_EQ(plain.substr(0, 5), "plain");
  EXPECT_EQ((plain.size() - 5) % 512, 0u);
  EXPECT_EQ(plain.find_first_not_of('\0', 5), std::string::npos);

  auto got = Decrypt(log, "", dir / "e.etf", dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // An archive without entries is a success with an empty list, not an error.
  EXPECT_TRUE(got->empty());
}

TEST_F(EtfTest, DefaultPathIsANewFileInTheTemporaryDirectory) {
  TempDir tmp;
  // The standard library's temp_directory_path looks at TMPDIR first, which steers NewDefaultPath
  // into a directory this test can list completely.
  ScopedEnv env("TMPDIR", tmp.path());
  WriteFile(dir / "a", "abc");
  auto first = CreateEncryptFile("pw", "", {FileOf("a", dir / "a")});
  auto second = CreateEncryptFile("pw", "", {FileOf("a", dir / "a")});
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->Path, second->Path);
  for (const auto* e : {&*first, &*second}) {
    std::string name = fs::path(e->Path).filename().string();
    EXPECT_EQ(fs::path(e->Path).parent_path(), tmp.path());
    EXPECT_TRUE(name.starts_with("etf_") && name.ends_with(".etf")) << name;
    // Prefix and suffix take four characters each: "etf_12.etf" has ten, so two are left from
    // position 4, giving "12".
    std::string digits = name.substr(4, name.size() - 8);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  }
  // Exactly the two results remain, so neither the plain archive nor the "._enc_" file outlived
  // its call.
  EXPECT_EQ(Listing(tmp.path()).size(), 2u);
}

TEST_F(EtfTest, SourceThatChangedSizeFailsAndLeavesNothing) {
  TempDir tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  fs::create_directories(dir / "out");
  WriteFile(dir / "f", "0123456789");
  // The file has 10 bytes. With 5 declared, the first read already exceeds the size; with 11, the
  // end of the file comes one byte early. These are the two separate checks in CopyItemContent.
  for (int64_t size : {5, 11}) {
    FileItem item = FileOf("f", dir / "f");
    item.FileSize = size;
    auto etf = CreateEncryptFile("pw", dir / "out/x.etf", {item});
    ASSERT_FALSE(etf.has_value()) << size;
    EXPECT_THAT(etf.error().Message(), ::testing::HasSubstr(dir / "f"));
    EXPECT_TRUE(Listing(dir / "out").empty()) << size;
    // With an empty path, an empty file has already been created under the random name before
    // packing starts, so the failure path has to remove that one as well.
    EXPECT_FALSE(CreateEncryptFile("pw", "", {item}).has_value());
    EXPECT_TRUE(Listing(tmp.path()).empty()) << size;
  }
  // A missing source fails the same way.
  EXPECT_FALSE(CreateEncryptFile("pw", dir / "out/x.etf", {FileItem{"g", dir / "missing", false, 1, {}}}).has_value());
  EXPECT_TRUE(Listing(dir / "out").empty());
}

TEST_F(EtfTest, ExistingTargetIsReplaced) {
  WriteFile(dir / "a", "new");
  // The old content is far longer than the new ETF, so writing over it in place without truncating
  // would leave a tail of 'o' bytes behind the ciphertext.
  WriteFile(dir / "x.etf", std::string(100000, 'o'));
  auto etf = CreateEncryptFile("pw", dir / "x.etf", {FileOf("a", dir / "a")});
  ASSERT_TRUE(etf.has_value());
  fs::create_directories(dir / "d");
  auto got = Decrypt(log, "pw", dir / "x.etf", dir / "d");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(ReadFile(dir / "d/a"), "new");
}

TEST_F(EtfTest, RefusedInputs) {
  WriteFile(dir / "notetf", "PK\x03\x04 a zip, not ours");
  WriteFile(dir / "empty", "");
  WriteFile(dir / "two", "\xBA\xAB");
  WriteFile(dir / "three", "\xBA\xAB\xB9");
  WriteFile(dir / "scheme1", MakeEtf("pw", {}, std::nullopt, 1));
  // The right password is used, so decryption succeeds and only the comparison of the mark, which
  // is case-sensitive, can refuse the file.
  WriteFile(dir / "nosign", MakeEtf("pw", {}, std::string("PLAIN") + std::string(1024, '\0')));
  // Ten bytes of ciphertext are not a multiple of the 16-byte AES block, so this fails in the
  // decryptor, before the mark is looked at.
  WriteFile(dir / "ragged", std::string("\xBA\xAB\xB9\x00", 4) + "0123456789");
  fs::create_directories(dir / "d");

  // An unset sentinel means that the error is judged by its text alone, and an empty text matches
  // any message. "two" stops inside the magic and gives "unexpected EOF", while "three" ends right
  // before the scheme byte and gives plain "EOF".
  struct Case {
    const char* file;
    Error sentinel;
    const char* text;
    const char* logged;
  } cases[] = {
      {"missing", {}, "No such file", "fail to open encrypt file"},
      {"notetf", invalidEncryptFile, "invalid encrypt file", "is not encrypt file"},
      {"empty", {}, "EOF", "fail to open encrypt file"},
      {"two", {}, "unexpected EOF", "fail to open encrypt file"},
      {"three", {}, "EOF", "fail to open encrypt file"},
      {"scheme1", {}, "invalid scheme: '1'", "unsupported scheme: srcFile: "},
      {"nosign", invalidPassword, "invalid password", "err: plain sign does not match, password is wrong: path: "},
      {"ragged", {}, "", "fail to decrypt file"},
  };
  for (const auto& c : cases) {
    Quiet l;
    auto got = Decrypt(l, "pw", dir / c.file, dir / "d");
    ASSERT_FALSE(got.has_value()) << c.file;
    if (c.sentinel) {
      EXPECT_TRUE(got.error().SameAs(c.sentinel)) << c.file;
    }
    EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(c.text)) << c.file;
    ASSERT_EQ(l.errors.size(), 1u) << c.file;
    EXPECT_THAT(l.errors[0], ::testing::HasSubstr(c.logged)) << c.file;
  }
  // Some of these cases get as far as creating the temporary archive in the destination, so this
  // also proves that it is gone after a failure.
  EXPECT_TRUE(Listing(dir / "d").empty());
}

// A wrong key turns the last block into noise. Usually its padding is invalid, which gives the
// translated message; by chance, roughly once in 256, it looks valid, and then the missing "plain"
// mark gives invalidPassword. Both outcomes are accepted.
TEST_F(EtfTest, WrongPassword) {
  WriteFile(dir / "a", "secret content");
  ASSERT_TRUE(CreateEncryptFile("right", dir / "x.etf", {FileOf("a", dir / "a")}).has_value());
  i18n::SetLang("en-US");
  int padding = 0;
  // Case and the trailing space count, because the password's bytes are hashed as they are.
  for (const char* wrong : {"wrong", "Right", "", "right "}) {
    Quiet l;
    auto got = Decrypt(l, wrong, dir / "x.etf", dir.path());
    ASSERT_FALSE(got.has_value());
    if (got.error().SameAs(invalidPassword)) continue;
    // The padding check catches it almost always, translated for the user.
    EXPECT_EQ(got.error().Message(), "decrypt fail: password is wrong");
    ++padding;
  }
  i18n::SetLang("zh-CN");
  // At least one password must have taken the padding path, or the loop would have passed without
  // ever comparing the translated message.
  EXPECT_GT(padding, 0);
  EXPECT_FALSE(Exists(dir / "a.out"));
}

TEST_F(EtfTest, EscapingNamesAreRefused) {
  TempDir outside;
  fs::create_directories(dir / "d/sub");
  // In "sub/../../evil" the first ".." removes "sub" and the second finds nothing left to remove,
  // so CleanEntryName refuses it. A leading "." is dropped and does not count as a level.
  for (const std::string name : {"../evil", "/abs/evil", "sub/../../evil", "./a/../../evil"}) {
    WriteFile(dir / "x.etf", MakeEtf("pw", {RawFile("ok", "fine"), RawFile(name, "bad")}));
    Quiet l;
    auto got = Decrypt(l, "pw", dir / "x.etf", dir / "d/sub");
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(name));
    EXPECT_FALSE(Exists(dir / "d/evil")) << name;
    EXPECT_FALSE(Exists(dir / "evil")) << name;
    EXPECT_FALSE(Exists("/abs")) << name;
    // What came before the bad entry stays.
    EXPECT_EQ(ReadFile(dir / "d/sub/ok"), "fine");
  }
  // A name that climbs but stays inside is cleaned and kept.
  WriteFile(dir / "x.etf", MakeEtf("pw", {RawFile("a/../b", "inside")}));
  auto got = Decrypt(log, "pw", dir / "x.etf", dir / "d/sub");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // "a" is pushed and removed again, leaving just "b", so the file lands directly in the
  // destination and no folder "a" is needed.
  EXPECT_THAT(*got, ::testing::ElementsAre(dir / "d/sub/b"));
}

// What an archive makes on disk is bounded by the archive itself: a sparse
// entry (a few KB declaring a large size) and a chain of folders deeper than
// any real tree are refused before anything of them is written.
TEST_F(EtfTest, ExtractionIsBoundedByTheArchive) {
  // Sparse files as GNU tar writes them, in its own format and in pax.
  ASSERT_EQ(Sh("set -e; mkdir -p " + dir / "src" + "; cd " + dir / "src" +
               "; truncate -s 64M big; printf tail >> big; printf small > small"),
            0);
  for (const std::string format : {"gnu", "pax"}) {
    const std::string etf = dir / ("sparse-" + format + ".etf");
    // "small" is archived first so that it is already extracted when "big" is refused. The header
    // comes from printf because it precedes the ciphertext unencrypted.
    ASSERT_EQ(Sh("set -e; cd " + dir / "src" + "; { printf plain; tar --sparse --format=" + format +
                 " -cf - small big; } > " + dir / "plain" + "; { printf \"\\xba\\xab\\xb9\\x00\"; openssl enc -aes-128-cbc " +
                 OpensslKey("pw") + " -in " + dir / "plain" + "; } > " + etf),
              0);
    // The sparse file is 64 MiB plus 4 bytes long; an ETF this small confirms that tar really left
    // the hole out, without which the case would prove nothing.
    ASSERT_LT(fs::file_size(etf), 64u * 1024) << format;
    const std::string out = dir / ("out-" + format);
    fs::create_directories(out);
    Quiet l;
    auto got = Decrypt(l, "pw", etf, out);
    ASSERT_FALSE(got.has_value()) << format;
    EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("big")) << format;
    EXPECT_EQ(ReadFile(out + "/small"), "small") << format;  // what came before stays
    EXPECT_FALSE(Exists(out + "/big")) << format;
  }

  std::string deep;
  // 300 components exceed the limit of 256. The trailing slash adds only an empty part, which is
  // dropped in cleaning.
  for (int i = 0; i < 300; ++i) deep += "d/";
  for (const auto& entry : {RawDir(deep), RawFile(deep + "f", "x")}) {
    WriteFile(dir / "deep.etf", MakeEtf("pw", {entry}));
    fs::create_directories(dir / "deep");
    Quiet l;
    auto got = Decrypt(l, "pw", dir / "deep.etf", dir / "deep");
    ASSERT_FALSE(got.has_value());
    // The depth is checked before the first mkdirat, so not even the top folder appears.
    EXPECT_TRUE(Listing(dir / "deep").empty());
  }
  // A deep tree that real folders have is unpacked.
  std::string fine;
  for (int i = 0; i < 100; ++i) fine += "d/";
  // The single folder entry creates all 100 levels, which the file entry after it relies on.
  WriteFile(dir / "fine.etf", MakeEtf("pw", {RawDir(fine), RawFile(fine + "f", "x")}));
  fs::create_directories(dir / "fine");
  auto got = Decrypt(log, "pw", dir / "fine.etf", dir / "fine");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(ReadFile(dir / "fine/" + fine + "f"), "x");
}

// Packing does not depend on the locale the process was started in: names
// outside ASCII are stored as UTF-8 under the plain "C" locale too, and a
// name that is not UTF-8 is an error, not a crash.
TEST_F(EtfTest, NamesDoNotDependOnTheProcessLocale) {
  WriteFile(dir / "a", "content");
  // This changes the whole process, but WriteArchive puts a UTF-8 locale on its own thread while
  // it packs, and that takes precedence.
  std::setlocale(LC_CTYPE, "C");
  auto made = CreateEncryptFile("pw", dir / "x.etf", {FileOf("ü/é.txt", dir / "a")});
  // The bytes FF and FE occur nowhere in valid UTF-8, so the name cannot be converted.
  auto bad = CreateEncryptFile("pw", dir / "bad.etf", {FileOf("\xff\xfe.txt", dir / "a")});
  // The locale is restored before the first assertion, so a failure here does not carry the "C"
  // locale into later tests.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(Exists(dir / "bad.etf"));

  // The first tail skips the 4 header bytes and the second the 5 bytes of "plain", leaving a bare
  // tar. The UTF-8 locale makes tar print the names as they are instead of as octal escapes.
  const std::string dec = "tail -c +5 " + dir / "x.etf" + " | openssl enc -d -aes-128-cbc " + OpensslKey("pw") +
                          " | tail -c +6 | LC_ALL=C.UTF-8 tar -tf - > " + dir / "names";
  ASSERT_EQ(Sh(dec), 0);
  EXPECT_EQ(ReadFile(dir / "names"), "ü/é.txt\n");
}

TEST_F(EtfTest, LinksAreSkippedAndNeverFollowed) {
  TempDir outside;
  fs::create_directories(dir / "d");
  WriteFile(outside / "target", "precious");
  std::vector<RawEntry> entries = {
      RawSymlink("sym", outside.path()),
      RawHardLink("hard", outside / "target"),
      RawFile("plain.txt", "ok"),
  };
  WriteFile(dir / "x.etf", MakeEtf("pw", entries));
  auto got = Decrypt(log, "pw", dir / "x.etf", dir / "d");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_THAT(*got, ::testing::ElementsAre(dir / "d/plain.txt"));
  EXPECT_THAT(Listing(dir / "d"), ::testing::ElementsAre("plain.txt"));
  EXPECT_EQ(ReadFile(outside / "target"), "precious");

  // Links already in the destination are not written through, neither as
  // the file itself nor as a folder on the way.
  fs::create_symlink(outside / "target", dir / "d/file-link");
  fs::create_symlink(outside.path(), dir / "d/dir-link");
  // The first name fails when the file itself is opened with O_NOFOLLOW; the other two fail
  // earlier, when the folder on the way is opened. "dir-link/new" shows that this does not depend
  // on the file existing outside.
  for (const std::string name : {"file-link", "dir-link/target", "dir-link/new"}) {
    WriteFile(dir / "y.etf", MakeEtf("pw", {RawFile(name, "overwritten")}));
    Quiet l;
    EXPECT_FALSE(Decrypt(l, "pw", dir / "y.etf", dir / "d").has_value()) << name;
    EXPECT_THAT(l.errors.at(0), ::testing::HasSubstr("fail to create file")) << name;
  }
  // Here mkdirat meets the existing link and reports EEXIST, which OpenDirBelow tolerates; the
  // openat with O_NOFOLLOW that follows is what stops it, before "sub" can be made outside.
  WriteFile(dir / "y.etf", MakeEtf("pw", {RawDir("dir-link/sub")}));
  Quiet l;
  EXPECT_FALSE(Decrypt(l, "pw", dir / "y.etf", dir / "d").has_value());
  EXPECT_THAT(l.errors.at(0), ::testing::HasSubstr("fail to create dir"));
  EXPECT_EQ(ReadFile(outside / "target"), "precious");
  EXPECT_THAT(Listing(outside.path()), ::testing::ElementsAre("target"));
}

TEST_F(EtfTest, FolderThenFileInside) {
  WriteFile(dir / "f", "inside");
  // The returned file object can be dropped at once: the ETF is complete and renamed into place
  // before it is opened for the caller.
  ASSERT_TRUE(CreateEncryptFile("pw", dir / "x.etf", {DirOf("folder"), FileOf("folder/f", dir / "f")}).has_value());
  fs::create_directories(dir / "d");
  auto got = Decrypt(log, "pw", dir / "x.etf", dir / "d");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ::testing::ElementsAre(dir / "d/folder", dir / "d/folder/f"));
  EXPECT_EQ(ReadFile(dir / "d/folder/f"), "inside");
}

// A file made with openssl and GNU tar, following the format by hand, is
// read by Decrypt.
TEST_F(EtfTest, ReadsWhatOpensslAndGnuTarWrite) {
  // 110 characters exceed the 100-byte name field of the tar header, so GNU tar has to store the
  // path in a pax header.
  const std::string longName = std::string(110, 'L');
  fs::create_directories(dir / "src/dir/" + longName);
  WriteFile(dir / "src/dir/" + longName + "/ü.txt", "from gnu tar");
  WriteFile(dir / "src/dir/top.txt", "top");
  const std::string pw = "open sesame";
  // Given a key and IV directly, openssl writes no salt header, so its output can follow the four
  // header bytes as it is. The shell sees only the derived hex, so the space in the password needs
  // no quoting.
  const std::string cmd = "set -e; cd " + dir / "src" + "; { printf plain; tar --format=pax -cf - dir; } > " +
                          dir / "plain" + "; { printf \"\\xba\\xab\\xb9\\x00\"; openssl enc -aes-128-cbc " +
                          OpensslKey(pw) + " -in " + dir / "plain" + "; } > " + dir / "x.etf";
  ASSERT_EQ(Sh(cmd), 0);
  fs::create_directories(dir / "d");
  auto got = Decrypt(log, pw, dir / "x.etf", dir / "d");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // GNU tar stores entries in the order the directory returns them, so only membership is checked,
  // not position.
  EXPECT_THAT(*got, ::testing::Contains(dir / "d/dir/" + longName + "/ü.txt"));
  EXPECT_EQ(ReadFile(dir / "d/dir/" + longName + "/ü.txt"), "from gnu tar");
  EXPECT_EQ(ReadFile(dir / "d/dir/top.txt"), "top");
}

// Our ETF opens with openssl and GNU tar, names and contents intact.
TEST_F(EtfTest, OpensslAndGnuTarReadWhatWeWrite) {
  const std::string longName = std::string(150, 'x') + "-é.txt";
  WriteFile(dir / "a", "content of a");
  auto when = std::chrono::system_clock::from_time_t(1600000000);
  std::vector<FileItem> items = {DirOf("dir"), FileOf("dir/" + longName, dir / "a")};
  // A fixed time makes the listing predictable: 1600000000 is 2020-09-13 12:26:40 UTC. The folder
  // keeps the current time, so the pattern below accepts any digits for it.
  items[1].ModTime = when;
  ASSERT_TRUE(CreateEncryptFile("pw", dir / "x.etf", items).has_value());
  const std::string dec = "tail -c +5 " + dir / "x.etf" + " | openssl enc -d -aes-128-cbc " + OpensslKey("pw") +
                          " | tail -c +6";
  ASSERT_EQ(Sh(dec + " > " + dir / "x.tar"), 0);
  // TZ=UTC fixes the printed time, and numeric owners show 0/0 rather than account names.
  ASSERT_EQ(Sh("set -o pipefail; TZ=UTC LC_ALL=C.UTF-8 tar --numeric-owner --full-time -tvf " + dir / "x.tar" + " > " +
               dir / "list"),
            0);
  std::string list = ReadFile(dir / "list");
  // Mode, owner and group 0; the given modification time.
  EXPECT_THAT(list, ::testing::MatchesRegex("d--------- 0/0 +0 [-0-9: ]+ dir/\n"
                                            "---------- 0/0 +12 2020-09-13 12:26:40 dir/x+-\xC3\xA9\\.txt\n"));
  // Writing the member to standard output avoids creating a file with the stored mode 0, which an
  // ordinary user could not read back.
  ASSERT_EQ(Sh("LC_ALL=C.UTF-8 tar -xOf " + dir / "x.tar" + " \"dir/" + longName + "\" > " + dir / "out"), 0);
  EXPECT_EQ(ReadFile(dir / "out"), "content of a");
  // Standard tar writers emit pax extended headers for such names.
  EXPECT_EQ(Sh("grep -qa \"path=dir/" + longName + "\" " + dir / "x.tar"), 0);
}

}  // namespace
}  // namespace orvane::etffile
