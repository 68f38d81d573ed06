/*
 * Tests the uploader from its part arithmetic up to whole uploads. The fixture keeps the records a
 * caller would keep, fills them through the callbacks and feeds them to the next builder, so a
 * resume is two builders sharing one set of records. Most upload tests use parts of 4 bytes, which
 * makes the part numbers and lengths easy to follow, and then look at which calls and part bodies
 * reached the fake service. The last test runs the same flow against a local moto server, and is
 * skipped when no Python with moto is found.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "sdk/api/v3/s3_uploader.h"
#include "sdk/api/v3/upload_test_env.h"
#include "sdk/errors.h"

// Handed to the spawned Python processes so that they run with the test's own environment.
extern char** environ;

namespace orvane::sdk::v3 {
namespace {

TEST(S3PartSizeTest, DefaultSizes) {
  constexpr int64_t GiB = 1024 * kMiB;
  struct Case {
    int64_t size, requested, part, count, last;
  };
  // The rows sit on both sides of each size bound. One byte below 512 MiB is ten parts of 50 MiB
  // and one of 12 MiB less a byte; at 512 MiB it is five parts of 100 MiB and one of 12 MiB. The
  // last row shows that a requested size wins over the file's size.
  for (const Case& c : {
           Case{0, 0, 50 * kMiB, 1, 0},
           Case{1, 0, 50 * kMiB, 1, 1},
           Case{50 * kMiB, 0, 50 * kMiB, 1, 50 * kMiB},
           Case{50 * kMiB + 1, 0, 50 * kMiB, 2, 1},
           Case{512 * kMiB - 1, 0, 50 * kMiB, 11, 512 * kMiB - 1 - 10 * 50 * kMiB},
           Case{512 * kMiB, 0, 100 * kMiB, 6, 12 * kMiB},
           Case{512 * GiB - 1, 0, 100 * kMiB, 5243, 512 * GiB - 1 - 5242 * 100 * kMiB},
           Case{512 * GiB, 0, 500 * kMiB, 1049, 512 * GiB - 1048 * 500 * kMiB},
           Case{1024 * GiB, 0, 500 * kMiB, 2098, 1024 * GiB - 2097 * 500 * kMiB},
           Case{10, 4, 4, 3, 2},
       }) {
    SCOPED_TRACE(c.size);
    int64_t p = S3PartSize(c.requested, c.size);
    EXPECT_EQ(p, c.part);
    EXPECT_EQ(S3PartCount(c.size, p), c.count);
    EXPECT_EQ(S3PartLength(c.count, c.size, p), c.last);
    // With a single part, the first is also the last and may be shorter than p.
    if (c.count > 1) {
      EXPECT_EQ(S3PartLength(1, c.size, p), p);
    }
    // One past the last part must be empty, or the lengths would not add up to the file.
    EXPECT_EQ(S3PartLength(c.count + 1, c.size, p), 0);
  }
}

// A rewind (the transport's re-send) must start the part over, not send an
// empty body.
TEST(BlockReaderTest, SeekRestartsThePart) {
  auto file = std::make_shared<BytesReader>("0123456789");
  // Placed by hand, as uploadPart does, because a new blockReader reads from wherever the stream
  // stands.
  ASSERT_TRUE(file->Seek(4, SEEK_SET));
  blockReader r(Background(), file, 4, 4);
  auto readRest = [&] {
    // The buffer is smaller than the part, so a full pass takes a read of 3 bytes, one of 1 byte,
    // and one of 0 that ends it. The last full read must stop at "7" although the file goes on.
    std::string out, buf(3, '\0');
    for (;;) {
      auto n = r.Read(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) return out;
      out.append(buf.data(), *n);
    }
  };
  EXPECT_EQ(readRest(), "4567");
  ASSERT_EQ(*r.Seek(0, SEEK_SET), 0);
  EXPECT_EQ(readRest(), "4567");
  // One back from the end of a 4-byte part is position 3, the byte "7".
  ASSERT_EQ(*r.Seek(-1, SEEK_END), 3);
  EXPECT_EQ(readRest(), "7");
  // Position 4, the end itself, would still be accepted; 5 is outside.
  EXPECT_FALSE(r.Seek(5, SEEK_SET));
}

class S3UploaderTest : public UploadTest {
 protected:
  // What the caller keeps between attempts.
  struct Records {
    S3MultipartUpload upload;
    std::map<int64_t, S3BlockInfo> blocks;
    std::optional<S3UploadIdentity> identity;
    int creates = 0, completes = 0;
    // Survives the completion callback, so a test can still see what was reported after the other
    // records are gone.
    std::vector<std::pair<int64_t, int64_t>> finished;  // part, length
  };

  // Copies the state in rec into the builder and lets the callbacks write back to it, so rec must
  // outlive the upload. A test may replace a callback afterwards; the replacement then has to do
  // any recording itself.
  S3UploaderBuilder Builder(const std::string& data, Records& rec, int64_t partSize = 4,
                            const Context& ctx = Background()) {
    S3UploaderBuilder b = api_->NewS3UploaderBuilder(ctx, false);
    b.SetFileInfo(std::make_shared<BytesReader>(data), "f.bin", static_cast<int64_t>(data.size()), Md5Hex(data),
                  folder_, 0)
        .SetS3MultipartSize(partSize)
        .SetS3MultipartUpload(rec.upload)
        .SetUploadedBlocks(rec.blocks);
    // Left unset when there is none, which the uploader treats as a mismatch.
    if (rec.identity) b.SetResumeIdentity(*rec.identity);
    // A raw pointer, because a shared one captured here would make the uploader own itself and
    // never be freed.
    s3UploaderImpl* u = b.uploader.get();  // the callback lives in the uploader
    b.SetCallbackCreate([&rec, u](const std::string& id, const std::string& key, const std::string& bucket,
                                  const std::string& endpoint) {
      ++rec.creates;
      rec.upload = S3MultipartUpload{id, key, "", bucket, endpoint};
      // Parts of an earlier upload do not belong to the new one.
      rec.blocks.clear();
      // Stored along with the upload, so the next builder can prove that the records fit the same
      // file and part size.
      rec.identity = u->Identity();
      return Error();
    });
    b.SetCallbackBlockFinish([&rec](const std::string&, int64_t n, const std::string& etag, int64_t length) {
      rec.blocks[n] = S3BlockInfo{etag, n};
      rec.finished.emplace_back(n, length);
      return Error();
    });
    b.SetCallbackComplete([&rec](const std::string&) {
      ++rec.completes;
      // Clears the upload, parts and identity, and carries over the counters and the list of
      // finished parts.
      rec = Records{{}, {}, {}, rec.creates, rec.completes, rec.finished};
      return Error();
    });
    return b;
  }

  // A failed Create is returned like a failed Upload, so the tests look at one result.
  Result<FileMetadata> Run(S3UploaderBuilder& b) {
    auto u = b.Create();
    if (!u) return Fail(u.error());
    return (*u)->Upload();
  }

  // Part numbers sent for an upload, in order.
  std::vector<int64_t> Sent(const std::string& uploadId) const {
    // A part that was sent again appears once for each time it arrived.
    std::vector<int64_t> out;
    for (auto& [n, body] : uploads_->PartBodies(uploadId)) out.push_back(n);
    return out;
  }
};

TEST_F(S3UploaderTest, CreateChecks) {
  struct Case {
    std::function<void(S3UploaderBuilder&)> set;
    const char* want;
  };
  auto data = std::make_shared<BytesReader>("x");
  // Each row passes the checks before the one it aims at, so its message shows which check failed.
  // The first row sets nothing and stops at the default size of -1. StringReader can be read but
  // is no Seeker.
  for (const Case& c : {
           Case{[](S3UploaderBuilder&) {}, "文件大小未设置"},
           Case{[&](S3UploaderBuilder& b) { b.SetFileInfo(data, "", 1, "h", 1, 0); }, "文件名未设置"},
           Case{[&](S3UploaderBuilder& b) { b.SetFileInfo(data, "n", 1, "", 1, 0); }, "文件Hash未设置"},
           Case{[&](S3UploaderBuilder& b) { b.SetFileInfo(nullptr, "n", 1, "h", 1, 0); }, "文件数据未设置"},
           Case{[&](S3UploaderBuilder& b) { b.SetFileInfo(data, "n", 1, "h", -1, 0); }, "文件上传的父目录未设置"},
           Case{[&](S3UploaderBuilder& b) { b.SetFileInfo(std::make_shared<StringReader>("x"), "n", 1, "h", 1, 0); },
                "文件数据不支持定位"},
       }) {
    S3UploaderBuilder b = api_->NewS3UploaderBuilder(Background(), false);
    c.set(b);
    auto u = b.Create();
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), c.want);
  }
}

TEST_F(S3UploaderTest, UploadsInPartsAndCreatesTheFile) {
  std::string data = Pattern(10);
  Records rec;
  auto b = Builder(data, rec);
  auto meta = Run(b);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Metadata.FileName, "f.bin");
  EXPECT_EQ(meta->Metadata.FileSize, 10);
  EXPECT_EQ(rec.creates, 1);
  EXPECT_EQ(rec.completes, 1);
  // Ten bytes in parts of 4 make 4, 4 and 2.
  EXPECT_EQ(rec.finished, (std::vector<std::pair<int64_t, int64_t>>{{1, 4}, {2, 4}, {3, 2}}));
  std::string id = uploads_->UploadIds().at(0);
  auto bodies = uploads_->PartBodies(id);
  ASSERT_EQ(bodies.size(), 3u);
  // Equal only if each part was read from its own offset: 0, 4 and 8.
  EXPECT_EQ(bodies[0].second + bodies[1].second + bodies[2].second, data);
  // The completion cleared the uploader's resume state with the caller's.
  EXPECT_TRUE(b.uploader->blocks.empty());
  EXPECT_TRUE(b.uploader->s3MultipartUpload.UploadId.empty());
}

TEST_F(S3UploaderTest, EmptyFileIsOnePartWithoutBody) {
  Records rec;
  auto b = Builder("", rec);
  auto meta = Run(b);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Metadata.FileSize, 0);
  // An empty file still goes through part 1, reported with length 0, because an upload needs a
  // part to join.
  EXPECT_EQ(rec.finished, (std::vector<std::pair<int64_t, int64_t>>{{1, 0}}));
  auto part = CallsTo(fakecloud::Uploads::kPartPath).at(0);
  EXPECT_EQ(part.Body, "");
  // The length must be sent even though the uploader passes no body.
  EXPECT_EQ(HeaderOf(part, "Content-Length"), "0");
}

// A first attempt stops at part 4 (its records cannot be stored); the next
// attempt resumes from the caller's records at part 4.
TEST_F(S3UploaderTest, ResumesAfterTheLastRecordedPart) {
  std::string data = Pattern(18);  // parts 4,4,4,4,2
  Records rec;
  auto first = Builder(data, rec);
  // Replaces the recording callback. The error for part 4 comes back on each try, so all three
  // tries are used up and rec keeps parts 1 to 3.
  first.SetCallbackBlockFinish([&rec](const std::string&, int64_t n, const std::string& etag, int64_t) {
    if (n == 4) return Error("disk full");
    rec.blocks[n] = S3BlockInfo{etag, n};
    return Error();
  });
  auto failed = Run(first);
  ASSERT_FALSE(failed);
  // The inner prefix comes from uploadPart and the outer one from uploadParts. The outer one
  // appears once despite three tries, since each try starts with a new error.
  EXPECT_EQ(failed.error().Message(), "上传失败: s3上传文件时存储信息出错: disk full");
  EXPECT_EQ(AsSdkError(failed.error()), nullptr);
  ASSERT_EQ(rec.blocks.size(), 3u);
  std::string id = rec.upload.UploadId;
  const std::string key = rec.upload.ObjectKey;
  // Part 4 reached the service three times: the callback fails after the bytes were sent.
  EXPECT_EQ(Sent(id), (std::vector<int64_t>{1, 2, 3, 4, 4, 4}));

  // Takes up the three parts and the identity that the first builder's create callback stored.
  // Data and part size are the same, so the state passes the check.
  auto second = Builder(data, rec);
  auto meta = Run(second);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(rec.creates, 1);  // no new multipart upload
  // The second attempt adds one more part 4 and then part 5; parts 1 to 3 are not sent again.
  EXPECT_EQ(Sent(id), (std::vector<int64_t>{1, 2, 3, 4, 4, 4, 4, 5}));
  EXPECT_EQ(uploads_->UploadIds().size(), 1u);
  EXPECT_EQ(*uploads_->Object(key), data);
}

// A resume state that does not hold together, or was recorded for other
// parts, is dropped: a new upload starts from part 1.
TEST_F(S3UploaderTest, InconsistentResumeStateStartsOver) {
  std::string data = Pattern(10);
  // A well-formed ETag, so that a row fails for the reason it names and not for its ETag.
  std::string key = Md5Hex("x");
  struct Case {
    const char* name;
    std::map<int64_t, S3BlockInfo> blocks;
    std::function<void(std::optional<S3UploadIdentity>&)> identity;
  };
  auto same = [](std::optional<S3UploadIdentity>&) {};
  // The first three rows break the parts themselves. The other three have sound parts and a
  // changed or missing identity.
  for (const Case& c : {
           Case{"gap", {{1, {key, 1}}, {3, {key, 3}}}, same},
           Case{"wrong part number", {{1, {key, 2}}}, same},
           Case{"bad etag", {{1, {"xyz", 1}}}, same},
           Case{"other part size", {{1, {key, 1}}}, [](auto& id) { id->PartSize = 5; }},
           Case{"other content", {{1, {key, 1}}}, [](auto& id) { id->Hash = "other"; }},
           Case{"no identity", {{1, {key, 1}}}, [](auto& id) { id.reset(); }},
       }) {
    SCOPED_TRACE(c.name);
    Records rec;
    rec.upload = S3MultipartUpload{"stale-upload", "objects/stale", "", "fake-bucket", "x"};
    rec.blocks = c.blocks;
    // Matches the upload to come: parts of 4, 10 bytes, the same hash. Each row then spoils it or
    // leaves it alone.
    rec.identity = S3UploadIdentity{4, 10, Md5Hex(data)};
    c.identity(rec.identity);
    auto b = Builder(data, rec);
    auto meta = Run(b);
    ASSERT_TRUE(meta) << meta.error().Message();
    EXPECT_EQ(rec.creates, 1);
    // The rows share one service, so the newest upload is the one this row created. All three
    // parts went to it.
    EXPECT_EQ(Sent(uploads_->UploadIds().back()), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_TRUE(Sent("stale-upload").empty());
  }
}

TEST_F(S3UploaderTest, PartRetriedWhenItsRecordFailsTwice) {
  std::string data = Pattern(6);
  Records rec;
  auto b = Builder(data, rec);
  int failures = 0;
  // Two failures stay within the three tries, so the third send of part 2 succeeds.
  b.SetCallbackBlockFinish([&](const std::string&, int64_t n, const std::string&, int64_t) {
    if (n == 2 && failures < 2) {
      ++failures;
      return Error("busy");
    }
    return Error();
  });
  auto meta = Run(b);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(Sent(uploads_->UploadIds().at(0)), (std::vector<int64_t>{1, 2, 2, 2}));
  // Every re-send carried the part's bytes.
  for (auto& [n, body] : uploads_->PartBodies(uploads_->UploadIds().at(0))) {
    // Part 2 starts at byte 4 and has 2 bytes, and substr stops at the end of the data. A retry
    // that did not seek back would send something else here.
    EXPECT_EQ(body, data.substr(static_cast<size_t>((n - 1) * 4), 4)) << n;
  }
}

TEST_F(S3UploaderTest, ThreeNetworkFailuresEndAsPlainError) {
  // A port nothing listens on: every part fails in the network.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 makes the system choose a free port, which getsockname then reads back. The socket
  // stays open until the upload is over, so no other process can take the port and answer.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  uploads_->SetPartEndpoint("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));  // bound, not listening

  Records rec;
  auto b = Builder(Pattern(6), rec);
  auto meta = Run(b);
  ::close(fd);
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().Message().starts_with("上传失败: ")) << meta.error().Message();
  // After three tries the error has its new message and is no longer classed as a broken network.
  EXPECT_FALSE(IsNetworkBrokenError(meta.error()));
  // All three are for part 1: each try asks for its parameters again, and part 2 is not started.
  EXPECT_EQ(CallsTo("/oss/upload-part-param").size(), 3u);
  EXPECT_TRUE(CallsTo("/oss/complete-multipart-upload").empty());
}

TEST_F(S3UploaderTest, CancellationKeepsItsClass) {
  auto [ctx, cancel] = WithCancel(Background());
  Records rec;
  auto b = Builder(Pattern(10), rec, 4, ctx);
  b.SetCallbackBlockFinish([&, cancel = cancel](const std::string&, int64_t n, const std::string&, int64_t) {
    // Part 2 itself still succeeds; the cancelled context is first felt by part 3.
    if (n == 2) cancel();
    return Error();
  });
  auto meta = Run(b);
  ASSERT_FALSE(meta);
  // A cancellation is not wrapped the way other part failures are, so the caller can tell it
  // apart.
  EXPECT_TRUE(IsCanceledError(meta.error())) << meta.error().Message();
  // Part 3 is not tried again: its one try ended before it reached the service.
  EXPECT_EQ(CallsTo("/oss/upload-part-param").size(), 2u);
  EXPECT_EQ(CallsTo(fakecloud::Uploads::kPartPath).size(), 2u);
}

TEST_F(S3UploaderTest, FinalEtagMismatchFailsAndDropsTheUpload) {
  // The form is right and the count fits the three parts, but the digest does not belong to them.
  uploads_->SetFinalEtag("\"" + std::string(32, '0') + "-3\"");
  Records rec;
  auto b = Builder(Pattern(10), rec);
  auto meta = Run(b);
  ASSERT_FALSE(meta);
  EXPECT_TRUE(Is(meta.error(), ErrS3EtagCheck));
  EXPECT_TRUE(meta.error().Message().starts_with("合并分块失败: ")) << meta.error().Message();
  // The completion callback also runs after a failed ETag check, as the upload cannot be resumed.
  EXPECT_EQ(rec.completes, 1);  // the caller dropped its records
  EXPECT_TRUE(rec.blocks.empty());
  // The failure stops the flow before a record is created for the object.
  EXPECT_TRUE(CallsTo("/oss/create-file").empty());

  // An ETag the check cannot read is accepted.
  uploads_->SetFinalEtag("\"storage-specific\"");
  Records again;
  auto ok = Builder(Pattern(10), again);
  EXPECT_TRUE(Run(ok));
}

TEST_F(S3UploaderTest, NameConflictAskedOnce) {
  // Takes the name in the target folder with other content, so the create call meets a conflict.
  service_->AddFile(folder_, "f.bin", 1, Md5Hex("o"));
  Records rec;
  auto b = Builder(Pattern(5), rec);
  // The uploader's default is 1, so it has to be switched off for the conflict to show.
  b.SetOverwrite(0);
  auto conflict = Run(b);
  // Without a handler the conflict goes straight to the caller.
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsExistError(conflict.error()));

  Records rec2;
  auto b2 = Builder(Pattern(5), rec2);
  b2.SetOverwrite(0);
  std::vector<Error> asked;
  b2.SetNameConflictHandle([&](const Error& e) -> Result<std::pair<FileUploadOverwrite, FileUploadCreateIfNotExist>> {
    asked.push_back(e);
    return std::pair{1, -1};
  });
  auto meta = Run(b2);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(meta->Metadata.FileSize, 5);
  auto creates = CallsTo("/oss/create-file");
  // One create call from the first run and two from the second: the refused one and the repeat.
  ASSERT_EQ(creates.size(), 3u);
  // The repeat carries the handler's answer instead of the builder's 0.
  EXPECT_EQ(ParseJson(creates[2].Body)->value("Overwrite", 0), 1);
}

TEST_F(S3UploaderTest, LibraryFlow) {
  std::string data = Pattern(9);
  uploads_->AddContent(Md5Hex("known"), "known");
  // Builds an upload for the library flow, without callbacks or a resume state.
  auto lib = [&](const std::string& name, const std::string& content) {
    S3UploaderBuilder b = api_->NewS3UploaderBuilder(Background(), true);
    b.SetFileInfo(std::make_shared<BytesReader>(content), name, static_cast<int64_t>(content.size()),
                  Md5Hex(content), folder_, 0)
        .SetS3MultipartSize(4);
    return Run(b);
  };
  auto known = lib("known.txt", "known");  // 200000: created at once
  ASSERT_TRUE(known) << known.error().Message();
  EXPECT_EQ(known->Metadata.FileName, "known.txt");
  // Content the service already knows needs no part at all.
  EXPECT_TRUE(CallsTo(fakecloud::Uploads::kPartPath).empty());

  auto sent = lib("new.bin", data);  // 404904: parts, then the create call
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(sent->Metadata.FileName, "new.bin");
  EXPECT_EQ(sent->Metadata.ParentFileId, -1);
  // Nine bytes make parts of 4, 4 and 1.
  EXPECT_EQ(Sent(uploads_->UploadIds().at(0)), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(CallsTo("/library/upload-file/upload-part-param").size(), 3u);
  // The library flow has no join call of its own; the create call carries the parts.
  EXPECT_TRUE(CallsTo("/oss/complete-multipart-upload").empty());
}

// ---- against a real S3 implementation ------------------------------------------------

// moto's server, started on a free port of 127.0.0.1 and stopped at the end.
class MotoServer {
 public:
  // The Python that has moto, or "".
  static std::string FindPython() {
    for (const char* py : {"python3", "/usr/bin/python3"}) {
      // Importing moto in a child process is the test: exit code 0 means that this Python has it.
      if (run({py, "-c", "import moto"}) == 0) return py;
    }
    return "";
  }

  // Spawns the server and returns once its port is known, or with an error holding what the server
  // printed.
  Error Start(const std::string& python) {
    int fds[2];
    // Close-on-exec keeps both ends out of the child, except for the copy that dup2 puts on its
    // standard error.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Port 0 lets the system pick a free one, so parallel runs do not collide; the number has to
    // be read from the log.
    std::vector<std::string> args{python, "-m", "moto.server", "-H", "127.0.0.1", "-p", "0"};
    std::vector<char*> argv;
    // The pointers refer into args, which must stay unchanged until the spawn call is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end is closed by now. If it were open, the reads below would not see the
    // end of the pipe when the server exits.
    if (rc != 0) {
      ::close(fds[0]);
      return Error("cannot start moto");
    }
    // The server names its port on standard error once it listens; the rest
    // of its log is drained so that it never blocks on a full pipe.
    std::string seen;
    char buf[512];
    const std::string marker = "Running on http://127.0.0.1:";
    while (port_ == 0) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      // The pipe ended or failed before a port was named; port_ stays 0 and is reported below.
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      size_t at = seen.find(marker);
      // Waits for the end of the line, because a read may stop in the middle of the number: "50"
      // of "5000" would be taken as the port.
      if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        port_ = std::atoi(seen.c_str() + at + marker.size());
      }
    }
    // The thread takes over the read end and closes it. It ends by itself when the server exits,
    // so it may also start after a failed launch.
    drain_ = std::jthread([fd = fds[0]] {
      char b[4096];
      while (::read(fd, b, sizeof b) > 0) {
      }
      ::close(fd);
    });
    if (port_ == 0) return Error("moto did not start: " + seen);
    return {};
  }

  int Port() const { return port_; }

  // Ends the server and waits for it. The members are destroyed after this body, so drain_ is
  // joined once the server's exit has ended its read loop.
  ~MotoServer() {
    // A pid of 0 means nothing was started, and kill with 0 would signal the test's own process
    // group.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

 private:
  // Runs a command with its output discarded and returns its exit code, or -1 if it could not be
  // started or did not exit normally.
  static int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = 0;
  int port_ = 0;
  std::jthread drain_;  // declared last: joined before the process is reaped
};

TEST_F(S3UploaderTest, AgainstMoto) {
  std::string python = MotoServer::FindPython();
  if (python.empty()) GTEST_SKIP() << "moto is not installed for python3 or /usr/bin/python3: skipping the S3 test";
  auto moto = std::make_unique<MotoServer>();
  // Start returns an Error, which tests true on failure.
  ASSERT_FALSE(moto->Start(python));
  fakecloud::S3Backend backend;
  backend.Host = "127.0.0.1";
  backend.Port = moto->Port();
  ASSERT_FALSE(uploads_->UseS3Backend(backend));

  // S3 takes parts of at least 5 MiB (all but the last).
  std::string data = Pattern(11 * kMiB + 123);
  Records rec;
  // Gives two parts of 5 MiB and a last one of 1 MiB and 123 bytes, the one allowed below the
  // minimum.
  auto b = Builder(data, rec, 5 * kMiB);
  auto meta = Run(b);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->Metadata.FileSize, static_cast<int64_t>(data.size()));
  EXPECT_EQ(rec.finished.size(), 3u);
  // Read from the join's result, which stays in the uploader; the upload's own key was cleared on
  // completion.
  auto key = b.uploader->s3CompleteMultipart.ObjectKey;
  auto object = uploads_->Object(key);
  ASSERT_TRUE(object) << object.error().Message();
  // Compared as a bool so that a failure does not print 11 MiB of data.
  EXPECT_TRUE(*object == data) << "the object read back from S3 differs from the file";
  // S3 ends the ETag of a multipart object with a dash and the number of its parts.
  EXPECT_NE(b.uploader->s3CompleteMultipart.ETag.find("-3"), std::string::npos);
}

}  // namespace
}  // namespace orvane::sdk::v3
