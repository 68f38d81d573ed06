#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "internal/pkg/sync/backend/remote_fs_test_env.h"
#include "internal/pkg/sync/errors.h"

namespace orvane::sync {
namespace {

using fakecloud::Service;

class RemoteFsListTest : public RemoteFsTest {
 protected:
  int64_t FolderOf(int n) {
    int64_t dir = service_->AddFolder(Service::kRootId, "d" + std::to_string(n));
    for (int i = 0; i < n; ++i) service_->AddFile(dir, "f" + std::to_string(i), i, "");
    return dir;
  }
};

// Every generation pages by 1000 until a short page; the first reports
// progress after each full page only, list-v2 after every page.
TEST_F(RemoteFsListTest, PagingAndProgress) {
  struct Case {
    const char* name;
    bool v2;
    bool library;
    int entries;
    const char* path;
    int pages;
    std::vector<int64_t> progress;
  };
  const Case cases[] = {
      {"v1 2500", false, false, 2500, "/file/list", 3, {1000, 2000}},
      {"v2 2500", true, false, 2500, "/file/list-v2", 3, {1000, 2000, 2500}},
      {"v1 1000", false, false, 1000, "/file/list", 2, {1000}},
      {"v2 1000", true, false, 1000, "/file/list-v2", 2, {1000, 1000}},
      {"library 1000", false, true, 1000, "/library/file/list", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendConfig cfg;
    cfg.EnableListV2 = c.v2;
    auto fs = FsWith(cfg);
    int64_t dir = FolderOf(c.entries);
    cloud_->ClearCalls();
    std::vector<int64_t> progress;
    auto got = fs->List(Background(), dir, [&](int64_t n) { progress.push_back(n); }, LibraryFile{c.library});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), static_cast<size_t>(c.entries));
    EXPECT_EQ(CallsTo(c.path), c.pages);
    EXPECT_EQ(progress, c.progress);
    std::set<std::string> names;
    for (const auto& r : *got) {
      names.insert(r.Filename);
      EXPECT_EQ(r.ParentFileID, dir);
      EXPECT_EQ(r.IsLibraryFile, c.library);
      EXPECT_EQ(r.Path.String(), "/d" + std::to_string(c.entries) + "/" + r.Filename);
    }
    EXPECT_EQ(names.size(), static_cast<size_t>(c.entries));
  }
}

// A cancelled pass must never see part of a folder as the whole of it.
TEST_F(RemoteFsListTest, CancelledListingsFail) {
  auto v1fs = FsWith({});
  int64_t dir = FolderOf(3);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  auto lib = v1fs->List(ctx, dir, nullptr, LibraryFile{true});
  ASSERT_FALSE(lib);
  EXPECT_TRUE(Is(lib.error(), ErrCanceled));

  auto v1 = v1fs->List(ctx, dir, nullptr);
  ASSERT_FALSE(v1);
  EXPECT_TRUE(Is(v1.error(), ErrCanceled));
  auto org = v1fs->OrganizationFileList(Background(), dir, 5, [] { return true; });
  ASSERT_FALSE(org);
  EXPECT_TRUE(Is(org.error(), ErrCanceled));
}

TEST_F(RemoteFsListTest, ConvertersAndMetadata) {
  int64_t docs = service_->AddFolder(Service::kRootId, "docs");
  int64_t a = service_->AddFile(docs, "a.txt", 11, "0cc175b9c0f1b6a831c399e269772661");
  int64_t odd = service_->AddFile(docs, "..", 1, "");
  int64_t slash = service_->AddFile(docs, "x\\y", 1, "");
  service_->Update(a, [](fakecloud::Node& n) { n.ModifyTime = 1700000000; });
  int64_t v2 = service_->AddVersion(a, 33, "4a8a08f09d37b73795649038408b5f33");
  auto fs = NewFs();

  auto list = fs->List(Background(), docs, nullptr);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  for (const auto& r : *list) {
    if (r.FileID == a) {
      EXPECT_EQ(r.FileType, structs::FileTypeFile);
      EXPECT_EQ(r.Size, 33);
      EXPECT_EQ(r.VersionID, v2);
      EXPECT_EQ(r.Hash.String(), "4a8a08f09d37b73795649038408b5f33");
      EXPECT_EQ(r.ModTime, 1700000000);
    } else {
      // Names that cannot be one component are never turned into paths.
      EXPECT_TRUE(r.FileID == odd || r.FileID == slash);
      EXPECT_EQ(r.FileType, structs::FileTypeSkip);
      EXPECT_TRUE(r.Path.IsEmpty());
    }
  }

  auto info = fs->GetFileInfo(Background(), a);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Filename, "a.txt");
  // A single entry's reply names its folder in the stack: the entry's own
  // path still ends in its name.
  EXPECT_EQ(info->Path.String(), "/docs/a.txt");
  EXPECT_FALSE(info->IsLibraryFile);
  auto libInfo = fs->GetFileInfo(Background(), a, LibraryFile{true});
  ASSERT_TRUE(libInfo);
  EXPECT_TRUE(libInfo->IsLibraryFile);
  auto rel = fs->GetFileInfoWithRelativePath(Background(), Service::kRootId, structs::NewPath("docs/a.txt"),
                                             LibraryFile{true});
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->FileID, a);
  EXPECT_EQ(rel->Path.String(), "/docs/a.txt");
  EXPECT_FALSE(rel->IsLibraryFile);
  auto verbose = fs->GetFileInfoVerbose(Background(), a);
  ASSERT_TRUE(verbose);
  EXPECT_EQ(verbose->verbose.InOrganization.OrganizationId, 77);

  auto missing = fs->GetFileInfo(Background(), 999999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs->IsNoSuchFileError(missing.error()));
}

TEST_F(RemoteFsListTest, VersionInfo) {
  int64_t a = service_->AddFile(Service::kRootId, "a", 11, "0cc175b9c0f1b6a831c399e269772661");
  int64_t first = service_->Get(a)->VersionId();
  // A version whose record names no digest (its signature is something else).
  int64_t unsigned_ = service_->AddVersion(a, 22, "not a digest");
  int64_t second = service_->AddVersion(a, 33, "4a8a08f09d37b73795649038408b5f33");
  auto fs = NewFs();
  cloud_->ClearCalls();
  auto cur = fs->GetFileVersionInfo(Background(), a, second);
  ASSERT_TRUE(cur);
  EXPECT_EQ(CallsTo("/file/history-version-list"), 0);

  // An older version is described by its own size and digest, never by the
  // current one's: a download of it is checked against what it holds.
  auto old = fs->GetFileVersionInfo(Background(), a, first);
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(old->VersionID, first);
  EXPECT_EQ(old->Size, 11);
  EXPECT_EQ(old->Hash.String(), "0cc175b9c0f1b6a831c399e269772661");
  auto bare = fs->GetFileVersionInfo(Background(), a, unsigned_);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(bare->Size, 22);
  EXPECT_EQ(bare->Hash.String(), "") << "no digest: checked by its size alone";

  auto none = fs->GetFileVersionInfo(Background(), a, 424242);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "file-version(424242) not found");
}

// Pages of 5000; a page that fails is asked again after a 2 s pause, up to
// five times.
// Kinds that name places above the user's tree (a department, the root) are
// never files or folders of a listing, in any of its generations.
TEST_F(RemoteFsListTest, StackKindsInAListingAreNeitherFileNorFolder) {
  int64_t top = service_->AddFolder(Service::kRootId, "top");
  int64_t plain = service_->AddFolder(top, "plain");
  int64_t depart = service_->AddFolder(top, "depart");
  int64_t root = service_->AddFolder(top, "root");
  service_->Update(depart, [](fakecloud::Node& n) { n.Type = 9; });
  service_->Update(root, [](fakecloud::Node& n) { n.Type = 29; });
  for (bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "list-v2" : "list");
    BackendConfig cfg;
    cfg.EnableListV2 = v2;
    auto got = FsWith(cfg)->List(Background(), top, nullptr);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 3u);
    for (const auto& r : *got) {
      EXPECT_EQ(r.FileType, r.FileID == plain ? structs::FileTypeDirectory : structs::FileTypeSkip) << r.Filename;
    }
  }
  auto fs = NewFs();
  ASSERT_TRUE(fs->Config().HasListBatch);
  auto tree = fs->FileListBatch(Background(), top, nullptr);
  ASSERT_TRUE(tree) << tree.error().Message();
  auto listed = (*tree)->List(top);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  for (const auto& r : *listed) {
    EXPECT_EQ(r.FileType, r.FileID == plain ? structs::FileTypeDirectory : structs::FileTypeSkip) << r.Filename;
  }
  EXPECT_FALSE((*tree)->List(depart)) << "a department is not a folder to walk into";
}

TEST_F(RemoteFsListTest, SubtreePagingWithRetries) {
  int64_t top = service_->AddFolder(Service::kRootId, "top");
  int64_t sub = service_->AddFolder(top, "sub");
  for (int i = 0; i < 5200; ++i) service_->AddFile(i % 2 ? sub : top, "f" + std::to_string(i), 1, "");
  auto fs = NewFs();
  ASSERT_TRUE(fs->Config().HasListBatch);
  // The fake answers a call with the first rule that matches and counts the
  // later rules only on calls the earlier ones let through: four rules for
  // the second call fail calls 2 to 5.
  for (int i = 0; i < 4; ++i) cloud_->InjectFault("/file/happy-family", fakecloud::Fault{.Status = 500}, 2);
  cloud_->ClearCalls();
  std::vector<int64_t> progress;
  auto tree = fs->FileListBatch(Background(), top, [&](int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(tree) << tree.error().Message();
  EXPECT_EQ(CallsTo("/file/happy-family"), 6);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::nanoseconds>(4, std::chrono::seconds(2)));
  EXPECT_EQ(progress, std::vector<int64_t>{5000});
  for (const auto& c : cloud_->Calls()) EXPECT_NE(c.RawQuery.find("Limit=5000"), std::string::npos);

  auto topList = (*tree)->List(top);
  ASSERT_TRUE(topList);
  EXPECT_EQ(topList->size(), 2601u);  // sub and the even files
  auto subList = (*tree)->List(sub);
  ASSERT_TRUE(subList);
  EXPECT_EQ(subList->size(), 2600u);
  for (const auto& r : *subList) EXPECT_EQ(r.Path, (*tree)->GetPath().NewChild("sub").NewChild(r.Filename));

  // Five failures of one page end the listing.
  sleeps_.clear();
  cloud_->InjectFault("/file/happy-family", fakecloud::Fault{.Status = 500}, 0);
  auto failed = fs->FileListBatch(Background(), top, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(sleeps_.size(), 5u);
  cloud_->ClearFaults();

  auto none = FsWith({})->FileListBatch(Background(), top, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "list-batch is unavailable");
}

}  // namespace
}  // namespace orvane::sync
