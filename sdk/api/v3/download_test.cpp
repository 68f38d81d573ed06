/*
 * Runs the download calls against a fake cloud and compares both the bytes delivered and the
 * requests logged. The range text is first checked on its own, without a client; the other tests
 * share a fixture that stores one random file and opens a token client. Each of them starts a
 * download, reads the body through one helper and compares the result with the stored content. The
 * cloud's call log accumulates, so a test that counts calls per step clears it before that step.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "libs/hash/random.h"
#include "sdk/api/v3/download.h"
#include "sdk/api/v3/test_env.h"
#include "sdk/errors.h"
#include "testing/fakecloud/download_routes.h"

namespace orvane::sdk::v3 {
namespace {

using fakecloud::Service;

// Everything a body delivers, or the bytes before its failure and the error.
struct Drained {
  // Keeps what arrived even when the body fails; its size is then the start of a resumed download.
  std::string bytes;
  // Unset when the body ended normally, so a cut body and a complete one can be told apart.
  Error err;
};
// Reads up to 8192 bytes at a time until a read gives zero bytes or fails. The reader is left
// open, so closing it stays with the caller.
Drained drain(Reader& r) {
  Drained out;
  char buf[8192];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      out.err = n.error();
      return out;
    }
    // A successful read of zero bytes is the end of the body, the loop's only way out besides an
    // error.
    if (*n == 0) return out;
    // A read may fill only part of the buffer, and the data may hold zero bytes, so the count
    // decides how much is taken.
    out.bytes.append(buf, *n);
  }
}

TEST(DownloadRangeTest, HeaderTable) {
  struct Case {
    int64_t start, end;
    // An empty text is a third outcome beside nullopt and a header: the range is valid but holds
    // no bytes.
    std::optional<std::string> header;  // nullopt: no header
    const char* error;                  // non-null: the call fails
  };
  // Both bounds are inclusive, so 5..9 asks for five bytes and 0..0 for one. A negative start
  // drops the whole header even when an end is given, as -1..7 shows.
  const Case cases[] = {
      {0, -1, std::nullopt, nullptr},
      {4096, -1, "bytes=4096-", nullptr},
      {0, 0, "bytes=0-0", nullptr},
      {0, 99, "bytes=0-99", nullptr},
      {5, 9, "bytes=5-9", nullptr},
      {-1, 7, std::nullopt, nullptr},
      {-1, -1, std::nullopt, nullptr},
      {10, 5, std::nullopt, "wronge http range: 10-5"},
      // An end of 0 below a later start is as wrong as any other end
      // before the start.
      {10, 0, std::nullopt, "wronge http range: 10-0"},
      // Every byte is there already: an empty range, nothing to ask.
      {10, 9, std::string(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
    auto got = DownloadRange(c.start, c.end);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // Compares two optionals, so nullopt and an empty text do not pass for each other.
    EXPECT_EQ(*got, c.header);
  }
}

class DownloadTest : public ServiceTest {
 protected:
  void SetUp() override {
    // Has to come first: the next line dereferences the cloud and the service.
    ServiceTest::SetUp();
    downloads_ = std::make_unique<fakecloud::Downloads>(*cloud_, *service_);
    // 307200 bytes, so drain needs at least 38 reads of its 8192-byte buffer. Random content makes
    // a slice taken at a wrong offset show up as a mismatch.
    content_ = libs::hash::RandomBytes(300 * 1024);
    file_ = downloads_->AddFile(Service::kRootId, "big.bin", content_);
    api_ = TokenClient();
    ASSERT_TRUE(api_);
  }
  void ReleaseClients() override { api_.reset(); }

  std::vector<fakecloud::LoggedCall> downloadCalls() const {
    std::vector<fakecloud::LoggedCall> out;
    for (const auto& c : cloud_->Calls()) {
      // Matching the end of the path also catches "/library/download/file", so both download forms
      // are counted.
      if (c.Path.ends_with("/download/file")) out.push_back(c);
    }
    return out;
  }

  std::unique_ptr<fakecloud::Downloads> downloads_;
  std::string content_;
  int64_t file_ = 0;
  std::shared_ptr<APIv3> api_;
};

// What storage answers for each range the client may send, and that the
// client sends nothing when nothing is to be fetched or the range is wrong.
TEST_F(DownloadTest, RangesAgainstStorage) {
  const int64_t size = static_cast<int64_t>(content_.size());
  struct Case {
    const char* name;
    int64_t start, end;
    std::string want;   // the body
    int status;         // 0: no request is made
    int httpError;      // non-zero: the call fails with this status
  };
  // With 307200 bytes stored, "end past the size" asks for 307190 to 307300 and gets the ten bytes
  // that exist. "nothing left" asks for 307200 to 307199, the empty range, and must not reach
  // storage.
  const Case cases[] = {
      {"whole", 0, -1, content_, 200, 0},
      {"open end", 4096, -1, content_.substr(4096), 206, 0},
      {"one byte", 0, 0, content_.substr(0, 1), 206, 0},
      {"closed", 100, 199, content_.substr(100, 100), 206, 0},
      {"last byte", size - 1, size - 1, content_.substr(static_cast<size_t>(size - 1)), 206, 0},
      {"end past the size", size - 10, size + 100, content_.substr(static_cast<size_t>(size - 10)), 206, 0},
      {"nothing left", size, size - 1, "", 0, 0},
      {"start past the end", size, -1, "", 416, 416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the calls of earlier rows would be counted in this one.
    cloud_->ClearCalls();
    auto out = api_->Download(Background(), DownloadInput{file_, 0, c.start, c.end});
    auto calls = downloadCalls();
    if (c.status == 0) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_TRUE(calls[0].Verified) << calls[0].Problem;
      EXPECT_EQ(calls[0].Status, c.status);
    }
    if (c.httpError != 0) {
      ASSERT_FALSE(out);
      const SdkError* se = AsSdkError(out.error());
      ASSERT_NE(se, nullptr);
      auto* http = std::get_if<HttpError>(&se->Err);
      ASSERT_NE(http, nullptr) << out.error().Message();
      EXPECT_EQ(http->HttpCode, c.httpError);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Message();
    // The row without a request must also give a length, 0, and not the -1 of an unknown one.
    EXPECT_EQ(out->ContentLength, static_cast<int64_t>(c.want.size()));
    Drained d = drain(*out->Body);
    EXPECT_FALSE(d.err) << d.err.Message();
    EXPECT_EQ(d.bytes, c.want);
    out->Body->Close();
  }
  auto wrong = api_->Download(Background(), DownloadInput{file_, 0, 10, 5});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "wronge http range: 10-5");
}

// A download cut off mid-body resumes from the bytes it has and ends with
// exactly the file.
TEST_F(DownloadTest, ResumeAfterCutGivesExactBytes) {
  const int64_t size = static_cast<int64_t>(content_.size());
  fakecloud::Fault cut;
  // 102407 bytes, a multiple of neither 1024 nor drain's buffer size, so the cut falls inside a
  // block.
  cut.CutAfter = 100 * 1024 + 7;
  // The last argument limits the fault to one call; the resumed request must get through uncut.
  cloud_->InjectFault("/download/file", cut, 1);

  auto first = api_->Download(Background(), DownloadInput{file_, 0, 0, size - 1});
  ASSERT_TRUE(first) << first.error().Message();
  Drained part = drain(*first->Body);
  EXPECT_TRUE(part.err) << "a cut body must not look complete";
  ASSERT_LT(part.bytes.size(), content_.size());
  EXPECT_EQ(part.bytes, content_.substr(0, part.bytes.size()));

  // Offsets start at 0, so the count of bytes held is also the offset of the first missing one.
  // With 102407 bytes held, the second request is "bytes=102407-307199" and delivers 204793 bytes.
  const int64_t have = static_cast<int64_t>(part.bytes.size());
  auto rest = api_->Download(Background(), DownloadInput{file_, 0, have, size - 1});
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(rest->ContentLength, size - have);
  Drained tail = drain(*rest->Body);
  ASSERT_FALSE(tail.err) << tail.err.Message();
  EXPECT_EQ(part.bytes + tail.bytes, content_);
  auto calls = downloadCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(HeaderOf(calls[1], "Range"), "bytes=" + std::to_string(have) + "-" + std::to_string(size - 1));
}

// Versions are addressed by id; the library form strips our headers only
// when it carries a range.
TEST_F(DownloadTest, VersionsAndLibraryHeaders) {
  int64_t v2 = downloads_->AddVersion(file_, "second version");
  int64_t v1 = service_->Get(file_)->Versions.front().VersionId;
  auto old = api_->Download(Background(), DownloadInput{file_, v1, 0, -1});
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(drain(*old->Body).bytes, content_);
  auto cur = api_->Download(Background(), DownloadInput{file_, v2, 0, -1});
  ASSERT_TRUE(cur) << cur.error().Message();
  EXPECT_EQ(drain(*cur->Body).bytes, "second version");

  auto missing = api_->Download(Background(), DownloadInput{file_ + 1000, 0, 0, -1});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoSuchFileError(missing.error()));

  cloud_->ClearCalls();
  // The order of these three calls matters, because the checks below pick them from the log by
  // index.
  ASSERT_TRUE(api_->LibraryDownload(Background(), DownloadInput{file_, v2, 2, -1}));
  ASSERT_TRUE(api_->LibraryDownload(Background(), DownloadInput{file_, v2, 0, -1}));
  ASSERT_TRUE(api_->Download(Background(), DownloadInput{file_, v2, 2, -1}));
  auto calls = downloadCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Path, "/library/download/file");
  EXPECT_EQ(HeaderOf(calls[0], "Range"), "bytes=2-");
  EXPECT_EQ(HeaderOf(calls[0], "S-Ver"), "<missing>");
  EXPECT_EQ(HeaderOf(calls[1], "Range"), "<missing>");
  EXPECT_NE(HeaderOf(calls[1], "S-Ver"), "<missing>");
  EXPECT_EQ(HeaderOf(calls[2], "Range"), "bytes=2-");
  EXPECT_NE(HeaderOf(calls[2], "S-Ver"), "<missing>");
  for (const auto& c : calls) {
    EXPECT_TRUE(c.Verified) << c.Problem;
    EXPECT_EQ(HeaderOf(c, "Authorization"), "<missing>");
  }
}

TEST_F(DownloadTest, CancelEndsTheBody) {
  auto [ctx, cancel] = WithCancel(Background());
  auto out = api_->Download(ctx, DownloadInput{file_, 0, 0, -1});
  ASSERT_TRUE(out) << out.error().Message();
  // A small first read leaves nearly the whole body outstanding when the context is cancelled.
  char buf[16];
  ASSERT_TRUE(out->Body->Read(buf));
  cancel();
  Drained rest = drain(*out->Body);
  // Cancelling must surface as an error; a plain end would make the partial body look complete.
  EXPECT_TRUE(rest.err);
  EXPECT_LT(rest.bytes.size(), content_.size());
}

// The bundle request the service signs names its own storage host; the
// client sends it to the API host's storage extension, with the service's
// headers and none of its own signature.
TEST_F(DownloadTest, BundleDownloadGoesToTheStorageExtension) {
  int64_t small = downloads_->AddFile(Service::kRootId, "small.txt", "hello bundle");
  auto infos = api_->NewBundleDownloadAPI(Background())->QueryFileObjectInfo({file_, small});
  ASSERT_TRUE(infos) << infos.error().Message();
  ASSERT_EQ(infos->size(), 2u);

  // One endpoint has a scheme and one has none; the request must reach the same path for both.
  for (const char* endpoint : {"https://storage.example.invalid:9443", "storage.example.invalid:9000"}) {
    SCOPED_TRACE(endpoint);
    downloads_->SetBundleEndpoint(endpoint);
    cloud_->ClearCalls();
    BundleDownloadInput in;
    // A folder has neither bucket nor key and adds nothing to the expected stream.
    in.FileList.push_back(BundleDownloadItem{"folder", 0, true, "", ""});
    for (const auto& info : *infos) {
      // The object's hash serves as its key in the bundle list.
      in.FileList.push_back(BundleDownloadItem{"f" + std::to_string(info.FileId), 1, false, info.Bucket, info.Hash});
    }
    auto out = api_->NewBundleDownloadAPI(Background())->Download(in);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(drain(*out->Body).bytes, content_ + "hello bundle");

    auto calls = cloud_->Calls();
    // One call obtains the signed request and one fetches the bundle; the earlier object query was
    // cleared from the log.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Path, "/oss/s3-extension-batch-download");
    EXPECT_TRUE(calls[0].Verified) << calls[0].Problem;
    EXPECT_EQ(calls[1].Path, fakecloud::Downloads::kBundlePath);
    EXPECT_EQ(calls[1].Status, 200);
    EXPECT_EQ(HeaderOf(calls[1], "Authorization"), "<missing>");
    EXPECT_EQ(HeaderOf(calls[1], "S-Aid"), "<missing>");
    EXPECT_EQ(ParseJson(calls[1].Body).value(), Json(in));
  }
}

}  // namespace
}  // namespace orvane::sdk::v3
