/*
 * Serves stored bytes in two ways. A single file version goes out through the query-signed routes,
 * whole or as one range. A bundle takes two calls: bundleParam hands out the endpoint, path and
 * token, and bundleStream wants that token back before it joins the listed objects. Stored content
 * travels as FileSpan references instead of being copied into the reply. The mutex covers the
 * bundle state only; single downloads rely on the service alone.
 */
#include "testing/fakecloud/download_routes.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <random>

#include "testing/fakecloud/util.h"

namespace orvane::fakecloud {

namespace {

std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number: empty text, trailing characters and overflow all give
  // nothing.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// One "bytes=first-[last]" range; nothing for a header storage ignores
// (several ranges, suffix ranges, malformed text), as a missing header.
struct ByteRange {
  int64_t first = 0;
  int64_t last = -1;  // -1: to the end
};
std::optional<ByteRange> parseRange(const std::string& header) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string bounds = header.substr(6);
  size_t dash = bounds.find('-');
  if (dash == std::string::npos || bounds.find(',') != std::string::npos) return std::nullopt;
  auto first = number(bounds.substr(0, dash));
  // A suffix range such as bytes=-500 has its dash at 0, so the text before it is empty and ends
  // here. For the same reason first is never negative.
  if (!first) return std::nullopt;
  ByteRange r{*first, -1};
  // With nothing after the dash, as in bytes=100-, last stays -1 and download fills in the end
  // from the size.
  if (dash + 1 < bounds.size()) {
    auto last = number(bounds.substr(dash + 1));
    if (!last || *last < *first) return std::nullopt;  // invalid: the whole object
    r.last = *last;
  }
  return r;
}

Reply noSuch() { return Reply::Failure(kCodeNoSuchFile, "file not found", "文件不存在", 404); }

}  // namespace

Downloads::Downloads(FakeCloud& cloud, Service& service) : cloud_(cloud), service_(service) {
  std::random_device rd;
  // Set without the lock because no route is registered yet, so no handler can be reading it.
  bundleToken_ = "bt-" + std::to_string(rd()) + std::to_string(rd());
  // The handlers capture this, so the object must stay alive and in place for as long as the cloud
  // can call them.
  cloud_.Route("GET", "/download/file", [this](const Call& c) { return download(c); }, Auth::QuerySigned);
  cloud_.Route("GET", "/library/download/file", [this](const Call& c) { return download(c); }, Auth::QuerySigned);
  cloud_.Route("POST", "/oss/s3-extension-batch-download", [this](const Call& c) { return bundleParam(c); });
  cloud_.HostRoute("POST", kBundlePath, [this](const Call& c) { return bundleStream(c); });
}

int64_t Downloads::AddFile(int64_t parent, const std::string& name, const std::string& content) {
  std::string hash = service_.HashOf(content);
  // The bytes go in before the entry that names their hash, so a request arriving in between
  // cannot meet a file whose content is not stored yet.
  service_.AddContent(hash, content);
  return service_.AddFile(parent, name, static_cast<int64_t>(content.size()), hash);
}

int64_t Downloads::AddVersion(int64_t fileId, const std::string& content) {
  std::string hash = service_.HashOf(content);
  service_.AddContent(hash, content);
  return service_.AddVersion(fileId, static_cast<int64_t>(content.size()), hash);
}

void Downloads::SetBundleEndpoint(std::string endpoint) {
  std::lock_guard lk(mu_);
  bundleEndpoint_ = std::move(endpoint);
}

std::vector<Json> Downloads::BundleBodies() const {
  std::lock_guard lk(mu_);
  return bundleBodies_;
}

Reply Downloads::download(const Call& c) {
  auto fileId = number(c.Param("FileId"));
  auto versionId = number(c.Param("VersionId"));
  if (!fileId || !versionId) return Reply::Failure(kCodeBadRequest, "FileId and VersionId", "", 400);
  auto node = service_.Get(*fileId);
  if (!node || node->Type != 0) return noSuch();
  if (node->Denied) return Reply::Failure(kCodeNoPermission, "no permission", "没有权限", 403);
  const Version* version = nullptr;
  for (const Version& v : node->Versions) {
    // VersionId 0 asks for the node's current version; another number must match one of its
    // versions exactly.
    if (*versionId == 0 ? v.VersionId == node->VersionId() : v.VersionId == *versionId) version = &v;
  }
  if (version == nullptr) return noSuch();

  // A version seeded without bytes serves zeros; every other one is sent
  // from its file piece by piece.
  const std::string path = version->Path;
  // The size comes from the file itself when there is one, so the range arithmetic and
  // Content-Range agree with the bytes sent.
  const int64_t size = path.empty() ? version->Size : fileSize(path);
  auto bodyOf = [&](int64_t from, int64_t len, Reply& r) {
    if (path.empty()) {
      r.Body.assign(static_cast<size_t>(len), '\0');
    } else if (len > 0) {
      // A length of 0 adds no span and leaves the body empty.
      r.Spans.push_back(FileSpan{path, from, len});
    }
  };
  auto range = parseRange(c.Header("Range"));
  // For an empty file this holds for every range, so bytes=0- gets 416 while a request without a
  // range gets 200 and no bytes.
  if (range && range->first >= size) {
    Reply refused = Reply::Raw(416, "", "text/plain");
    refused.Headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return refused;
  }
  Reply r = Reply::Raw(200, "", "application/octet-stream");
  r.Headers.emplace_back("Accept-Ranges", "bytes");
  if (!range) {
    bodyOf(0, size, r);
    return r;
  }
  // A range running past the end gets what there is.
  int64_t last = range->last < 0 ? size - 1 : std::min(range->last, size - 1);
  r.Status = 206;
  // Both ends are inclusive, hence the + 1: with size 10, bytes=4-99 has last cut to 9, sends 6
  // bytes and reports bytes 4-9/10.
  bodyOf(range->first, last - range->first + 1, r);
  r.Headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(last) + "/" +
                                             std::to_string(size));
  return r;
}

Reply Downloads::bundleParam(const Call& c) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object() || !body->contains("FileList") || !(*body)["FileList"].is_array()) {
    return Reply::Failure(kCodeBadRequest, "FileList", "", 400);
  }
  std::lock_guard lk(mu_);
  // The token is handed out twice, as a header and in the query of Uri, and bundleStream requires
  // both copies.
  Json headers = Json::array({Json{{"K", "X-Bundle-Token"}, {"V", bundleToken_}}});
  return Reply::Ok(Json{{"Headers", headers},
                        {"Method", "POST"},
                        {"Uri", "/bundle/download?token=" + bundleToken_},
                        {"Endpoint", bundleEndpoint_}});
}

// The stream is the listed objects end to end, folders skipped: the service
// defines its own format, and the client hands it on unread.
Reply Downloads::bundleStream(const Call& c) {
  // Held for the whole call, so bundle requests are answered one at a time.
  std::lock_guard lk(mu_);
  if (c.Header("X-Bundle-Token") != bundleToken_ || c.Param("token") != bundleToken_) {
    return Reply::Raw(403, "bad bundle token");
  }
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object() || !(*body)["FileList"].is_array()) return Reply::Raw(400, "bad bundle body");
  // Recorded before the objects are looked up, so a bundle that ends in 404 still shows in
  // BundleBodies, while one with a bad token or body does not.
  bundleBodies_.push_back(*body);
  Reply r = Reply::Raw(200, "", "application/octet-stream");
  for (const Json& item : (*body)["FileList"]) {
    if (item.value("IsDir", false)) continue;
    std::string key = item.value("ObjectKey", "");
    std::string path = service_.ContentPath(key);
    // The content store comes first; the key is tried as a stored object only when no content has
    // it.
    if (path.empty()) path = service_.ObjectPath(key);
    // One unknown key fails the whole bundle, and the spans gathered so far are dropped with r.
    if (path.empty()) return Reply::Raw(404, "no such object");
    // An empty object adds nothing to the stream but is no failure.
    if (int64_t n = fileSize(path); n > 0) r.Spans.push_back(FileSpan{path, 0, n});
  }
  return r;
}

}  // namespace orvane::fakecloud
