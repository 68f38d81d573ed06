#include "testing/fakecloud/bundle_routes.h"

#include <charconv>
#include <functional>
#include <map>
#include <optional>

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

// The bytes a file item names, or nothing when its Hash names no range of
// a stored bundle object.
std::optional<std::string> itemBytes(const Service& service, const Json& item) {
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
  std::string object = service.ObjectPathOfUpload(h.substr(0, under));
  if (object.empty() || off < 0 || size < 0 || off + size > fileSize(object)) return std::nullopt;
  if (item.value("FileSize", int64_t{-1}) != size) return std::nullopt;
  return readFile(object, off, size);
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
  std::map<const Json*, std::string> bytes;
  std::function<std::optional<Reply>(const Json&)> check = [&](const Json& items) -> std::optional<Reply> {
    for (const Json& item : items) {
      if (!item.is_object()) return Reply::Failure(kCodeBadRequest, "FileList items", "", 400);
      std::string name = item.value("Name", "");
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return Reply::Failure(kCodeBadRequest, "Name", "", 400);
      }
      if (item.value("FileType", 0) != 1) {
        auto data = itemBytes(service_, item);
        if (!data) return Reply::Failure(403510, "bundle object not found in storage", "");
        bytes[&item] = std::move(*data);
      }
      if (item.contains("Sub") && item["Sub"].is_array()) {
        if (auto bad = check(item["Sub"])) return bad;
      }
    }
    return std::nullopt;
  };
  if (auto bad = check((*body)["FileList"])) return *bad;

  Json created = Json::array();
  std::function<void(const Json&, int64_t)> make = [&](const Json& items, int64_t under) {
    for (const Json& item : items) {
      std::string name = item.value("Name", "");
      int64_t id = 0;
      if (item.value("FileType", 0) == 1) {
        id = service_.AddFolder(under, name);
      } else {
        const std::string& data = bytes.at(&item);
        std::string hash = service_.HashOf(data);
        service_.AddContent(hash, data);
        id = service_.AddFile(under, name, static_cast<int64_t>(data.size()), hash);
      }
      if (int64_t t = item.value("ModifyTime", int64_t{0}); t != 0) service_.Update(id, [t](Node& n) { n.ModifyTime = t; });
      if (!omit.contains(name)) created.push_back(service_.MetadataOf(id));
      if (item.contains("Sub") && item["Sub"].is_array()) make(item["Sub"], id);
    }
  };
  make((*body)["FileList"], parent);
  return Reply::Ok(created);
}

}  // namespace orvane::fakecloud
