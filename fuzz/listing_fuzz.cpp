// The service's listing replies (the three folder listings, the whole-subtree
// listing and single-entry metadata), decoded and converted as the remote
// file system does, then walked as the engines walk a subtree. A walk must
// end: it may never meet a folder twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "internal/pkg/sync/file_info_tree.h"
#include "libs/core/json.h"
#include "sdk/api/v3/records.h"
#include "sdk/errors.h"

using namespace orvane;

namespace {

constexpr int64_t kListed = 10;

void walk(const sync::FileInfoTree& tree) {
  std::set<int64_t> seen;
  std::vector<int64_t> todo{kListed};
  while (!todo.empty()) {
    const int64_t id = todo.back();
    todo.pop_back();
    if (!seen.insert(id).second) std::abort();  // a folder below itself
    auto children = tree.List(id);
    if (!children) continue;
    for (const auto& c : *children) {
      if (c.IsDir()) todo.push_back(c.FileID);
    }
  }
}

template <typename T>
const T* decoded(std::string_view text, sdk::Reply<T>& out) {
  auto r = DecodeJson<sdk::Reply<T>>(text);
  if (!r) return nullptr;
  out = std::move(*r);
  return out.HasContent ? &out.Content : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      sdk::Reply<sdk::v3::FileListV3> r;
      if (const auto* page = decoded(text, r)) {
        std::vector<structs::RemoteFileInfo> records;
        for (const auto& e : page->List) records.push_back(sync::createFromRawRemoteFileInfoV3(e));
        sync::FileInfoTree tree(kListed);
        if (!tree.Build(records)) walk(tree);
      }
      break;
    }
    case 1: {
      sdk::Reply<sdk::v3::FileList> r;
      if (const auto* page = decoded(text, r)) {
        for (const auto& e : page->List) (void)sync::createFromRawRemoteFileInfo(e, page->PathStack);
      }
      break;
    }
    case 2: {
      sdk::Reply<sdk::v3::FileListV2> r;
      if (const auto* page = decoded(text, r)) {
        for (const auto& e : page->List) (void)sync::createFromRawRemoteFileInfoV2(e, kListed, page->PathStack);
      }
      break;
    }
    default: {
      sdk::Reply<sdk::v3::FileMetadata> r;
      if (const auto* m = decoded(text, r)) (void)sync::createFromRawRemoteFileInfo(*m);
      break;
    }
  }
  return 0;
}
