/*
 * Checks the uploads at two levels. The plain tests drive the form body, the name escaping, the
 * part URLs and the ETag check directly, with no server. The fixture tests send real calls through
 * the client to the fake service, then read the calls it logged and the files or objects it holds,
 * so they cover the wire form as well as the result. Several of them first tell the fake how to
 * answer (a failure code, a part ETag, a final ETag, a raw reply), and that setting has to be in
 * place before the call it is meant for.
 */
#include <gtest/gtest.h>

#include "re2/re2.h"
#include "sdk/api/v3/delegate_upload.h"
#include "sdk/api/v3/upload_test_env.h"
#include "sdk/errors.h"

namespace orvane::sdk::v3 {
namespace {

// Drains a reader until it answers 0. The small default chunk cuts the head, file and tail across
// many reads, which exercises the position counters. chunk must be above 0: an empty buffer also
// reads 0 and would look like the end.
Result<std::string> readAll(Reader& r, size_t chunk = 7) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// ---- the form body ---------------------------------------------------------------

TEST(FileMultipartTest, BodyLayout) {
  auto m = newFileMultipart(Background(), "filename", std::make_shared<StringReader>("hello"), 5);
  auto body = readAll(*m);
  ASSERT_TRUE(body) << body.error().Message();
  // 260 is the framing around the file when the field is called "filename": a head of 184 bytes
  // and a tail of 76 (CRLF, the 70-byte delimiter, "--", CRLF). Another field name changes it, as
  // the head carries that name twice.
  ASSERT_EQ(m->Len(), 5 + 260);
  ASSERT_EQ(static_cast<int64_t>(body->size()), m->Len());
  ASSERT_TRUE(re2::RE2::FullMatch(m->Boundary(), "--------[0-9a-f]{60}")) << m->Boundary();
  // Boundary() has 8 dashes; the delimiter in the body has 10.
  std::string delimiter = "--" + m->Boundary();
  std::string head = delimiter + "\r\n" +
                     "Content-Disposition: form-data; name=\"filename\"; filename=\"filename\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  EXPECT_EQ(head.size(), 184u);
  EXPECT_EQ(*body, head + "hello" + "\r\n" + delimiter + "--\r\n");

  auto other = newFileMultipart(Background(), "filename", std::make_shared<StringReader>(""), 0);
  EXPECT_NE(other->Boundary(), m->Boundary());
  EXPECT_EQ(other->Len(), 260);
  // A buffer larger than the whole body still gets one stage per read: 184 bytes, then 76, then 0.
  // The empty file stage must not surface as a 0 in between, or the tail would be lost.
  EXPECT_EQ(readAll(*other, 1000)->size(), 260u);
}

// The body carries exactly the announced size: a file that is longer is cut,
// one that is shorter fails instead of sending a short body.
TEST(FileMultipartTest, BoundedByFileSize) {
  // With 3 bytes announced and a buffer of 4, the body asks the reader for 3 bytes at most, so
  // "defgh" is never requested.
  auto longer = newFileMultipart(Background(), "f", std::make_shared<StringReader>("abcdefgh"), 3);
  auto body = readAll(*longer, 4);
  ASSERT_TRUE(body);
  EXPECT_EQ(static_cast<int64_t>(body->size()), longer->Len());
  EXPECT_NE(body->find("\r\n\r\nabc\r\n--"), std::string::npos);

  // The first file read yields "ab" and leaves 1 byte open; the next yields 0, which is reported
  // as an error after 2 of 3 bytes.
  auto shorter = newFileMultipart(Background(), "f", std::make_shared<StringReader>("ab"), 3);
  auto bad = readAll(*shorter, 4);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("2 of its 3 bytes"), std::string::npos) << bad.error().Message();

  // The context is cancelled after the body is built, which shows that the check happens in each
  // Read and not at construction. It comes before the stages, so not even the head goes out.
  auto [ctx, cancel] = WithCancel(Background());
  auto canceled = newFileMultipart(ctx, "f", std::make_shared<StringReader>("ab"), 2);
  cancel();
  EXPECT_TRUE(Is(readAll(*canceled).error(), ErrContextCanceled));
}

TEST(FileMultipartTest, PathSegmentEscape) {
  // The slash has to be escaped because the name is one segment; left as it is, it would split the
  // path.
  EXPECT_EQ(PathSegmentEscape("a b/c.txt"), "a%20b%2Fc.txt");
  EXPECT_EQ(PathSegmentEscape("x-_.~$&+:=@y"), "x-_.~$&+:=@y");
  // Escaping works on bytes, so é becomes two escapes. A literal % is escaped too, which keeps a
  // name that already contains "%20" distinct from one with a space.
  EXPECT_EQ(PathSegmentEscape("é?#%"), "%C3%A9%3F%23%25");
}

// ---- form upload and instant upload ----------------------------------------------------

TEST_F(UploadTest, FormUploadWire) {
  struct Case {
    std::string name, data, escaped;
    bool overwrite;
  };
  // The second case sends a file of no bytes, so the body goes straight from head to tail, and it
  // also flips the overwrite flag.
  for (const Case& c : {Case{"a b é.txt", "hello world", "a%20b%20%C3%A9.txt", false},
                        Case{"empty.bin", "", "empty.bin", true}}) {
    SCOPED_TRACE(c.name);
    // The log is emptied in each round, so the count of one call below holds for this case alone.
    cloud_->ClearCalls();
    UploadInput in;
    in.Body = std::make_shared<StringReader>(c.data);
    in.Hash = Md5Hex(c.data);
    in.FileName = c.name;
    in.ParentPathID = folder_;
    in.FileSize = static_cast<int64_t>(c.data.size());
    // A recognisable time, searched for in the header values further down: the form upload accepts
    // the field but must not send it.
    in.SetLastModifyTime = 1700000000;
    in.Overwrite = c.overwrite;
    auto rec = api_->Upload(Background(), in);
    ASSERT_TRUE(rec) << rec.error().Message();
    EXPECT_EQ(rec->Metadata.FileName, c.name);
    EXPECT_EQ(rec->Metadata.FileSize, in.FileSize);

    auto calls = CallsTo("/upload/file");
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    // The server decodes header values; the signature it verified was taken
    // over the escaped name, so the wire carried exactly that form.
    EXPECT_TRUE(call.Verified) << call.Problem;
    EXPECT_EQ(HeaderOf(call, "S-FileName"), c.name);
    EXPECT_EQ(PathSegmentEscape(c.name), c.escaped);
    EXPECT_EQ(HeaderOf(call, "S-Hash"), in.Hash);
    EXPECT_EQ(HeaderOf(call, "S-Pid"), std::to_string(folder_));
    EXPECT_EQ(HeaderOf(call, "S-FileSize"), std::to_string(c.data.size()));
    // The length counts the framing as well as the file: 271 for the 11 bytes of "hello world",
    // 260 for the empty file. S-FileSize carries the file's size alone.
    EXPECT_EQ(HeaderOf(call, "Content-Length"), std::to_string(c.data.size() + 260));
    EXPECT_EQ(HeaderOf(call, "S-Overwrite"), c.overwrite ? "1" : "0");
    EXPECT_TRUE(re2::RE2::FullMatch(HeaderOf(call, "Content-Type"), "multipart/form-data; boundary=-{8}[0-9a-f]{60}"));
    for (const auto& [k, v] : call.Headers) EXPECT_EQ(v.find("1700000000"), std::string::npos) << k;
  }
  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"a b é.txt", "empty.bin"}));
}

TEST_F(UploadTest, FormUploadOfShrunkFileFails) {
  UploadInput in;
  in.Body = std::make_shared<StringReader>("only nine");
  in.Hash = Md5Hex("only nine plus");
  in.FileName = "short.txt";
  in.ParentPathID = folder_;
  // 14 bytes are announced but the reader holds 9, as when a file shrinks between measuring and
  // sending. The body's read fails part way, and the folder must stay empty afterwards.
  in.FileSize = 14;
  auto rec = api_->Upload(Background(), in);
  ASSERT_FALSE(rec);
  EXPECT_TRUE(FolderNames().empty());
}

TEST_F(UploadTest, FileFlash) {
  // Gives the fake the content beforehand, because an instant upload sends no bytes and can only
  // succeed for a hash the service already holds.
  uploads_->AddContent(Md5Hex("known"), "known");
  FileFlashInput in;
  in.Hash = Md5Hex("known");
  in.FileName = "k.txt";
  in.ParentId = folder_;
  in.Overwrite = 1;
  in.FileSize = 5;
  in.Nx = -1;
  auto rec = api_->FileFlash(Background(), in);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Metadata.FileName, "k.txt");
  auto calls = CallsTo("/upload/flash");
  ASSERT_EQ(calls.size(), 1u);
  // Compares the full text, so it pins the key order and shows that SMode and SetLastModifyTime
  // are absent when 0, while empty strings are still sent.
  EXPECT_EQ(calls[0].Body, "{\"Hash\":\"" + in.Hash + "\",\"FileName\":\"k.txt\",\"ParentId\":" +
                               std::to_string(folder_) +
                               ",\"Overwrite\":1,\"Bucket\":\"\",\"ObjectKey\":\"\",\"FileSize\":5,\"Nx\":-1}");

  // A hash the service does not hold is an ordinary service error. It must not be taken for full
  // storage, which callers detect with the same kind of check.
  in.Hash = Md5Hex("unknown");
  auto miss = api_->FileFlash(Background(), in);
  ASSERT_FALSE(miss);
  EXPECT_FALSE(IsStorageInsufficientError(miss.error()));
  ASSERT_TRUE(AsSdkError(miss.error()) && AsSdkError(miss.error())->Service());

  uploads_->SetFlashFailure(403906);
  auto full = api_->FileFlash(Background(), in);
  ASSERT_FALSE(full);
  EXPECT_TRUE(IsStorageInsufficientError(full.error()));
}

// ---- the multipart route calls ----------------------------------------------------------

TEST(S3RecordsTest, PartPath) {
  S3UploadPartParam p;
  p.Uri = "/b/k?partNumber=1";
  struct Case {
    const char* endpoint;
    const char* api;
    const char* want;
  } cases[] = {
      {"https://s3.example:9000", "http://api", "https://s3.example:9000/b/k?partNumber=1"},
      {"http://s3", "https://api", "http://s3/b/k?partNumber=1"},
      {"HTTPS://S3", "http://api", "HTTPS://S3/b/k?partNumber=1"},
      // A storage host without a scheme is reached as the service is.
      {"s3.example", "https://api.example/api", "https://s3.example/b/k?partNumber=1"},
      {"s3.example", "http://127.0.0.1:8080/api", "http://s3.example/b/k?partNumber=1"},
      {"httpstore.example", "https://api", "https://httpstore.example/b/k?partNumber=1"},
  };
  for (const Case& c : cases) {
    p.Endpoint = c.endpoint;
    EXPECT_EQ(p.GetPath(c.api), c.want) << c.endpoint << " " << c.api;
  }
}

TEST(S3RecordsTest, VerifyEtag) {
  std::string d1 = Md5Hex("part one"), d2 = Md5Hex("part two");
  // Turns hex digits into the bytes they stand for, two digits a byte. The joined ETag is the MD5
  // of the parts' raw 16-byte digests, not of their hex text, followed by "-" and the part count.
  auto raw = [](const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
  };
  // The second ETag keeps its quotes on purpose: the check has to accept parts with and without
  // them.
  S3BlockInfoSlice blocks{{d1, 1}, {"\"" + d2 + "\"", 2}};
  std::string joined = Md5Hex(raw(d1) + raw(d2)) + "-2";
  struct Case {
    std::string final;
    bool ok;
  };
  // The "ABC" case works out its own expectation. It replaces the first three digits, so it
  // matches only if the real digest happens to begin with "abc", and then only because letter case
  // is ignored.
  for (const Case& c : {Case{"", true}, Case{"\"" + joined + "\"", true}, Case{joined, true},
                        Case{"ABC" + joined.substr(3), joined.substr(0, 3) == "abc"},
                        Case{std::string(32, '0') + "-2", false},  // the storage joined other bytes
                        Case{std::string(32, '0') + "-3", true},   // another part count: not ours to judge
                        Case{"opaque-etag", true}}) {
    SCOPED_TRACE(c.final);
    Error e = verifyEtag(c.final, blocks);
    EXPECT_EQ(!e, c.ok) << e.Message();
    if (e) {
      EXPECT_TRUE(Is(e, ErrS3EtagCheck));
    }
  }
  // Both parts are unusable, and the message names the second. The final ETag is well formed, so
  // the failure comes from the parts.
  Error bad = verifyEtag(joined, {{"zz-not-hex", 1}, {"nothex", 2}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message(), "when complete multipart upload, find bad etag: nothex");
}

class S3CallsTest : public UploadTest {
 protected:
  // Opens an upload and sends `parts`, returning the blocks.
  std::pair<S3MultipartUpload, S3BlockInfoSlice> SendParts(S3UploadAPI& s3, const std::vector<std::string>& parts) {
    // The hash need not match the parts sent, since the ETag check works from the part digests and
    // not from this value.
    auto up = s3.CreateMultipartUpload(Md5Hex("whatever"));
    EXPECT_TRUE(up) << up.error().Message();
    S3BlockInfoSlice blocks;
    for (size_t i = 0; i < parts.size(); ++i) {
      // Part numbers start at 1, so blocks[i] belongs to part i + 1 when every part succeeds.
      auto param = s3.CreateUploadPartParam(*up, static_cast<int64_t>(i + 1));
      EXPECT_TRUE(param) << param.error().Message();
      auto b = s3.UploadBlock(*param, std::make_shared<StringReader>(parts[i]), static_cast<int64_t>(parts[i].size()));
      EXPECT_TRUE(b) << b.error().Message();
      // A part that failed is left out, which shortens the result; a caller that indexes the
      // blocks should assert their count first.
      if (b) blocks.push_back(*b);
    }
    return {*up, blocks};
  }
};

TEST_F(S3CallsTest, PartsAndCompletion) {
  auto s3 = api_->NewS3UploadAPI(Background());
  auto [up, blocks] = SendParts(*s3, {"one", "two", "three"});
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], (S3BlockInfo{Md5Hex("one"), 1}));  // quotes removed
  EXPECT_EQ(HeaderOf(CallsTo("/s3/part")[0], "Content-Length"), "3");
  // Storage gets the part's own headers, none of the client's.
  for (const auto& part : CallsTo("/s3/part")) {
    for (const char* h : {"S-Cid", "S-Aid", "S-Date", "S-Ver", "Accept-Language", "Authorization"}) {
      EXPECT_EQ(HeaderOf(part, h), "<missing>") << h;
    }
  }

  S3CompleteMultipartUploadInput in;
  in.Bucket = up.Bucket;
  in.ObjectKey = up.ObjectKey;
  in.UploadId = up.UploadId;
  // Handed over as parts 3, 1, 2, so that only a call that sorts them can pass the checks on the
  // list, the request and the joined object.
  in.Blocks = {blocks[2], blocks[0], blocks[1]};
  in.VerifyETag = true;
  auto done = s3->CompleteMultipartUpload(in);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(in.Blocks, blocks);  // sorted in place
  auto call = CallsTo("/oss/complete-multipart-upload").at(0);
  // The list travels as JSON text inside an escaped form field, and it must already be in sorted
  // order there.
  EXPECT_NE(call.Body.find("Parts=" + QueryEscape(EncodeJson(Json(blocks)))), std::string::npos) << call.Body;
  EXPECT_EQ(*uploads_->Object(up.ObjectKey), "onetwothree");
}

// A reply that names no file, or no joined object, is no success: {} or a
// success code without content, and a record whose file id is 0.
TEST_F(S3CallsTest, EmptyRepliesAreNoSuccess) {
  const struct {
    const char* name;
    fakecloud::Reply reply;
  } cases[] = {
      {"{}", fakecloud::Reply::Raw(200, "{}", "application/json")},
      {"code without content", fakecloud::Reply::Ok()},
      {"record of file 0", fakecloud::Reply::Ok(Json{{"Metadata", Json{{"Id", 0}, {"FileName", "x"}}}})},
  };
  auto s3 = api_->NewS3UploadAPI(Background());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler keeps its own copy of the reply, so it does not depend on the loop variable.
    auto answer = [r = c.reply](const fakecloud::Call&) { return r; };
    for (const char* path : {"/upload/flash", "/upload/file", "/oss/complete-multipart-upload", "/oss/create-file"}) {
      cloud_->Route("POST", path, answer);
    }
    FileFlashInput flash;
    flash.Hash = Md5Hex("x");
    flash.FileName = "x";
    flash.ParentId = folder_;
    EXPECT_FALSE(api_->FileFlash(Background(), flash));

    UploadInput form;
    form.Body = std::make_shared<StringReader>("x");
    form.Hash = Md5Hex("x");
    form.FileName = "x";
    form.ParentPathID = folder_;
    form.FileSize = 1;
    EXPECT_FALSE(api_->Upload(Background(), form));

    // The part ETag is a well-formed digest, so the check made before sending passes and the
    // failure can only come from the empty reply.
    S3CompleteMultipartUploadInput in{"b", "k", "u", {{Md5Hex("x"), 1}}, true, nullptr};
    EXPECT_FALSE(s3->CompleteMultipartUpload(in));
    EXPECT_FALSE(s3->CreateFile(S3CreateFileInput{}));
  }
}

TEST_F(S3CallsTest, PartEtagForms) {
  auto s3 = api_->NewS3UploadAPI(Background());
  uploads_->SetPartEtag(fakecloud::PartEtag::None);
  auto up = s3->CreateMultipartUpload("h");
  auto param = s3->CreateUploadPartParam(*up, 1);
  // Without an ETag the part could not be listed at completion, so the upload of the part itself
  // counts as failed.
  auto none = s3->UploadBlock(*param, std::make_shared<StringReader>("x"), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no etag found after uploading a block");

  // A part ETag that is no digest fails the completion before it is sent:
  // the storage never joins parts that cannot be checked.
  uploads_->SetPartEtag(fakecloud::PartEtag::BadText);
  // The same part parameters are used a second time; only the ETag the fake answers with has
  // changed.
  auto b = s3->UploadBlock(*param, std::make_shared<StringReader>("x"), 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ETag, "not_a_digest");
  S3CompleteMultipartUploadInput in{up->Bucket, up->ObjectKey, up->UploadId, {*b}, true, nullptr};
  auto done = s3->CompleteMultipartUpload(in);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "when complete multipart upload, find bad etag: not_a_digest");
  EXPECT_TRUE(CallsTo("/oss/complete-multipart-upload").empty());
}

TEST_F(S3CallsTest, FinalEtagMismatchFails) {
  auto s3 = api_->NewS3UploadAPI(Background());
  auto [up, blocks] = SendParts(*s3, {"one", "two"});
  // The suffix has to be "-2", the number of parts sent. With another count the check does not
  // judge the digest and would let this ETag through.
  uploads_->SetFinalEtag("\"" + std::string(32, 'e') + "-2\"");
  S3CompleteMultipartUploadInput in{up.Bucket, up.ObjectKey, up.UploadId, blocks, true, nullptr};
  auto done = s3->CompleteMultipartUpload(in);
  ASSERT_FALSE(done);
  EXPECT_TRUE(Is(done.error(), ErrS3EtagCheck));

  // With the check off, or with the caller's own check, the reply stands.
  auto [up2, blocks2] = SendParts(*s3, {"three"});
  S3CompleteMultipartUploadInput off{up2.Bucket, up2.ObjectKey, up2.UploadId, blocks2, false, nullptr};
  EXPECT_TRUE(s3->CompleteMultipartUpload(off));
}

TEST_F(S3CallsTest, FlushOrCreateAndCreateFileV2) {
  auto lib = api_->NewS3LibraryUploadAPI(Background());
  FlushOrCreateMultipartUploadInput fin{"lib.bin", folder_, 1, Md5Hex("library data"), 0};
  auto miss = lib->FlushOrCreateMultipartUpload(fin);
  ASSERT_TRUE(miss) << miss.error().Message();
  // Content the service does not know is a normal outcome here, not an error: IsMetadata is false
  // and the upload fields are filled in.
  EXPECT_FALSE(miss->IsMetadata);
  ASSERT_FALSE(miss->UploadId.empty());
  auto fcall = CallsTo("/library/upload-file/flush-create-multipart-upload").at(0);
  EXPECT_EQ(fcall.Body, "{\"FileName\":\"lib.bin\",\"ParentId\":" + std::to_string(folder_) +
                            ",\"Overwrite\":1,\"Hash\":\"" + fin.Hash + "\"}");

  // The reply derives from S3MultipartUpload, so it can be passed on directly as the upload to
  // sign parts for.
  auto param = lib->CreateUploadPartParam(*miss, 1);
  ASSERT_TRUE(param);
  auto b = lib->UploadBlock(*param, std::make_shared<StringReader>("library data"), 12);
  ASSERT_TRUE(b);
  S3CreateFileInputV2 in;
  in.FileName = "lib.bin";
  in.ParentId = folder_;
  in.Overwrite = 1;
  in.Hash = fin.Hash;
  in.FileSize = 12;
  in.Bucket = miss->Bucket;
  in.ObjectKey = miss->ObjectKey;
  in.UploadId = miss->UploadId;
  in.Parts = {*b};
  auto rec = lib->CreateFile(in);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Metadata.FileName, "lib.bin");
  // The record of this route does not repeat the parent and hash that were sent, so a caller has
  // to keep its own values.
  EXPECT_EQ(rec->Metadata.ParentFileId, -1);
  EXPECT_TRUE(rec->Metadata.Hash.empty());
  auto body = ParseJson(CallsTo("/library/upload-file/create-file-v2").at(0).Body);
  ASSERT_TRUE(body);
  // The caller sets no such field; the library call adds it by itself.
  EXPECT_EQ((*body)["SelectMetadata"], 1);
  EXPECT_FALSE(body->contains("SetLastModifyTime"));
  // Parts is JSON text held in a string, not a nested array, so the list is encoded twice.
  EXPECT_TRUE((*body)["Parts"].is_string());

  // The content is known now: the same call creates the file at once.
  fin.FileName = "again.bin";
  auto hit = lib->FlushOrCreateMultipartUpload(fin);
  ASSERT_TRUE(hit) << hit.error().Message();
  EXPECT_TRUE(hit->IsMetadata);
  EXPECT_EQ(hit->Metadata.FileName, "again.bin");

  // "again.bin" exists from the step above, so the same request without overwriting must fail as a
  // name that is taken.
  fin.Overwrite = 0;
  auto exists = lib->FlushOrCreateMultipartUpload(fin);
  ASSERT_FALSE(exists);
  EXPECT_TRUE(IsExistError(exists.error()));
}

// ---- delegated multipart upload ---------------------------------------------------------

TEST_F(UploadTest, DelegateMultipartUpload) {
  auto api = api_->NewDelegateMultipartUploadAPI(Background());
  DelegateMultipartUploadInput in;
  in.SourceObjectKey = "objects/src";
  in.PartSize = 5 * 1024 * 1024;
  in.NewHash = "nh";
  in.FileSize = 123;
  in.Parts = {{"e1", 1}};
  in.DelegateParts = {2, 3};
  // The extension's answer is set here; the work behind it is the fake's
  // own test.
  uploads_->SetDelegateReply(200,
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DelegateUploadResult>"
                             "<Location>http://storage/b/k</Location><Bucket>b</Bucket><Key>k</Key>"
                             "<ETag>&quot;0123456789abcdef0123456789abcdef-2&quot;</ETag><Size>123456789012</Size>"
                             "</DelegateUploadResult>");
  auto res = api->DelegateMultipartUpload(in);
  ASSERT_TRUE(res) << res.error().Message();
  // The size is beyond 32 bits, so a narrower parse would show up here.
  EXPECT_EQ(res->Size, 123456789012);
  // The XML entities are decoded but the quotes stay part of the value, unlike a part's ETag from
  // UploadBlock, which loses them.
  EXPECT_EQ(res->ETag, "\"0123456789abcdef0123456789abcdef-2\"");
  EXPECT_EQ(res->Key, "k");
  // Sent to the service's own host under the storage extension, with the
  // same JSON body as the signing step.
  auto run = CallsTo(fakecloud::Uploads::kDelegatePath);
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].Body, CallsTo("/oss/s3-extension-delegate-multipart-upload").at(0).Body);
  for (const char* h : {"S-Cid", "S-Aid", "S-Date", "S-Ver", "Accept-Language", "Authorization"}) {
    EXPECT_EQ(HeaderOf(run[0], h), "<missing>") << h;
  }

  // A 200 that is no result document has done nothing to rely on.
  for (const char* body : {" ", "<html><body>ok</body></html>", "<DelegateUploadResult/>"}) {
    // Three ways to be no result: blank text, a document with another root, and the right root
    // with nothing in it.
    uploads_->SetDelegateReply(200, body);
    EXPECT_FALSE(api->DelegateMultipartUpload(in)) << body;
  }

  uploads_->SetDelegateReply(403, "<Error><Code>AccessDenied</Code><Message>a &lt;b&gt; &amp; \"c\"</Message>"
                                  "<RequestId>r1</RequestId></Error>");
  auto denied = api->DelegateMultipartUpload(in);
  ASSERT_FALSE(denied);
  // The message is the error document written out again: the root is renamed, fields the reply
  // lacked appear as empty elements, and a plain quote becomes &#34;.
  EXPECT_EQ(denied.error().Message(),
            "<DelegateUploadError><Code>AccessDenied</Code><Message>a &lt;b&gt; &amp; &#34;c&#34;</Message>"
            "<BucketName></BucketName><Resource></Resource><RequestId>r1</RequestId><HostId></HostId>"
            "</DelegateUploadError>");
  // This failure is no SDK error, so code that looks for a service error through AsSdkError gets
  // null and has to handle that.
  EXPECT_EQ(AsSdkError(denied.error()), nullptr);
}

}  // namespace
}  // namespace orvane::sdk::v3
