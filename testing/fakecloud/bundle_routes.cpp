#include "testing/fakecloud/bundle_routes.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "testing/fakecloud/util.h"

namespace orvane::fakecloud {

Bundles::Bundles(FakeCloud& cloud, Service& service) : cloud_(cloud), service_(service) {
  cloud_.Route("POST", "/oss/create-small-file", [this](const Call& c) { return create(c); });
}

void Bundles::OmitFromReply(std::set<std::string> names) {
  std::lock_guard lk(mu_);
  omit_ = std::move(names);
}

std::vector<Json> Bundles::Bodies() const {
  std::lock_guard lk(mu_);
  return bodies_;
}

namespace {

// The bundle objects one call reads, each read once however many files of
// it the call names.
class objectCache {
 public:
  explicit objectCache(const Service& service) : service_(service) {}

  // The stored object of the multipart upload opened with `uploadHash`, or
  // null.
  const std::string* Of(const std::string& uploadHash) {
    auto it = objects_.find(uploadHash);
    if (it == objects_.end()) {
      std::string path = service_.ObjectPathOfUpload(uploadHash);
      std::optional<std::string> bytes = path.empty() ? std::nullopt : readFile(path);
      it = objects_.emplace(uploadHash, std::move(bytes)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  const Service& service_;
  std::map<std::string, std::optional<std::string>> objects_;
};

// The bytes a file item names, or nothing when its Hash names no range of
// a stored bundle object.
std::optional<std::string_view> itemBytes(objectCache& objects, const Json& item) {
  std::string h = item.value("Hash", "");
  size_t under = h.rfind('_'), dash = h.rfind('-');
  if (under == std::string::npos || dash == std::string::npos || dash < under) return std::nullopt;
  int64_t off = -1, size = -1;
  auto num = [](std::string_view s, int64_t& v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty();
  };
  if (!num(std::string_view(h).substr(under + 1, dash - under - 1), off) || !num(std::string_view(h).substr(dash + 1), size)) {
    return std::nullopt;
  }
  const std::string* object = objects.Of(h.substr(0, under));
  if (object == nullptr || off < 0 || size < 0 || off + size > static_cast<int64_t>(object->size())) return std::nullopt;
  if (item.value("FileSize", int64_t{-1}) != size) return std::nullopt;
  return std::string_view(*object).substr(static_cast<size_t>(off), static_cast<size_t>(size));
}

// Hashes the files' bytes and puts each into the content store. The files
// are independent of each other, so a few threads share a large bundle, as
// a real store takes them in parallel; the hashes come back in order.
std::vector<std::string> storeContents(Service& service, const std::vector<std::string_view>& files) {
  std::vector<std::string> hashes(files.size());
  auto work = [&](size_t first, size_t step) {
    for (size_t i = first; i < files.size(); i += step) {
      std::string data(files[i]);
      hashes[i] = service.HashOf(data);
      service.AddContent(hashes[i], std::move(data));
    }
  };
  constexpr size_t kFilesPerThread = 32;
  const size_t threads = std::clamp<size_t>(files.size() / kFilesPerThread, 1, 4);
  {
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work, t, threads);
    work(0, threads);
  }
  return hashes;
}

}  // namespace

Reply Bundles::create(const Call& c) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object() || !(*body)["FileList"].is_array()) {
    // The service's "invalid parameter", which is also how a client's
    // start-up probe with an empty body learns that the call exists.
    return Reply::Failure(kCodeInvalidParam, "FileList", "", 400);
  }
  int64_t parent = body->value("ParentId", int64_t{0});
  auto root = service_.Get(parent);
  if (!root || root->Type != 1) return Reply::Failure(kCodeNoSuchFile, "parent not found", "文件不存在");

  std::set<std::string> omit;
  {
    std::lock_guard lk(mu_);
    bodies_.push_back(*body);
    omit = omit_;
  }
  // Everything is checked before anything is made, so a bad bundle leaves
  // the tree as it was.
  objectCache objects(service_);
  std::map<const Json*, size_t> fileIndex;  // a file item -> its place in `files`
  std::vector<std::string_view> files;
  std::function<std::optional<Reply>(const Json&)> check = [&](const Json& items) -> std::optional<Reply> {
    for (const Json& item : items) {
      if (!item.is_object()) return Reply::Failure(kCodeBadRequest, "FileList items", "", 400);
      std::string name = item.value("Name", "");
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return Reply::Failure(kCodeBadRequest, "Name", "", 400);
      }
      if (item.value("FileType", 0) != 1) {
        auto data = itemBytes(objects, item);
        if (!data) return Reply::Failure(403510, "bundle object not found in storage", "");
        fileIndex[&item] = files.size();
        files.push_back(*data);
      }
      if (item.contains("Sub") && item["Sub"].is_array()) {
        if (auto bad = check(item["Sub"])) return bad;
      }
    }
    return std::nullopt;
  };
  if (auto bad = check((*body)["FileList"])) return *bad;

  const std::vector<std::string> hashes = storeContents(service_, files);
  Json created = Json::array();
  std::function<void(const Json&, int64_t)> make = [&](const Json& items, int64_t under) {
    for (const Json& item : items) {
      std::string name = item.value("Name", "");
      // A name that is taken is refused, as the single-file calls refuse
      // it without an overwrite: the entry is not made, nor what it holds,
      // and the reply leaves it out.
      if (service_.HasChild(under, name)) continue;
      int64_t id = 0;
      if (item.value("FileType", 0) == 1) {
        id = service_.AddFolder(under, name);
      } else {
        const size_t i = fileIndex.at(&item);
        id = service_.AddFile(under, name, static_cast<int64_t>(files[i].size()), hashes[i]);
      }
      if (int64_t t = item.value("ModifyTime", int64_t{0}); t != 0) service_.Update(id, [t](Node& n) { n.ModifyTime = t; });
      if (!omit.contains(name)) created.push_back(service_.MetadataOf(id));
      if (item.contains("Sub") && item["Sub"].is_array()) make(item["Sub"], id);
    }
  };
  {
    // The whole bundle is one write of the tree, not one per entry.
    Service::WriteBatch batch(service_);
    make((*body)["FileList"], parent);
  }
  return Reply::Ok(std::move(created));
}

}  // namespace orvane::fakecloud
