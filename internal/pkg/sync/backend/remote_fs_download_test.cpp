/*
 * Runs downloads against a fake cloud and a real temporary directory, checking where a download
 * resumes, when the target is replaced and what becomes of the temporary file after a failure. The
 * fixture stands in for the caller's record store: Input() builds a request whose callbacks read
 * and write stored_. A test plants bytes at temp_, sets stored_, runs Download, then looks at the
 * Range header sent and at the files on disk. Input() and Stored() read content_ at the moment
 * they are called, and Input() also reads file_, so both must be set beforehand.
 */
#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <fstream>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "internal/pkg/plugins/errortranslator/errortranslator.h"
#include "internal/pkg/sync/backend/local_fs.h"
#include "internal/pkg/sync/backend/remote_fs_test_env.h"
#include "internal/pkg/sync/errors.h"
#include "sdk/digest.h"
#include "testing/fakecloud/download_routes.h"

namespace orvane::sync {
namespace {

namespace fs = std::filesystem;
using fakecloud::Service;

// The platform's LocalFs, except that removing deletes at once instead of
// going through the user's trash.
class testLocalFs : public LocalFs {
 public:
  Error CheckFilenameLength(std::string_view p, bool f) override { return real_->CheckFilenameLength(p, f); }
  Error Chmod(const structs::Path& p, uint32_t m) override { return real_->Chmod(p, m); }
  Result<std::unique_ptr<interceptor::File>> Create(const structs::Path& p) override { return real_->Create(p); }
  Result<bool> FileExist(const structs::Path& p) override { return real_->FileExist(p); }
  Result<structs::LocalFileInfo> GetFileInfo(const structs::Path& p) override { return real_->GetFileInfo(p); }
  bool IsNoSuchFileError(const Error& e) override { return real_->IsNoSuchFileError(e); }
  bool IsOpenInExclusiveMode(const structs::Path& p) override { return real_->IsOpenInExclusiveMode(p); }
  Result<std::vector<structs::LocalFileInfo>> List(const structs::Path& p, ListProgress pr, CancelCheck c) override {
    return real_->List(p, pr, c);
  }
  Error Mkdir(const structs::Path& p) override { return real_->Mkdir(p); }
  Error Move(const structs::Path& a, const structs::Path& b) override { return real_->Move(a, b); }
  Result<std::unique_ptr<interceptor::File>> Open(const structs::Path& p) override { return real_->Open(p); }
  Result<std::unique_ptr<interceptor::File>> OpenFile(const structs::Path& p, int f, uint32_t m) override {
    return real_->OpenFile(p, f, m);
  }
  // The path is noted before deletion, so removed lists what was asked for, in order, even when
  // deleting fails. remove_all takes folders with their contents, deletes a symbolic link itself
  // rather than what it points to, and reports no error for a path that does not exist.
  Error Remove(const structs::Path& p) override {
    removed.push_back(p.String());
    std::error_code ec;
    fs::remove_all(p.String(), ec);
    return ec ? Error(ec.message()) : Error();
  }

  std::vector<std::string> removed;

 private:
  std::shared_ptr<LocalFs> real_ = newLocalFs();
};

// An MD5 digest is 16 bytes, so out holds it whole and the result is 32 hex digits, the form used
// for both the expected hash and the stored record.
std::string md5Hex(const std::string& s) {
  unsigned char out[16];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
  return sdk::HexLower(std::string(reinterpret_cast<char*>(out), len));
}

// A file that can't be opened reads as an empty string, so comparing with "" would not tell a
// missing file from an empty one; ZeroByteFile therefore checks existence as well.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Opening truncates, so planting new bytes replaces whatever an earlier step left at that path.
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class RemoteFsDownloadTest : public RemoteFsTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/remotefs-dl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    testFs_ = std::make_shared<testLocalFs>();
    // The order matters: the recording file system is put in place before the base SetUp runs, and
    // cloud_ and service_ are dereferenced only after it.
    localFs_ = testFs_;
    RemoteFsTest::SetUp();
    downloads_ = std::make_unique<fakecloud::Downloads>(*cloud_, *service_);
    content_.clear();
    for (int i = 0; i < 3000; ++i) content_.push_back(static_cast<char>('a' + i % 26));
    file_ = downloads_->AddFile(Service::kRootId, "f.txt", content_);
    target_ = dir_ / "f.txt";
    // The path comes from the function the backend offers for it, so tests plant and look for
    // bytes where the download keeps them.
    temp_ = downloadTempPathOf(structs::NewPath(target_.string())).String();
  }
  void TearDown() override {
    RemoteFsTest::TearDown();
    fs::remove_all(dir_);
  }

  // The request describes the service's current version of file_ but takes size and hash from
  // content_. A test can make the two disagree by serving other bytes than content_ holds.
  DownloadInput Input() {
    DownloadInput in;
    auto node = service_->Get(file_);
    in.Remote = structs::NewRemotePathWithVersion(structs::NewPath("/f.txt"), file_, node->VersionId());
    in.FileSize = static_cast<int64_t>(content_.size());
    in.Hash = structs::ParseHash(md5Hex(content_));
    in.Local = structs::NewPath(target_.string());
    // The callback reads stored_ when the download asks, not when the request is built, so one
    // request can be reused after the record changes.
    in.Callbacks.ResumeLast = [this](sync::Download& d) {
      d = stored_;
      return Error();
    };
    in.Callbacks.CallbackBlockFinish = [this](int64_t done) {
      // Only the finished size is updated. Hash and FileSize stay as the test left them, so a test
      // that starts from an empty record must fill them in before it can resume.
      stored_.FinishSize = done;
      return Error("the store is full");  // never stops the download
    };
    in.Callbacks.CallbackComplete = [this] { completed_ = true; };
    return in;
  }
  // A record that matches content_ as it is now, with the first finish bytes done. Stored(200) for
  // 3000 bytes should lead to the range 200-2999, as the end of a range is inclusive.
  sync::Download Stored(int64_t finish) {
    return sync::Download{md5Hex(content_), static_cast<int64_t>(content_.size()), finish};
  }
  std::string RangeOfLastDownload() {
    std::string range = "<none>";
    for (const auto& c : cloud_->Calls()) {
      if (c.Path != "/download/file") continue;
      range = sdk::v3::HeaderOf(c, "Range");
    }
    return range;
  }

  fs::path dir_, target_, temp_;
  std::shared_ptr<testLocalFs> testFs_;
  std::unique_ptr<fakecloud::Downloads> downloads_;
  std::string content_;
  int64_t file_ = 0;
  sync::Download stored_;
  bool completed_ = false;
};

TEST_F(RemoteFsDownloadTest, FreshDownloadReplacesTarget) {
  writeFile(target_, "old");
  ASSERT_FALSE(FsWith({})->Download(Background(), Input()));
  EXPECT_EQ(readFile(target_), content_);
  EXPECT_FALSE(fs::exists(temp_));
  EXPECT_TRUE(completed_);
}

// What the temporary file and the stored record say decides where the
// download goes on.
TEST_F(RemoteFsDownloadTest, ResumeTable) {
  struct Case {
    const char* name;
    int64_t tempSize;  // -1: none
    sync::Download stored;
    std::string range;
    bool legacyName = false;  // the bytes were left under the earlier temporary name
  };
  const int64_t n = static_cast<int64_t>(3000);
  // Resuming needs a record whose hash and size both match, and a temporary file at least as long
  // as the record says. With 300 bytes on disk and 200 recorded, the download goes on at 200; with
  // 100 on disk it starts at 0.
  const Case cases[] = {
      {"longer temp is cut", 300, Stored(200), "bytes=200-2999"},
      {"shorter temp starts over", 100, Stored(200), "bytes=0-2999"},
      {"record without temp", -1, Stored(200), "bytes=0-2999"},
      {"other hash starts over", 300, sync::Download{"ffffffffffffffffffffffffffffffff", n, 200}, "bytes=0-2999"},
      {"other size starts over", 300, sync::Download{md5Hex(content_), n + 1, 200}, "bytes=0-2999"},
      {"an earlier version's temp goes on", 300, Stored(200), "bytes=200-2999", true},
  };
  const fs::path legacy = dir_ / "f.txt.__download__";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(target_);
    fs::remove(temp_);
    if (c.tempSize >= 0) {
      // The kept bytes are the file's own, except past the record.
      std::string kept = content_.substr(0, static_cast<size_t>(c.tempSize));
      // Of 300 bytes, the first 200 are right and the last 100 are '#'. If the download appended
      // at 300 or left the tail in place, the final comparison would fail.
      if (c.tempSize > 200) kept.replace(200, std::string::npos, std::string(c.tempSize - 200, '#'));
      writeFile(c.legacyName ? legacy : temp_, kept);
    }
    stored_ = c.stored;
    // Without this, a case that sends no request would show the range of the case before it.
    cloud_->ClearCalls();
    Error e = FsWith({})->Download(Background(), Input());
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(RangeOfLastDownload(), c.range);
    EXPECT_EQ(readFile(target_), content_);
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_FALSE(fs::exists(temp_));
  }
}

// A changed version on the service with the same path: its bytes are never
// joined to the old version's.
TEST_F(RemoteFsDownloadTest, ChangedVersionRestarts) {
  writeFile(temp_, content_.substr(0, 1000));
  // The record must be made before content_ changes, so that it carries the old hash. Both
  // versions are 3000 bytes long, so the size can't tell them apart.
  stored_ = Stored(1000);
  std::string next = std::string(3000, 'z');
  downloads_->AddVersion(file_, next);
  content_ = next;
  DownloadInput in = Input();
  ASSERT_FALSE(FsWith({})->Download(Background(), in));
  EXPECT_EQ(readFile(target_), next);
  EXPECT_EQ(RangeOfLastDownload(), "bytes=0-2999");
}

TEST_F(RemoteFsDownloadTest, CompleteTempFileNeedsNoRequest) {
  writeFile(temp_, content_);
  stored_ = Stored(3000);
  cloud_->ClearCalls();
  ASSERT_FALSE(FsWith({})->Download(Background(), Input()));
  EXPECT_EQ(CallsTo("/download/file"), 0);
  EXPECT_EQ(readFile(target_), content_);

  // A complete file that does not match its hash never reaches the target.
  writeFile(target_, "old");
  // This file has the right length, so only hashing its content can reject it.
  writeFile(temp_, std::string(3000, '#'));
  Error e = FsWith({})->Download(Background(), Input());
  ASSERT_TRUE(e);
  EXPECT_EQ(readFile(target_), "old");
  EXPECT_FALSE(fs::exists(temp_));
}

// The hash is taken on the way in, over the bytes kept from an earlier
// attempt and those that arrive: a wrong byte in either, in a file hashed
// on the caller's thread or one large enough to be hashed beside it, fails
// the download, and the target keeps what it had.
TEST_F(RemoteFsDownloadTest, HashTakenOnTheWayCoversKeptAndArrivingBytes) {
  struct Case {
    const char* name;
    bool flipServed;  // the service sends one byte wrong
    int64_t kept;     // bytes already in the temporary file; 0: none
    bool flipKept;    // one of them is wrong
    bool ok;
  };
  const Case cases[] = {
      {"whole file", false, 0, false, true},
      {"resumed", false, 2000, false, true},
      {"wrong byte arrives", true, 0, false, false},
      {"wrong byte arrives after the kept ones", true, 1000, false, false},
      {"wrong byte among the kept ones", false, 2000, true, false},
  };
  int n = 0;
  for (const int64_t unit : {int64_t{1}, int64_t{1024}}) {  // 3,000 bytes and about 3 MiB
    std::string good;
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
    // 256 is 1792 + 1, which is 1 modulo 256. Bytes joined at a wrong offset would therefore show.
    for (int64_t i = 0; i < 3000 * unit; ++i) good.push_back(static_cast<char>(i * 7 + i / 251));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(good.size()) + " bytes");
      // For 3000 bytes this is 2990, past the longest kept part of 2000, so a flipped served byte
      // is one that arrives.
      const size_t flipAt = good.size() - 10;
      std::string served = good;
      if (c.flipServed) served[flipAt] ^= 1;
      // The expected hash is that of the good bytes, whatever the service was given to send.
      content_ = good;
      file_ = downloads_->AddFile(Service::kRootId, "g" + std::to_string(++n), served);
      fs::remove(temp_);
      writeFile(target_, "old");
      stored_ = {};
      completed_ = false;
      if (c.kept > 0) {
        std::string kept = good.substr(0, static_cast<size_t>(c.kept * unit));
        if (c.flipKept) kept[kept.size() / 2] ^= 1;
        writeFile(temp_, kept);
        stored_ = Stored(c.kept * unit);
      }
      cloud_->ClearCalls();
      Error e = FsWith({})->Download(Background(), Input());
      // Damage in the kept bytes does not change the range: the download still resumes, and the
      // mismatch appears only in the final hash.
      EXPECT_EQ(RangeOfLastDownload(), c.kept > 0 ? "bytes=" + std::to_string(c.kept * unit) + "-" +
                                                        std::to_string(good.size() - 1)
                                                  : "bytes=0-" + std::to_string(good.size() - 1));
      EXPECT_FALSE(fs::exists(temp_));
      if (c.ok) {
        ASSERT_FALSE(e) << e.Message();
        // Compared as a bool so that a mismatch does not print megabytes of data.
        EXPECT_TRUE(readFile(target_) == good);
        EXPECT_TRUE(completed_);
      } else {
        ASSERT_TRUE(e);
        EXPECT_NE(e.Message().find("does not match its hash"), std::string::npos) << e.Message();
        EXPECT_EQ(readFile(target_), "old");
        EXPECT_FALSE(completed_);
      }
    }
  }
}

TEST_F(RemoteFsDownloadTest, ZeroByteFile) {
  content_.clear();
  file_ = downloads_->AddFile(Service::kRootId, "empty", "");
  cloud_->ClearCalls();
  ASSERT_FALSE(FsWith({})->Download(Background(), Input()));
  // An empty file still takes one request, but without a range: the usual form would have to end
  // at byte -1.
  EXPECT_EQ(CallsTo("/download/file"), 1);
  EXPECT_EQ(RangeOfLastDownload(), "<missing>");
  EXPECT_TRUE(fs::exists(target_));
  EXPECT_EQ(fs::file_size(target_), 0u);
}

// A cut connection keeps the bytes that arrived; the next call asks for the
// rest only.
TEST_F(RemoteFsDownloadTest, CutThenResume) {
  cloud_->InjectFault("/download/file", fakecloud::Fault{.CutAfter = 1200}, 1);
  auto remote = FsWith({});
  Error cut = remote->Download(Background(), Input());
  ASSERT_TRUE(cut);
  EXPECT_TRUE(remote->IsNetworkError(cut) || Is(cut, plugins::ErrUnexpectedEOF)) << cut.Message();
  ASSERT_TRUE(fs::exists(temp_));
  // The record and the file must agree, since a temporary file shorter than its record makes the
  // next call start over.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(temp_)), stored_.FinishSize);
  EXPECT_GT(stored_.FinishSize, 0);
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_EQ(fs::status(temp_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
      << "an unfinished download is private";

  stored_.Hash = md5Hex(content_);
  stored_.FileSize = 3000;
  // Copied now because the second download's callback overwrites FinishSize.
  int64_t from = stored_.FinishSize;
  ASSERT_FALSE(remote->Download(Background(), Input()));
  EXPECT_EQ(RangeOfLastDownload(), "bytes=" + std::to_string(from) + "-2999");
  EXPECT_EQ(readFile(target_), content_);
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(static_cast<unsigned>(fs::status(target_).permissions() & fs::perms::all), 0666u & ~mask)
      << "the finished file has the usual mode";
}

// Something planted under the temporary file's name is never written
// through: it is removed (to the trash) and the download starts over.
TEST_F(RemoteFsDownloadTest, ATemporaryPathThatIsNoFileIsMovedAside) {
  const fs::path outside = dir_ / "outside.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link to a file", [&] { fs::create_symlink(outside, temp_); }},
      {"dangling link", [&] { fs::create_symlink(dir_ / "nothing", temp_); }},
      {"folder", [&] { fs::create_directory(temp_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(outside, "not yours");
    fs::remove(target_);
    c.plant();
    // A followed link would lead to 9 bytes, enough for this record of 5, and the download would
    // resume at 5 instead of 0.
    stored_ = Stored(5);
    testFs_->removed.clear();
    cloud_->ClearCalls();
    Error e = FsWith({})->Download(Background(), Input());
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(readFile(target_), content_);
    EXPECT_EQ(RangeOfLastDownload(), "bytes=0-2999");
    EXPECT_EQ(readFile(outside), "not yours");
    EXPECT_FALSE(fs::exists(dir_ / "nothing"));
    // A plain exists() follows links and would report a dangling one as absent; symlink_status
    // sees the link itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_)));
    ASSERT_FALSE(testFs_->removed.empty());
    EXPECT_EQ(testFs_->removed.front(), temp_.string());
  }
}

// A download into a linked folder of a synced folder lands nowhere.
TEST_F(RemoteFsDownloadTest, NoDownloadThroughALinkedFolderOfASyncedFolder) {
  fs::create_directory(dir_ / "root");
  fs::create_directory(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "root/linked");
  auto root = newLocalFs()->RegisterSyncRoot(structs::NewPath((dir_ / "root").string()));
  ASSERT_TRUE(root) << root.error().Message();

  DownloadInput in = Input();
  in.Local = structs::NewPath((dir_ / "root/linked/f.txt").string());
  Error e = FsWith({})->Download(Background(), in);
  EXPECT_TRUE(e);
  // An empty folder rules out a stray temporary file as well as the finished one.
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_FALSE(completed_);
}

TEST_F(RemoteFsDownloadTest, FailuresAndTheTemporaryFile) {
  auto remote = FsWith({});
  // Cancelled before the copy: the bytes stay.
  writeFile(temp_, content_.substr(0, 500));
  stored_ = Stored(500);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Error canceled = remote->Download(ctx, Input());
  EXPECT_TRUE(canceled.SameAs(ErrCanceled) || remote->IsCanceledError(canceled)) << canceled.Message();
  EXPECT_EQ(fs::file_size(temp_), 500u);

  // A translator that fails for its own reasons (a bad key) removes them.
  DownloadInput in = Input();
  in.Translator = [](Reader&, Writer&) { return Error("bad key"); };
  EXPECT_EQ(remote->Download(Background(), in).Message(), "bad key");
  EXPECT_FALSE(fs::exists(temp_));

  // The stream library's own end-of-input error keeps them.
  writeFile(temp_, content_.substr(0, 500));
  in.Translator = [](Reader& src, Writer& dst) {
    std::string buf(100, '\0');
    auto n = src.Read(buf);
    if (n) (void)dst.Write(std::span<const char>(buf.data(), *n));
    return plugins::ErrUnexpectedEOF;
  };
  EXPECT_TRUE(remote->Download(Background(), in).SameAs(plugins::ErrUnexpectedEOF));
  // The 500 kept bytes plus the 100 the translator wrote.
  EXPECT_EQ(fs::file_size(temp_), 600u);

  // A file gone from the service: the error as the service gave it.
  stored_ = {};
  DownloadInput gone = Input();
  gone.Remote.FileID = 987654;
  Error missing = remote->Download(Background(), gone);
  EXPECT_TRUE(remote->IsNoSuchFileError(missing)) << missing.Message();
  EXPECT_FALSE(fs::exists(temp_));
  EXPECT_FALSE(completed_);
}

}  // namespace
}  // namespace orvane::sync
