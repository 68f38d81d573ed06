#include <algorithm>

#include <gtest/gtest.h>

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/file_info_tree.h"

namespace orvane::sync {
namespace {

structs::RemoteFileInfo rec(int64_t id, int64_t parent, std::string name, structs::FileType type) {
  structs::RemoteFileInfo r;
  r.FileID = id;
  r.ParentFileID = parent;
  r.Filename = std::move(name);
  r.FileType = type;
  return r;
}

std::vector<std::string> names(const std::vector<structs::RemoteFileInfo>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.Path.IsEmpty() ? "<none>:" + r.Filename : r.Path.String());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileInfoTreeTest, BuildAndList) {
  FileInfoTree tree(10);
  tree.SetPath(structs::NewPath("/top"));
  // Children may come before their folders.
  ASSERT_FALSE(tree.Build({rec(13, 12, "c.txt", 0), rec(11, 10, "a.txt", 0), rec(12, 10, "sub", 1),
                           rec(14, 12, "..", 0), rec(15, 12, "x/y", 0)}));
  auto top = tree.List(10);
  ASSERT_TRUE(top);
  EXPECT_EQ(names(*top), (std::vector<std::string>{"/top/a.txt", "/top/sub"}));
  auto sub = tree.List(12);
  ASSERT_TRUE(sub);
  EXPECT_EQ(names(*sub), (std::vector<std::string>{"/top/sub/c.txt", "<none>:..", "<none>:x/y"}));
  for (const auto& r : *sub) {
    if (r.Path.IsEmpty()) {
      EXPECT_EQ(r.FileType, structs::FileTypeSkip);
    }
  }
  auto file = tree.List(11);
  ASSERT_FALSE(file);
  EXPECT_TRUE(Is(file.error(), ErrRemoteNotExist));
  auto unknown = tree.List(99);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrRemoteNotExist));
}

TEST(FileInfoTreeTest, EmptyFolderAndBrokenTrees) {
  FileInfoTree empty(10);
  ASSERT_FALSE(empty.Build({}));
  auto none = empty.List(10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  FileInfoTree orphan(10);
  Error e = orphan.Build({rec(11, 10, "a", 1), rec(12, 55, "b", 0)});
  EXPECT_EQ(e.Message(), "parent node is not found");

  // Parents that point at each other must not hang the walk up.
  FileInfoTree loop(10);
  ASSERT_FALSE(loop.Build({rec(11, 12, "a", 1), rec(12, 11, "b", 1)}));
  auto r = loop.List(11);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "parent node missing");

  // A folder whose own name cannot be a component cannot be listed.
  FileInfoTree bad(10);
  ASSERT_FALSE(bad.Build({rec(11, 10, "..", 1), rec(12, 11, "f", 0)}));
  EXPECT_FALSE(bad.List(11));
}

}  // namespace
}  // namespace orvane::sync
