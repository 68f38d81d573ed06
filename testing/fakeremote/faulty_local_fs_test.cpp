/*
 * Checks the faulty file system and the editor against real files in a temporary folder. Each test
 * starts from the same small tree, acts through the wrapper or the editor, and then compares the
 * folder, the trash or the mutation log with an expected text. A Result is true on success while
 * an Error is true on failure, which is why success is EXPECT_TRUE for Create but ASSERT_FALSE for
 * Remove.
 */
#include "testing/fakeremote/faulty_local_fs.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/pkg/win/sys.h"
#include "testing/fakeremote/local_editor.h"

namespace orvane::fakeremote {
namespace {

namespace fs = std::filesystem;
using structs::NewPath;

class FaultyLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/faultylocal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
    fs::create_directories(root_);
    auto t = ParseTree("A/a1 = 4*a; A/a2 = 4*b; B/b1 = 1*b; c = 3*c");
    ASSERT_TRUE(t);
    ASSERT_FALSE(WriteDirTree(root_, *t));
    // The trash lies beside the root, not in it, so removed entries do not show up when the root
    // is read back.
    local_ = std::make_unique<FaultyLocalFs>(root_, dir_ + "/trash");
  }
  void TearDown() override {
    // Destroying the wrapper here runs its check for unfired rules while the test can still be
    // failed by it.
    local_.reset();
    fs::remove_all(dir_);
  }
  structs::Path P(const std::string& rel) { return NewPath(root_ + "/" + rel); }

  std::string dir_, root_;
  std::unique_ptr<FaultyLocalFs> local_;
};

TEST_F(FaultyLocalTest, RemoveGoesToAnInspectableTrash) {
  ASSERT_FALSE(local_->Remove(P("A")));
  ASSERT_FALSE(local_->Remove(P("c")));
  ASSERT_FALSE(local_->Remove(P("missing")));  // no error, nothing logged
  // Puts c back with other content, so that the second removal has to get its own slot and the
  // name c~2.
  ASSERT_FALSE(WriteDirTree(root_, *ParseTree("c = 1*z")));
  ASSERT_FALSE(local_->Remove(P("c")));
  EXPECT_TREE(local_->TrashTree(), "A/; A/a1 = 4*a; A/a2 = 4*b; c = 3*c; c~2 = 1*z");
  EXPECT_TREE(*ReadDirTree(root_), "B/b1 = 1*b");
  EXPECT_EQ(local_->MutationLog(), "Remove A; Remove c; Remove c");
}

TEST_F(FaultyLocalTest, InjectedErrorsAreTheSystemsOwn) {
  // Once(2) lets the first matching call pass, fails the second and lets the third pass: n1 and n3
  // are created, n2 is not.
  auto nospace = local_->Inject(LocalOp::Create, Below("A"), ENOSPC, Once(2));
  auto denied = local_->Inject(LocalOp::Move, At("B/b1"), EACCES);
  auto gone = local_->Inject(LocalOp::GetFileInfo, At("c"), ENOENT, Once());
  EXPECT_TRUE(local_->Create(P("A/n1")));
  auto full = local_->Create(P("A/n2"));
  ASSERT_FALSE(full);
  EXPECT_EQ(win::ErrnoOf(full.error()), ENOSPC);
  EXPECT_FALSE(fs::exists(root_ + "/A/n2"));
  EXPECT_TRUE(local_->Create(P("A/n3")));
  // The target path counts for a move as well as the source.
  Error refused = local_->Move(P("c"), P("B/b1"));
  EXPECT_EQ(win::ErrnoOf(refused), EACCES);
  EXPECT_TRUE(fs::exists(root_ + "/c"));
  auto info = local_->GetFileInfo(P("c"));
  ASSERT_FALSE(info);
  EXPECT_TRUE(local_->IsNoSuchFileError(info.error()));
  // The rule was used up by the call before, so the same lookup now reaches the real file.
  EXPECT_TRUE(local_->GetFileInfo(P("c")));
  EXPECT_TRUE(local_->Fired(nospace) && local_->Fired(denied) && local_->Fired(gone));
  // Neither the failed Create and Move nor the lookups appear.
  EXPECT_EQ(local_->MutationLog(), "Create A/n1; Create A/n3");
}

TEST_F(FaultyLocalTest, HooksInodeZeroAndExclusiveOpens) {
  std::vector<std::string> seen;
  local_->Before(LocalOp::Move, Below(""), [&](const std::string& p) {
    // Filling seen from inside the call proves the hook ran, and with the source path rather than
    // the target.
    seen.push_back(p);
    // Another program writes the target meanwhile; the move replaces it.
    ASSERT_FALSE(WriteDirTree(root_, *ParseTree("B/b2 = \"theirs\"")));
  }, Once());
  ASSERT_FALSE(local_->Move(P("c"), P("B/b2")));
  EXPECT_EQ(seen, std::vector<std::string>{"c"});
  EXPECT_TREE(*ReadDirTree(root_), "A/a1 = 4*a; A/a2 = 4*b; B/b1 = 1*b; B/b2 = 3*c");

  EXPECT_NE(local_->GetFileInfo(P("B/b1"))->Inode, 0u);
  local_->SetInodeZero(true);
  EXPECT_EQ(local_->GetFileInfo(P("B/b1"))->Inode, 0u);
  auto list = local_->List(P("A"), nullptr);
  ASSERT_TRUE(list);
  for (const auto& e : *list) EXPECT_EQ(e.Inode, 0u);

  local_->HoldExclusive("B/b1", true);
  EXPECT_TRUE(local_->IsOpenInExclusiveMode(P("B/b1")));
  EXPECT_FALSE(local_->IsOpenInExclusiveMode(P("A")));
  EXPECT_FALSE(local_->Open(P("B/b1")));
  // Here true means an Error came back: the held file can be neither moved nor removed.
  EXPECT_TRUE(local_->Move(P("B/b1"), P("B/x")));
  EXPECT_TRUE(local_->Remove(P("B/b1")));
  local_->HoldExclusive("B/b1", false);
  EXPECT_FALSE(local_->IsOpenInExclusiveMode(P("B/b1")));
  EXPECT_TRUE(local_->Open(P("B/b1")));
}

TEST_F(FaultyLocalTest, EditorKeepsOrChangesIdentityAndStampsFakeTime) {
  auto clock = std::make_shared<libs::FakeClock>();
  LocalEditor ed(root_, clock);
  auto inode = [&](const char* p) { return local_->GetFileInfo(P(p))->Inode; };
  uint64_t before = inode("c");
  ASSERT_FALSE(ed.Edit("c", "edited"));
  EXPECT_EQ(inode("c"), before);
  ASSERT_FALSE(ed.Replace("c", "replaced"));
  // The new file is written while the old one still exists, so the two cannot share an inode
  // number.
  EXPECT_NE(inode("c"), before);
  ASSERT_FALSE(ed.Put("N/new", "n"));
  EXPECT_TRUE(ed.Put("N/new", "again"));  // Put never replaces
  ASSERT_FALSE(ed.Move("N", "M"));
  ASSERT_FALSE(ed.Remove("A"));
  ASSERT_FALSE(ed.Mkdir("E/F"));
  auto t = ReadDirTree(root_, true);
  ASSERT_TRUE(t);
  EXPECT_TREE(*t, "B/b1 = 1*b; E/F/; M/new = \"n\"; c = \"replaced\"");
  // Each write took the fake clock's time, to the nanosecond.
  EXPECT_EQ(t->Find("M/new")->attrs.at("mtime"), std::to_string(clock->UnixNano()));
  // Edit, Replace and the first Put each moved the clock on by one second. The second Put failed
  // at open, before the clock is touched, and Move, Remove and Mkdir do not use it, so c is
  // exactly one second older than M/new.
  EXPECT_EQ(t->Find("c")->attrs.at("mtime"), std::to_string(clock->UnixNano() - 1000000000));
}

}  // namespace
}  // namespace orvane::fakeremote
