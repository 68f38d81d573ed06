#include "testing/fakecloud/bundle_routes.h"

#include <functional>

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

Reply Bundles::create(const Call& c) {
  auto body = ParseJson(c.Body);
  if (!body || !body->is_object() || !(*body)["FileList"].is_array()) {
    return Reply::Failure(kCodeBadRequest, "FileList", "", 400);
  }
  int64_t parent = body->value("ParentId", int64_t{0});
  if (parent == 0) parent = Service::kRootId;
  auto root = service_.Get(parent);
  if (!root || root->Type != 1) return Reply::Failure(kCodeNoSuchFile, "parent not found", "文件不存在");

  std::set<std::string> omit;
  {
    std::lock_guard lk(mu_);
    bodies_.push_back(*body);
    omit = omit_;
  }
  // The path stack of an entry: the folders from the root down to its own.
  std::function<Json(int64_t)> stack = [&](int64_t folder) {
    Json out = Json::array();
    std::vector<Json> up;
    for (auto n = service_.Get(folder); n; n = n->Id == Service::kRootId ? std::nullopt : service_.Get(n->ParentId)) {
      up.push_back(Json{{"Id", n->Id}, {"FileType", n->Id == Service::kRootId ? 29 : 1}, {"Name", n->Name}});
    }
    for (auto it = up.rbegin(); it != up.rend(); ++it) out.push_back(*it);
    return out;
  };
  Json created = Json::array();
  std::function<bool(const Json&, int64_t)> make = [&](const Json& items, int64_t under) {
    for (const Json& item : items) {
      if (!item.is_object()) return false;
      std::string name = item.value("Name", "");
      bool dir = item.value("FileType", 0) == 1;
      int64_t id = dir ? service_.AddFolder(under, name)
                       : service_.AddFile(under, name, item.value("FileSize", int64_t{0}), item.value("Hash", ""));
      if (!omit.contains(name)) {
        Json meta{{"Id", id},
                  {"FileName", name},
                  {"ParentFileId", under},
                  {"FileSize", item.value("FileSize", int64_t{0})},
                  {"FileType", dir ? 1 : 0},
                  {"LastModifyTime", item.value("ModifyTime", int64_t{0})}};
        created.push_back(Json{{"Metadata", meta}, {"PathStack", stack(under)}});
      }
      if (item.contains("Sub") && item["Sub"].is_array() && !make(item["Sub"], id)) return false;
    }
    return true;
  };
  if (!make((*body)["FileList"], parent)) return Reply::Failure(kCodeBadRequest, "FileList items", "", 400);
  return Reply::Ok(created);
}

}  // namespace orvane::fakecloud
