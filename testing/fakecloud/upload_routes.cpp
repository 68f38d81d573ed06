/*
 * Answers the upload calls of the fake service: instant upload by hash, form upload, multipart
 * upload and a delegated variant that cuts parts out of a stored object. A multipart upload is
 * opened by openUpload, gets its part addresses from partParam and its bodies through part, and
 * join makes one object of them; createFile or createFileV2 then checks size and hash in keep and
 * has the service enter the file. The open uploads, the test settings and the counters are shared
 * between the handlers and guarded by mu_. File bodies travel as paths, moved or linked where
 * possible rather than read into memory.
 */
#include "testing/fakecloud/upload_routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <random>
#include <tuple>

#include "testing/fakecloud/util.h"

namespace orvane::fakecloud {

namespace {

// Takes the string only as a whole: "12" gives 12, while "12x", " 12", "+12" and "" give nothing.
// Negative numbers pass, so a caller with a lower bound checks it itself.
std::optional<int64_t> num(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Reply bad(const std::string& why) { return Reply::Failure(kCodeBadRequest, why, why, 400); }

// The first pair of that name wins. A missing name gives the same empty string as an empty value,
// so callers cannot tell the two apart.
std::string field(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs) {
    if (k == name) return v;
  }
  return {};
}

// Lets join compare an ETag with a stored MD5 whether the client kept the quotes of the header or
// not.
std::string unquote(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
  return s;
}

// For a reply that carries a code of its own together with content, as flushOrCreate needs when
// the parts are still to be sent.
std::string envelope(int32_t code, const std::string& message, const Json& content) {
  return EncodeJson(Json{{"Code", code}, {"Message", message}, {"DisplayMsg", ""}, {"Content", content}});
}

}  // namespace

Uploads::Uploads(FakeCloud& cloud, Service& service)
    : cloud_(cloud), service_(service), assembler_(cloud.StoreDir() + "/parts") {
  {
    // Ids of one run are never those of another, as with the service.
    std::random_device rd;
    // Eight hex digits and the closing zero: 0x1f becomes "0000001f".
    char tag[9];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(rd()));
    runTag_ = tag;
  }
  // Parts of uploads a previous run left open are of no use any more.
  std::error_code ec;
  std::filesystem::remove_all(cloud_.StoreDir() + "/parts", ec);
  // Sets ec anew, so the Assert below judges the making of the directory and not the removal
  // before it.
  std::filesystem::create_directories(cloud_.StoreDir() + "/parts", ec);
  Assert(!ec, "fakecloud: cannot make " + cloud_.StoreDir() + "/parts");
  // The handlers keep a bare `this`, so the object has to live as long as the cloud may call these
  // routes.
  auto bind = [this](Reply (Uploads::*f)(const Call&)) { return [this, f](const Call& c) { return (this->*f)(c); }; };
  cloud_.Route("POST", "/upload/flash", bind(&Uploads::flash));
  cloud_.Route("POST", "/upload/file", bind(&Uploads::form), Auth::Signed, BodyMode::Spool);
  // Both prefixes lead to the same handlers and the same upload map, so an upload opened under one
  // can go on under the other.
  for (const std::string prefix : {"/oss", "/library/upload-file"}) {
    cloud_.Route("POST", prefix + "/create-multipart-upload", bind(&Uploads::createUpload));
    cloud_.Route("POST", prefix + "/upload-part-param", bind(&Uploads::partParam));
    cloud_.Route("POST", prefix + "/flush-create-multipart-upload", bind(&Uploads::flushOrCreate));
    cloud_.Route("POST", prefix + "/create-file-v2", bind(&Uploads::createFileV2));
  }
  cloud_.Route("POST", "/oss/complete-multipart-upload", bind(&Uploads::complete));
  cloud_.Route("POST", "/oss/create-file", bind(&Uploads::createFile));
  // Needs no signature of the service, because a part brings the token that partParam gave out,
  // and part checks it.
  cloud_.Route("PUT", kPartPath, bind(&Uploads::part), Auth::None, BodyMode::Spool);
  cloud_.TapBodies("PUT", kPartPath, [this](const Call& c) { return tapPart(c); });
  cloud_.Route("POST", "/oss/s3-extension-delegate-multipart-upload", bind(&Uploads::delegateSign));
  cloud_.HostRoute("POST", kDelegatePath, bind(&Uploads::delegateRun));
}

void Uploads::SetFlashFailure(int32_t code) {
  std::lock_guard lk(mu_);
  // 0 lets flash work normally; any other value is the code it refuses with.
  flashFailure_ = code;
}
void Uploads::SetPartEtag(PartEtag mode) {
  std::lock_guard lk(mu_);
  partEtag_ = mode;
}
void Uploads::SetFinalEtag(std::optional<std::string> etag) {
  std::lock_guard lk(mu_);
  // nullopt goes back to the ETag that join works out.
  finalEtag_ = std::move(etag);
}
void Uploads::SetDelegateReply(int status, std::string xml) {
  std::lock_guard lk(mu_);
  // The status counts only together with a non-empty xml; with an empty one delegateRun does the
  // work itself.
  delegateStatus_ = status;
  delegateXml_ = std::move(xml);
}

void Uploads::SetPartEndpoint(std::string endpoint) {
  std::lock_guard lk(mu_);
  // An empty endpoint stands for the cloud's own address. With an S3 back end partParam does not
  // use it.
  partEndpoint_ = std::move(endpoint);
}

Error Uploads::UseS3Backend(S3Backend backend) {
  auto client = std::make_unique<S3Client>(std::move(backend));
  // Done before taking the lock, so requests do not wait for the bucket; on failure the storage
  // used so far stays. Switch before uploads are opened, since an earlier upload has no S3UploadId
  // for partParam and join to use.
  if (Error e = client->CreateBucket()) return e;
  std::lock_guard lk(mu_);
  s3_ = std::move(client);
  return {};
}

std::vector<std::pair<int64_t, std::string>> Uploads::PartBodies(const std::string& uploadId) const {
  std::vector<std::pair<int64_t, std::string>> files;
  {
    std::lock_guard lk(mu_);
    // The log is filled only when Record is set, in order of arrival, so a part sent twice shows
    // up twice. Only paths are collected under the lock; the files are read after it is released.
    for (const auto& [id, n, path] : partLog_) {
      if (id == uploadId) files.emplace_back(n, path);
    }
  }
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& [n, path] : files) out.emplace_back(n, readFile(path).value_or(""));
  return out;
}

void Uploads::ForgetOpenUploads() {
  std::lock_guard lk(mu_);
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    // Completed uploads stay, so later calls for them still get the answers meant for a finished
    // upload.
    if (it->second.Completed) {
      ++it;
      continue;
    }
    // With Record set the files are left in place, because PartBodies reads them by path later.
    if (!cloud_.config().Record) {
      for (const auto& [n, f] : it->second.Parts) ::unlink(f.Path.c_str());
    }
    assembler_.Forget(it->first);
    it = uploads_.erase(it);
  }
}

std::vector<std::string> Uploads::UploadIds() const {
  std::lock_guard lk(mu_);
  // In order of opening, and including uploads that were completed or forgotten since.
  return uploadOrder_;
}

Result<std::string> Uploads::Object(const std::string& key) const {
  {
    std::lock_guard lk(mu_);
    // The lock is held through the fetch, since UseS3Backend may replace the client at any time.
    if (s3_) return s3_->GetObject(key);
  }
  auto data = service_.Object(key);
  if (!data) return Fail("no object " + key);
  return *data;
}

std::vector<Json> Uploads::DelegateBodies() const {
  std::lock_guard lk(mu_);
  return delegateBodies_;
}

// ---- instant and form upload ----------------------------------------------------

Reply Uploads::flash(const Call& c) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object()) return bad("body");
  std::string hash = body->value("Hash", "");
  // A missing FileSize becomes -1, which no stored content has as its size, so the call is refused
  // below.
  int64_t size = body->value("FileSize", int64_t{-1});
  {
    std::lock_guard lk(mu_);
    if (flashFailure_ != 0) return Reply::Failure(flashFailure_, "flash refused", "空间不足");
  }
  if (std::string why = service_.CheckHash(hash); !why.empty()) return bad(why);
  std::string content = service_.ContentPath(hash);
  // Tells the client that the content has to be sent; flushOrCreate uses the same code when it
  // opens an upload.
  if (content.empty()) return Reply::Failure(kCodeFlushMiss, "content unknown", "");
  if (fileSize(content) != size) return bad("FileSize does not match the content");
  return service_.PutFile(c, body->value("ParentId", int64_t{0}), body->value("FileName", ""), hash,
                          body->value("Overwrite", 0) == 1, body->value("SetLastModifyTime", int64_t{0}));
}

// Checks data against the hash and size the client claims and adds it to the known contents. The
// result is the refusal to send, or nullopt when all is well. `known` is a hash worked out
// earlier; if it is empty the file is read to get one.
std::optional<Reply> Uploads::keep(const std::string& hash, int64_t size, const std::string& path,
                                   const std::string& known) {
  if (std::string why = service_.CheckHash(hash); !why.empty()) return bad(why);
  if (fileSize(path) != size) return bad("FileSize does not match the data");
  if ((known.empty() ? service_.HashOfFile(path) : known) != hash) return bad("Hash does not match the data");
  if (!service_.AddContentFile(hash, path)) return Reply::Failure(500000, "cannot store the content", "", 500);
  return std::nullopt;
}

// Moves a spooled body into the parts directory under a number of its own; after success the
// spooled path no longer exists. The lock covers the number alone, because taking the MD5 of a
// large body would hold up the other requests.
Result<Uploads::PartFile> Uploads::storePart(const std::string& spooled, const std::string& md5) {
  int64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    seq = nextPart_++;
  }
  PartFile f{cloud_.StoreDir() + "/parts/" + std::to_string(seq), ""};
  f.Md5 = md5.empty() ? fileDigestHex(spooled, "md5").value_or("") : md5;
  // rename works only within one file system, so the spool and the parts directory have to share
  // one.
  if (f.Md5.empty() || std::rename(spooled.c_str(), f.Path.c_str()) != 0) return Fail("cannot keep the part");
  return f;
}

Reply Uploads::form(const Call& c) {
  if (!c.Header("Content-Type").starts_with("multipart/form-data; boundary=")) return bad("Content-Type");
  // The server hands header values over percent-decoded already.
  std::optional<std::string> name = c.Header("S-FileName");
  auto size = num(c.Header("S-FileSize"));
  auto parent = num(c.Header("S-Pid"));
  std::string hash = c.Header("S-Hash");
  if (!name || !size || !parent) return bad("S-FileName, S-FileSize and S-Pid");
  if (c.Files.size() != 1) return bad("the form must hold exactly one part");
  const FormFile& f = c.Files.front();
  if (f.Name != "filename" || f.Filename != "filename" || f.ContentType != "application/octet-stream") {
    return bad("form part header");
  }
  // The hash comes from the spooled file together with the MD5 the server handed over with it, so
  // keep need not work it out when this gives one.
  if (auto refused = keep(hash, *size, f.Path, service_.HashOfSpooled(f.Path, f.Md5))) return *refused;
  return service_.PutFile(c, *parent, *name, hash, c.Header("S-Overwrite") == "1", 0);
}

// ---- multipart route --------------------------------------------------------------

Result<Json> Uploads::openUpload(const std::string& hash) {
  std::lock_guard lk(mu_);
  int64_t n = nextUpload_++;
  Upload up;
  up.Key = "objects/" + hash + "-" + runTag_ + "-" + std::to_string(n);
  up.Hash = hash;
  std::string id = "upload-" + runTag_ + "-" + std::to_string(n);
  std::string host = "127.0.0.1:" + std::to_string(cloud_.Port());
  std::string bucket = "fake-bucket";
  if (s3_) {
    // The client sees only our id; the one of the back end is kept in S3UploadId for signing and
    // completing. If this call fails nothing is registered, and the number is just skipped.
    auto s3id = s3_->CreateMultipartUpload(up.Key);
    if (!s3id) return Fail(s3id.error());
    up.S3UploadId = *s3id;
    host = s3_->backend().Host + ":" + std::to_string(s3_->backend().Port);
    bucket = s3_->backend().Bucket;
  }
  uploads_[id] = up;
  uploadOrder_.push_back(id);
  return Json{{"UploadId", id}, {"ObjectKey", up.Key}, {"Host", host}, {"Bucket", bucket}, {"Endpoint", host}};
}

Reply Uploads::createUpload(const Call& c) {
  auto pairs = parseQuery(c.Body);
  if (!pairs || field(*pairs, "Hash").empty()) return bad("Hash");
  auto rec = openUpload(field(*pairs, "Hash"));
  if (!rec) return Reply::Failure(500000, rec.error().Message(), "", 500);
  return Reply::Ok(*rec);
}

Reply Uploads::partParam(const Call& c) {
  auto pairs = parseQuery(c.Body);
  if (!pairs) return bad("form");
  std::string id = field(*pairs, "UploadId");
  auto n = num(field(*pairs, "UploadNum"));
  if (!n || *n < 1) return bad("UploadNum");
  std::lock_guard lk(mu_);
  auto it = uploads_.find(id);
  // The service looks an upload up by its object key: one it no longer
  // knows (it forgets them in a restart) is a bad request.
  if (it == uploads_.end() || field(*pairs, "ObjectKey") != it->second.Key) return bad("ObjectKey");
  if (it->second.Completed) return Reply::Failure(404010, "NoSuchUpload", "");
  Json rec = Json::object();
  rec["PartNumber"] = *n;
  // With an S3 back end the client gets a presigned address and sends the part straight there, so
  // part and the assembler never see it.
  if (s3_) {
    rec["Headers"] = Json::array();
    rec["Method"] = "PUT";
    rec["Uri"] = s3_->Presign("PUT", it->second.Key,
                              {{"partNumber", std::to_string(*n)}, {"uploadId", it->second.S3UploadId}});
    rec["Endpoint"] = s3_->Endpoint();
  } else {
    // The token is the MD5 of id and number, such as "upload-0000001f-3/2". part and tapPart work
    // it out again from the query, so nothing has to be stored, and a token fits one part of one
    // upload only.
    rec["Headers"] = Json::array({Json{{"K", "X-Part-Token"}, {"V", md5Hex(id + "/" + std::to_string(*n))}}});
    rec["Method"] = "PUT";
    rec["Uri"] = cloud_.config().BasePath + kPartPath + "?uploadId=" + id + "&partNumber=" + std::to_string(*n);
    // No scheme: the client puts "http://" in front.
    rec["Endpoint"] = partEndpoint_.empty() ? "127.0.0.1:" + std::to_string(cloud_.Port()) : partEndpoint_;
  }
  return Reply::Ok(rec);
}

Reply Uploads::part(const Call& c) {
  std::string id = c.Param("uploadId");
  auto n = num(c.Param("partNumber"));
  if (!n) return Reply::Raw(400, "partNumber");
  if (c.Header("X-Part-Token") != md5Hex(id + "/" + std::to_string(*n))) return Reply::Raw(403, "bad part token");
  {
    // Looked up a first time so that a body for an unknown or finished upload is turned away
    // before it is hashed and moved.
    std::lock_guard lk(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || it->second.Completed) return Reply::Raw(404, "NoSuchUpload");
  }
  auto stored = storePart(c.BodyPath, c.BodyMd5);
  if (!stored) return Reply::Raw(500, stored.error().Message());
  std::lock_guard lk(mu_);
  // Looked up again, because storePart ran without the lock and the upload may have been completed
  // or forgotten meanwhile; the earlier iterator must not be used.
  auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second.Completed) return Reply::Raw(404, "NoSuchUpload");
  // A part sent again replaces the earlier body; with the record kept for
  // tests, the earlier file stays for PartBodies.
  if (auto old = it->second.Parts.find(*n); old != it->second.Parts.end() && !cloud_.config().Record) {
    ::unlink(old->second.Path.c_str());
  }
  it->second.Parts[*n] = *stored;
  // Tells the assembler about the part, with the tap that read the body while it came in, if
  // tapPart made one.
  assembler_.Add(id, *n, stored->Path, service_.HashMethod(), c.Tap);
  if (cloud_.config().Record) partLog_.emplace_back(id, *n, stored->Path);
  const std::string md5 = stored->Md5;
  Reply r = Reply::Raw(200, "");
  // Quoted and bare MD5 are equal to join, which strips quotes. A client that hands BadText back
  // gets InvalidPart there, as the tag differs from the stored MD5.
  switch (partEtag_) {
    case PartEtag::QuotedMd5: r.Headers.emplace_back("ETag", "\"" + md5 + "\""); break;
    case PartEtag::BareMd5: r.Headers.emplace_back("ETag", md5); break;
    case PartEtag::None: break;
    case PartEtag::BadText: r.Headers.emplace_back("ETag", "\"not_a_digest\""); break;
  }
  return r;
}

std::shared_ptr<BodyTap> Uploads::tapPart(const Call& c) {
  // A small body is joined from its file at once: a second thread would
  // cost more than the bytes.
  constexpr int64_t kTapFrom = 1 << 20;
  auto length = num(c.Header("Content-Length"));
  std::string id = c.Param("uploadId");
  auto n = num(c.Param("partNumber"));
  // A null tap means that the body is only spooled. The limit is 1048576 bytes: a body of just
  // that length is tapped, one byte less is not. The token is checked here too, so a body that
  // part will refuse starts no work.
  if (!length || *length < kTapFrom || !n || c.Header("X-Part-Token") != md5Hex(id + "/" + std::to_string(*n))) {
    return nullptr;
  }
  {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(id);
    if (s3_ || it == uploads_.end() || it->second.Completed) return nullptr;
  }
  return assembler_.Tap(id, *n, service_.HashMethod(), c.BodyPath);
}

// Makes one object of the listed parts, stores it with the service and returns its path. *etag is
// set on success; *hash may stay empty, which tells the caller that the file has yet to be hashed.
// The upload is finished by this and cannot be joined a second time.
Result<std::string> Uploads::join(const std::string& uploadId, const Json& parts, std::string* etag,
                                  std::string* hash) {
  if (!parts.is_array() || parts.empty()) return Fail("Parts must be a non-empty list");
  std::vector<std::pair<int64_t, std::string>> list;
  for (const Json& p : parts) {
    if (!p.is_object()) return Fail("a part must be an object");
    int64_t n = p.value("PartNumber", int64_t{0});
    // Strictly ascending, so a repeated number fails as well: 1, 3 passes, while 1, 2, 2 does not.
    if (!list.empty() && n <= list.back().first) return Fail("parts must be in ascending order");
    list.emplace_back(n, unquote(p.value("ETag", "")));
  }
  // Held to the end, so that no part is replaced and no second completion starts while the files
  // are being joined.
  std::lock_guard lk(mu_);
  auto it = uploads_.find(uploadId);
  if (it == uploads_.end() || it->second.Completed) return Fail("NoSuchUpload");
  Upload& up = it->second;
  std::string joined;  // the object's file until it is stored
  std::string method;  // of *hash
  // For failures from here on: removes the object's file if one was begun, so that nothing half
  // made stays behind.
  auto drop = [&](const std::string& why) {
    if (!joined.empty()) ::unlink(joined.c_str());
    return Fail(why);
  };
  auto newJoined = [&] {
    joined = newTempFile(cloud_.StoreDir() + "/spool");
    return !joined.empty();
  };
  if (s3_) {
    auto e = s3_->CompleteMultipartUpload(up.Key, up.S3UploadId, list);
    if (!e) return drop(e.error().Message());
    *etag = *e;
    // The finished object is fetched back, since the service needs a local file to store; its hash
    // is left empty.
    auto obj = s3_->GetObject(up.Key);
    if (!obj) return drop(obj.error().Message());
    if (!newJoined()) return drop("cannot make the object file");
    if (!writeFile(joined, *obj)) return drop("cannot write the object");
  } else {
    std::string digests;
    for (const auto& [n, tag] : list) {
      auto p = up.Parts.find(n);
      // The tag has to be the MD5 of the body last received under that number, so an ETag from
      // before a resend with other bytes is refused.
      if (p == up.Parts.end() || p->second.Md5 != tag) return drop("InvalidPart " + std::to_string(n));
      // Turns each pair of hex digits into one byte, "d41d" into 0xd4 0x1d. The final ETag follows
      // the S3 form: the MD5 over these raw digests, then a dash and the number of parts, so three
      // parts end in "-3".
      for (size_t i = 0; i < tag.size(); i += 2) digests += static_cast<char>(std::stoi(tag.substr(i, 2), nullptr, 16));
    }
    method = service_.HashMethod();
    std::vector<std::pair<int64_t, std::string>> files;
    for (const auto& [n, tag] : list) files.emplace_back(n, up.Parts.at(n).Path);
    if (list.size() == 1) {
      // One part is the object as it is, not copied, and its MD5 is the
      // object's. Its file becomes the object when nothing else needs it;
      // else (a part kept for tests, or other parts sent but left out) the
      // object is a link under a name of its own.
      assembler_.Forget(uploadId);
      // A copy, not a reference: clearing Parts below would destroy the entry while its path and
      // MD5 are still needed.
      const PartFile only = up.Parts.at(list.front().first);
      if (!cloud_.config().Record && up.Parts.size() == 1) {
        joined = only.Path;
        // Takes the file out of the clean-up further down, which would otherwise delete the object
        // itself.
        up.Parts.clear();
      } else {
        joined = only.Path + ".object";
        if (!linkOrCopy(only.Path, joined)) return drop("cannot keep the part");
      }
      // Under another hash method the MD5 is of no help, and *hash stays empty for the caller to
      // fill.
      if (method == "md5") *hash = only.Md5;
    } else if (auto assembled = assembler_.Take(uploadId, files, method)) {
      // Joined and hashed while the parts came in.
      joined = assembled->Path;
      *hash = assembled->Hash;
    } else {
      // The parts are copied one after the other into the object's file,
      // its hash taken on the way.
      StreamDigest digest(method);
      if (!newJoined()) return drop("cannot make the object file");
      int fd = ::open(joined.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) return drop("cannot open the object file");
      for (const auto& [n, tag] : list) {
        // From the start of the part to its end, and through the digest in the same pass, so the
        // object is not read a second time for its hash.
        if (!appendRange(fd, up.Parts.at(n).Path, 0, -1, &digest)) {
          ::close(fd);
          return drop("cannot copy part " + std::to_string(n));
        }
      }
      ::close(fd);
      *hash = digest.Hex();
    }
    *etag = "\"" + md5Hex(digests) + "-" + std::to_string(list.size()) + "\"";
  }
  // Set before the object is stored, because the parts are given up next: should storing fail, the
  // client has to open a new upload.
  up.Completed = true;
  if (!cloud_.config().Record) {
    std::vector<std::string> spent;
    // Every part received goes, also those the client sent but left out of its list.
    for (const auto& [n, f] : up.Parts) spent.push_back(f.Path);
    if (spent.empty()) {
      // The one part's file became the object.
    } else if (spent.size() == 1 && list.size() == 1) {
      // The object is a link of the one part's file (a copy only where a
      // link cannot be made): removing the part's name is quick, so it is
      // done here rather than handed to a worker.
      ::unlink(spent.front().c_str());
    } else {
      assembler_.Remove(std::move(spent));
    }
    up.Parts.clear();
  }
  if (!service_.PutObjectFile(up.Key, up.Hash, joined, *hash, method)) return drop("cannot store the object");
  // A test's ETag replaces only what is reported; the object is joined and stored as usual.
  if (finalEtag_) *etag = *finalEtag_;
  return service_.ObjectPath(up.Key);
}

Reply Uploads::complete(const Call& c) {
  auto pairs = parseQuery(c.Body);
  if (!pairs) return bad("form");
  // The part list is JSON text inside a form field, so it is decoded twice.
  auto parts = ParseJson(field(*pairs, "Parts"));
  if (!parts) return bad("Parts is not JSON");
  std::string etag, hash;
  std::string id = field(*pairs, "UploadId");
  {
    // The block ends before join, which takes mu_ itself. join looks the upload up again, so one
    // forgotten in between is answered with NoSuchUpload.
    std::lock_guard lk(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || it->second.Key != field(*pairs, "ObjectKey")) return bad("UploadId and ObjectKey");
  }
  auto data = join(id, *parts, &etag, &hash);
  if (!data) return Reply::Failure(400001, data.error().Message(), "", 400);
  return Reply::Ok(Json{{"ObjectKey", field(*pairs, "ObjectKey")}, {"Bucket", field(*pairs, "Bucket")}, {"ETag", etag}});
}

// The second step after complete: finds the joined object by its key and enters it as a file. It
// needs no upload id, only the key.
Reply Uploads::createFile(const Call& c) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object()) return bad("body");
  std::string hash = body->value("Hash", "");
  std::string object = service_.ObjectPath(body->value("ObjectKey", ""));
  if (object.empty()) return Reply::Failure(403510, "object not found in storage", "");
  // The hash recorded with the object, if there is one, spares keep from reading the whole file
  // again.
  const std::string known = service_.ObjectHash(body->value("ObjectKey", ""));
  if (auto refused = keep(hash, body->value("FileSize", int64_t{-1}), object, known)) return *refused;
  return service_.PutFile(c, body->value("ParentId", int64_t{0}), body->value("FileName", ""), hash,
                          body->value("Overwrite", 0) == 1, body->value("SetLastModifyTime", int64_t{0}));
}

// Does the work of complete and createFile in one call. Unlike complete it takes a JSON body, in
// which Parts is once more JSON written as a string.
Reply Uploads::createFileV2(const Call& c) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object()) return bad("body");
  if (body->value("SelectMetadata", 0) != 1) return bad("SelectMetadata");
  auto parts = ParseJson(body->value("Parts", ""));
  if (!parts) return bad("Parts must be JSON text");
  std::string etag, joinedHash;
  // The upload is used up here: if keep then refuses the size or the hash, the client cannot try
  // again with the same parts.
  auto data = join(body->value("UploadId", ""), *parts, &etag, &joinedHash);
  if (!data) return Reply::Failure(400001, data.error().Message(), "", 400);
  std::string hash = body->value("Hash", "");
  if (auto refused = keep(hash, body->value("FileSize", int64_t{-1}), *data, joinedHash)) return *refused;
  Reply r = service_.PutFile(c, body->value("ParentId", int64_t{0}), body->value("FileName", ""), hash,
                             body->value("Overwrite", 0) == 1, body->value("SetLastModifyTime", int64_t{0}));
  auto env = ParseJson(r.Body);
  // Only a success is rewritten; a refusal from PutFile goes out as it is.
  if (!env || (*env)["Code"] != 200000) return r;
  const Json& m = (*env)["Content"]["Metadata"];
  Json shortForm = Json::object();
  // The short form calls the id FileId, where the full metadata has Id; the fields in the loop
  // keep their names.
  shortForm["FileId"] = m["Id"];
  for (const char* k : {"UserId", "FileName", "VersionId", "FileSize", "FileType", "CreateTime", "LastModifyTime",
                        "Hash", "UploadTime", "RowUpdatedAt"}) {
    shortForm[k] = m[k];
  }
  return Reply::Ok(Json{{"Metadata", shortForm}, {"PathStack", (*env)["Content"]["PathStack"]}});
}

Reply Uploads::flushOrCreate(const Call& c) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object()) return bad("body");
  std::string hash = body->value("Hash", "");
  if (std::string why = service_.CheckHash(hash); !why.empty()) return bad(why);
  // A known content needs no data and becomes a file at once. Otherwise an upload is opened and
  // its record sent with the miss code under HTTP status 200, so the client can go on with the
  // parts without another call.
  if (!service_.ContentPath(hash).empty()) {
    return service_.PutFile(c, body->value("ParentId", int64_t{0}), body->value("FileName", ""), hash,
                            body->value("Overwrite", 0) == 1, body->value("SetLastModifyTime", int64_t{0}));
  }
  auto rec = openUpload(hash);
  if (!rec) return Reply::Failure(500000, rec.error().Message(), "", 500);
  return Reply::Raw(200, envelope(kCodeFlushMiss, "send the parts", *rec), "application/json");
}

// ---- delegated multipart upload -------------------------------------------------

Reply Uploads::delegateSign(const Call& c) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object()) return bad("body");
  {
    std::lock_guard lk(mu_);
    // Kept so that a test can look at what the client asked for, through DelegateBodies.
    delegateBodies_.push_back(*body);
  }
  // The signed request names a host of its own; the client must move it
  // onto the service's host below the storage extension.
  Json rec = Json::object();
  // The MD5 of this body is the token, so the client has to send delegateRun the very same bytes;
  // JSON written anew with other spacing would not match.
  rec["Headers"] = Json::array({Json{{"K", "X-Delegate-Token"}, {"V", md5Hex(c.Body)}}});
  rec["Method"] = "POST";
  rec["Uri"] = "/delegate/run?job=7";
  rec["Endpoint"] = "storage.elsewhere.invalid:9000";
  return Reply::Ok(rec);
}

// Carries out the job signed by delegateSign. Its answers are XML in the manner of a storage
// server, not the service's JSON envelope. A reply set by a test comes before all real work, but
// after the checks of token and job.
Reply Uploads::delegateRun(const Call& c) {
  if (c.Header("X-Delegate-Token") != md5Hex(c.Body)) return Reply::Raw(403, "bad delegate token");
  if (c.Param("job") != "7") return Reply::Raw(400, "job");
  {
    std::lock_guard lk(mu_);
    if (!delegateXml_.empty()) return Reply::Raw(delegateStatus_, delegateXml_, "application/xml");
  }
  auto failure = [](int status, const std::string& code, const std::string& message) {
    return Reply::Raw(status, "<Error><Code>" + code + "</Code><Message>" + message + "</Message></Error>",
                      "application/xml");
  };
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object() || !(*body)["Parts"].is_array() || !(*body)["DelegateParts"].is_array()) {
    return failure(400, "MalformedJSON", "the request body");
  }
  const std::string uploadId = body->value("UploadId", "");
  const std::string key = body->value("ObjectKey", "");
  const int64_t partSize = body->value("PartSize", int64_t{0});
  std::string source = service_.ObjectPath(body->value("SourceObjectKey", ""));
  if (source.empty()) return failure(404, "NoSuchKey", "the source object");
  const int64_t sourceSize = fileSize(source);
  if (partSize <= 0) return failure(400, "InvalidArgument", "PartSize");

  // The delegated parts are cut from the source object and join the parts
  // the client sent; the upload is then completed with all of them.
  std::map<int64_t, std::string> etags;
  // Gathered in a map by number, which gives join its ascending order however client and delegated
  // parts are mixed.
  for (const Json& p : (*body)["Parts"]) {
    if (!p.is_object()) return failure(400, "InvalidPart", "a part");
    etags[p.value("PartNumber", int64_t{0})] = p.value("ETag", "");
  }
  {
    // Held while the parts are cut, so the iterator stays good, and released before join, which
    // locks for itself.
    std::lock_guard lk(mu_);
    if (s3_) return failure(501, "NotImplemented", "delegated parts with an S3 back end");
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end() || it->second.Completed) return failure(404, "NoSuchUpload", uploadId);
    if (it->second.Key != key) return failure(400, "InvalidArgument", "ObjectKey");
    for (const Json& n : (*body)["DelegateParts"]) {
      // Anything that is not an integer becomes 0 and is refused by the range check below.
      int64_t part = n.is_number_integer() ? n.get<int64_t>() : 0;
      // Parts count from 1. With a PartSize of 5 and a source of 12 bytes, part 3 starts at 10 and
      // gets the last 2 bytes; part 4 would start at 15 and is refused.
      int64_t from = (part - 1) * partSize;
      if (part < 1 || from >= sourceSize) return failure(400, "InvalidPart", "out of the source");
      int64_t len = std::min(partSize, sourceSize - from);
      // Takes the number directly, as mu_ is already held here.
      PartFile f{cloud_.StoreDir() + "/parts/" + std::to_string(nextPart_++), ""};
      int fd = ::open(f.Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      bool ok = fd >= 0 && appendRange(fd, source, from, len);
      if (fd >= 0) ::close(fd);
      // An empty MD5 stands for a failure in any of the steps, opening, copying or hashing, and is
      // tested once below.
      f.Md5 = ok ? fileDigestHex(f.Path, "md5").value_or("") : "";
      if (f.Md5.empty()) return failure(500, "InternalError", "cannot copy a delegated part");
      // A delegated part takes the place of one the client sent under the same number, in the list
      // as well as in the upload.
      etags[part] = f.Md5;
      it->second.Parts[part] = f;
    }
  }
  Json parts = Json::array();
  for (const auto& [n, tag] : etags) parts.push_back(Json{{"PartNumber", n}, {"ETag", tag}});
  std::string etag, hash;
  auto data = join(uploadId, parts, &etag, &hash);
  if (!data) return failure(400, "InvalidPart", data.error().Message());
  const int64_t joinedSize = fileSize(*data);
  // Size and hash are compared only after the join, so a mismatch leaves the upload completed.
  if (joinedSize != body->value("FileSize", int64_t{-1})) {
    return failure(400, "IncompleteBody", "FileSize does not match the parts");
  }
  // join leaves the hash empty when it did not work one out on the way; only then is the object
  // read for it.
  if ((hash.empty() ? service_.HashOfFile(*data) : hash) != body->value("NewHash", "")) {
    return failure(400, "BadDigest", "NewHash");
  }
  const std::string bucket = body->value("Bucket", "");
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DelegateUploadResult><Location>http://storage/" +
                    bucket + "/" + key + "</Location><Bucket>" + bucket + "</Bucket><Key>" + key + "</Key><ETag>" +
                    etag + "</ETag><Size>" + std::to_string(joinedSize) + "</Size></DelegateUploadResult>";
  return Reply::Raw(200, xml, "application/xml");
}

}  // namespace orvane::fakecloud
