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
  // Also right after siblings whose parent was found, and for a parent
  // given as 0 (a field the service left out).
  for (const auto& records : {std::vector<structs::RemoteFileInfo>{rec(11, 10, "a", 1), rec(12, 10, "b", 0),
                                                                   rec(13, 0, "c", 0)},
                              std::vector<structs::RemoteFileInfo>{rec(13, 0, "c", 0), rec(11, 10, "a", 1)}}) {
    FileInfoTree missing(10);
    EXPECT_EQ(missing.Build(records).Message(), "parent node is not found");
  }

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

TEST(FileInfoTreeTest, LaterRecordOfAnIdWinsAndPathsAreMadeAgain) {
  FileInfoTree tree(10);
  tree.SetPath(structs::NewPath("/top"));
  std::vector<structs::RemoteFileInfo> records{rec(11, 10, "old", 1), rec(12, 11, "f", 0), rec(11, 10, "new", 1),
                                               rec(13, 11, "g", 0), rec(12, 11, "f", 0)};
  records[1].Path = structs::NewPath("/somewhere/else/f");  // the listing's own path is not kept
  ASSERT_FALSE(tree.Build(records));
  auto top = tree.List(10);
  ASSERT_TRUE(top);
  EXPECT_EQ(names(*top), (std::vector<std::string>{"/top/new"}));
  auto sub = tree.List(11);
  ASSERT_TRUE(sub);
  EXPECT_EQ(names(*sub), (std::vector<std::string>{"/top/new/f", "/top/new/g"}));
  ASSERT_EQ(sub->size(), 2u) << "an id listed twice under one folder is one child";
  EXPECT_EQ((*sub)[0].FileID, 12) << "children in id order";
}

// Walks down a tree from the listed folder, as the engines and the transfer
// scanner do, and gives every path it reaches; a walk that meets an id again
// (or runs past the number of records) shows as "<loop>".
std::vector<std::string> walkAll(const FileInfoTree& tree, int64_t root, size_t records) {
  std::vector<std::string> out;
  std::vector<int64_t> todo{root};
  size_t steps = 0;
  std::vector<int64_t> seen;
  while (!todo.empty()) {
    int64_t id = todo.back();
    todo.pop_back();
    if (++steps > records + 2 || std::count(seen.begin(), seen.end(), id) > 0) return {"<loop>"};
    seen.push_back(id);
    auto children = tree.List(id);
    if (!children) continue;
    for (const auto& c : *children) {
      out.push_back(c.Path.IsEmpty() ? "<none>:" + c.Filename : c.Path.String());
      if (c.FileType == structs::FileTypeDirectory) todo.push_back(c.FileID);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A listing can name a folder as its own descendant; the tree still gives
// every folder below the listed one exactly once, so no walk can loop.
TEST(FileInfoTreeTest, HostileListingsCannotMakeALoop) {
  struct Case {
    const char* name;
    std::vector<structs::RemoteFileInfo> records;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the listed folder below its own child",
       {rec(11, 10, "a", 1), rec(10, 11, "top", 1), rec(12, 11, "f", 0)},
       {"/top/a", "/top/a/f"}},
      {"a folder that is its own parent", {rec(11, 10, "a", 1), rec(12, 12, "b", 1)}, {"/top/a"}},
      {"one id under two parents, the later record counts",
       {rec(11, 10, "a", 1), rec(12, 11, "b", 1), rec(11, 12, "a2", 1)},
       {}},
      {"an id under two folders keeps its later place",
       {rec(11, 10, "a", 1), rec(12, 10, "b", 1), rec(13, 11, "c", 1), rec(13, 12, "c", 1)},
       {"/top/a", "/top/b", "/top/b/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileInfoTree tree(10);
    tree.SetPath(structs::NewPath("/top"));
    ASSERT_FALSE(tree.Build(c.records));
    EXPECT_EQ(walkAll(tree, 10, c.records.size()), c.want);
  }

  // Pages taken after an earlier Build move an id; its old place is gone.
  FileInfoTree paged(10);
  paged.SetPath(structs::NewPath("/top"));
  ASSERT_FALSE(paged.Build({rec(11, 10, "a", 1), rec(12, 11, "b", 1)}));
  ASSERT_FALSE(paged.Build({rec(11, 12, "a", 1)}));
  EXPECT_EQ(walkAll(paged, 10, 3), std::vector<std::string>{});
}

// The tree keeps its records in a form of its own: every field comes back.
TEST(FileInfoTreeTest, ListedRecordsKeepEveryField) {
  structs::RemoteFileInfo full = rec(11, 10, std::string("n\0ame \xe5\x90\x8d", 9), 0);
  full.VersionID = 3;
  full.ModTime = -4;
  full.Size = 1LL << 40;
  full.Hash = structs::Hash{structs::HashMethodSha1, std::string(200, 'h')};
  full.IsLibraryFile = true;
  full.ExtraAttribute.Encrypted = true;
  full.KeyId = "key";
  full.EncryptionKey = std::string(300, 'k');
  full.CreatorNick = "nick";
  FileInfoTree tree(10);
  tree.SetPath(structs::NewPath("/top"));
  tree.Add({full});
  ASSERT_FALSE(tree.Build());
  auto listed = tree.List(10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The name holds a NUL, so it gets no path; everything else is as given.
  full.FileType = structs::FileTypeSkip;
  EXPECT_EQ(ToJsonText((*listed)[0]), ToJsonText(full));
  EXPECT_EQ((*listed)[0].Filename.size(), 9u);
}

}  // namespace
}  // namespace orvane::sync
