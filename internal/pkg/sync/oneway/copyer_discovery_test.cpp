/*
 * Checks which instruction an entry gets and what a whole pass makes of it. The table calls
 * decideCopyInstruction on entries built by hand; the other tests go through the fixture. There,
 * Start sets up a tree that already has records, the test changes one side behind the engine's
 * back, and Pass returns what ran, to be compared with the records, the errors and the trees. The
 * excludes and delete options are set before Start. Passes in one test build on each other,
 * because the records one leaves are the baseline of the next.
 */
#include "internal/pkg/sync/oneway/copyer_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/oneway/oneway_test_util.h"

namespace orvane::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using structs::Instruction;
using structs::NewPath;

// The decision for an entry with a record, on each side of the walk.
TEST(DecideCopyInstruction, Table) {
  // The baseline that the rows differ from. Its local and remote times are unlike on purpose: an
  // upload compared with 200 instead of 100 would turn "up: unchanged" into an update.
  structs::DbFileInfo file;
  file.Path = NewPath("f");
  file.FileType = structs::FileTypeFile;
  file.Size = 10;
  file.LocalModTime = 100;
  file.RemoteModTime = 200;
  file.Hash = structs::ParseHash("abc");
  // Copied from the file, so the folder record keeps both times and the hash; only type and size
  // differ.
  structs::DbFileInfo dir = file;
  dir.FileType = structs::FileTypeDirectory;
  dir.Size = 0;

  // Sets no hash, so an upload row has no content to compare. That is why time 101 with the same
  // size 10 expects a full update.
  auto localOf = [](structs::FileType t, int64_t time, int64_t size) {
    structs::LocalFileInfo l;
    l.Path = NewPath("f");
    l.FileType = t;
    l.ModTime = time;
    l.Size = size;
    return l;
  };
  auto remoteOf = [](structs::FileType t, int64_t time, int64_t size, std::string hash) {
    structs::RemoteFileInfo r;
    r.FileID = 5;
    r.FileType = t;
    r.ModTime = time;
    r.Size = size;
    r.Hash = structs::ParseHash(hash);
    return r;
  };
  const auto F = structs::FileTypeFile, D = structs::FileTypeDirectory;
  struct Row {
    const char* name;
    structs::Direction direction;
    structs::DbFileInfo record;
    std::optional<structs::LocalFileInfo> local;
    std::optional<structs::RemoteFileInfo> remote;
    Instruction want;
  };
  // Where a row fills in both sides, the destination is a decoy: "up: unchanged" has a remote file
  // with time 999, size 1 and another hash, and still expects no work. On the way down the hash
  // settles a moved time: 201 against 200 with hash abc is metadata only, with abd an update. With
  // equal times, size 12 against 10 is enough for an update.
  const std::vector<Row> rows{
      {"up: source gone", structs::DirectionUp, file, std::nullopt, remoteOf(F, 200, 10, "abc"),
       structs::InstructionDelete},
      {"up: file became folder", structs::DirectionUp, file, localOf(D, 100, 0), std::nullopt,
       structs::InstructionChangeType},
      {"up: folder time", structs::DirectionUp, dir, localOf(D, 101, 0), std::nullopt,
       structs::InstructionUpdateMetadata},
      {"up: file time, never by content", structs::DirectionUp, file, localOf(F, 101, 10), std::nullopt,
       structs::InstructionUpdate},
      {"up: size only", structs::DirectionUp, file, localOf(F, 100, 11), std::nullopt, structs::InstructionUpdate},
      {"up: unchanged", structs::DirectionUp, file, localOf(F, 100, 10), remoteOf(F, 999, 1, "zzz"),
       structs::InstructionNone},
      {"down: source gone", structs::DirectionDown, file, localOf(F, 100, 10), std::nullopt,
       structs::InstructionDelete},
      {"down: folder became file", structs::DirectionDown, dir, std::nullopt, remoteOf(F, 200, 3, "x"),
       structs::InstructionChangeType},
      {"down: time, same hash", structs::DirectionDown, file, std::nullopt, remoteOf(F, 201, 10, "abc"),
       structs::InstructionUpdateMetadata},
      {"down: time, no hash", structs::DirectionDown, file, std::nullopt, remoteOf(F, 201, 10, ""),
       structs::InstructionUpdate},
      {"down: time, other hash", structs::DirectionDown, file, std::nullopt, remoteOf(F, 201, 10, "abd"),
       structs::InstructionUpdate},
      {"down: size only", structs::DirectionDown, file, std::nullopt, remoteOf(F, 200, 12, "abd"),
       structs::InstructionUpdate},
      {"down: unchanged", structs::DirectionDown, file, localOf(F, 1, 1), remoteOf(F, 200, 10, "abc"),
       structs::InstructionNone},
  };
  for (const auto& row : rows) {
    fileEntry e;
    e.db = row.record;
    // A side the row leaves out is not assigned at all, which is how the entry says that it does
    // not exist there.
    if (row.local) e.local = *row.local;
    if (row.remote) e.remote = *row.remote;
    EXPECT_EQ(decideCopyInstruction(e, row.direction).String(), row.want.String()) << row.name;
  }
}

class CopyDiscoveryTest : public testutil::OneWayTest {
 public:
  // Drops metadata updates of files as well as folders, so a test that filters its result this way
  // cannot tell whether one ran.
  static std::vector<std::string> withoutFolderTimes(std::vector<std::string> ran) {
    std::erase_if(ran, [](const std::string& s) { return s.starts_with("update-metadata "); });
    return ran;
  }
};

TEST_F(CopyDiscoveryTest, UploadWalkStoresTasksForWhatChangedAndSkipsWhatMustNotGo) {
  // X and X/x are in the starting tree and have records, so the test also shows that excluding a
  // path does not cost it the records it has.
  excludes = {NewPath("X")};
  Start(structs::SyncModeUp, "A/; A/a = 4*a; B/; B/b = 4*b; X/; X/x = 1*x; top = 3*t");
  ASSERT_FALSE(local->Put("A/new", "nnnnn"));
  // Grows from 4 to 8 bytes, so the change shows by size even if the clock is still in the same
  // second.
  ASSERT_FALSE(local->Edit("B/b", "bbbbbbbb"));
  ASSERT_FALSE(local->Put("C/c", "cc"));
  ASSERT_FALSE(local->Put("X/y", "1*y"));       // below an excluded path
  ASSERT_FALSE(local->Put("link.LNK", "1*l"));  // shortcuts never go
  ASSERT_FALSE(local->Remove("top"));           // deletions are not propagated here
  // Named before the file is written, so no pass can see A/busy without its exclusion. It ends
  // with neither a task nor a record.
  view->AddTempExcludeFile("A/busy");
  ASSERT_FALSE(local->Put("A/busy", "1*b"));

  // (Whether a folder's own time moved depends on the real clock's second.)
  EXPECT_THAT(withoutFolderTimes(Pass()), UnorderedElementsAre("new A/new", "update B/b", "new C", "new C/c"));
  EXPECT_THAT(takeErrors(), IsEmpty());
  EXPECT_EQ(recordPaths(), "A/; A/a; A/new; B/; B/b; C/; C/c; X/; X/x") << "top lost only its record";
  EXPECT_EQ(remote->MutationLog(), "");
  // The sizes of A/new, B/b and C/c. B/b counts with its full 8 bytes, not with the 4 it grew by,
  // and the folder C adds nothing.
  EXPECT_EQ(engine->LastSession()->TransferSize(), 5 + 8 + 2);

  // Nothing changed since: a quiet pass.
  EXPECT_THAT(withoutFolderTimes(Pass()), IsEmpty());
}

TEST_F(CopyDiscoveryTest, SizeOnlyChangeWithinTheSameSecondIsUploaded) {
  Start(structs::SyncModeUp, "f = \"abcd\"");
  // The time has to be read before the edit, which moves it. Putting it back afterwards leaves the
  // size, 4 bytes to 6, as the one difference from the record.
  struct stat st {};
  ASSERT_EQ(stat((root + "/f").c_str(), &st), 0);
  ASSERT_FALSE(local->Edit("f", "abcdef"));
  const struct timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/f").c_str(), times, 0), 0);
  EXPECT_THAT(Pass(), ElementsAre("update f"));
}

TEST_F(CopyDiscoveryTest, DownloadWalkReadsOnlyTheServiceAndRefusesUnusableEntries) {
  Start(structs::SyncModeDown, "A/; A/a = 4*a; same = 2*s", "A/n = 3*n; R/; R/r = 1*r");
  ASSERT_FALSE(local->Put("localonly", "1*l"));      // never read
  ASSERT_FALSE(remote->Other().Remove("same"));      // only the record goes
  // Spoils one entry in the listing of R. R itself is named in its parent's listing, so it is
  // still created while its child is refused.
  auto rule = remote->Inject(fakeremote::Op::List, fakeremote::At("R"),
                             fakeremote::Fault{fakeremote::Fault::DropField, {}, 4});  // nameless entry
  const auto ran = Pass();
  // A superset, because folder time updates may run as well. The next check looks for "R/" with
  // the slash, which matches whatever lies below R but not "new R".
  EXPECT_THAT(ran, ::testing::IsSupersetOf({"new A/n", "new R"}));
  EXPECT_THAT(ran, ::testing::Not(::testing::Contains(::testing::HasSubstr("R/"))));
  EXPECT_TRUE(remote->Fired(rule));
  const auto errors = takeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].Message().find("cannot be copied"), std::string::npos) << errors[0].Message();
  // "same" lost its record and "localonly" never gained one.
  EXPECT_EQ(recordPaths(), "A/; A/a; A/n; R/");
  EXPECT_EQ(localListings(), 0) << "a download walk never lists the local side";
}

// A listing that names the listed folder as its own entry would make the
// walk go down for ever: the entry is refused and the walk ends.
TEST_F(CopyDiscoveryTest, DownloadWalkRefusesAFolderListedInsideItself) {
  Start(structs::SyncModeDown, "", "R/; R/S/; R/S/s = 1*s");
  auto rule = remote->Inject(fakeremote::Op::List, fakeremote::At("R"),
                             fakeremote::Fault{fakeremote::Fault::DropField, {}, 5});
  const auto ran = Pass();
  // Without this check the test could pass on an ordinary listing that the fault never touched.
  EXPECT_TRUE(remote->Fired(rule));
  EXPECT_THAT(ran, ::testing::Contains("new R"));
  EXPECT_THAT(ran, ::testing::Not(::testing::Contains(::testing::HasSubstr("R/"))));
  EXPECT_FALSE(takeErrors().empty());
}

// The program's own removal after an upload is never taken for the user's:
// with deletions propagated, the uploaded copy stays on the service.
TEST_F(CopyDiscoveryTest, DeleteAfterUploadNeverDeletesTheUploadedCopy) {
  // Both options are on, so a file removed after its upload would become a remote delete if its
  // record stayed behind.
  deleteAfterUpload = true;
  propagateDelete = true;
  Start(structs::SyncModeUp, "A/; A/a = 4*a; gone = 3*g; other = 3*o; top = 3*t");
  ASSERT_FALSE(remote->Other().Remove("gone"));          // no longer on the service
  ASSERT_FALSE(remote->Other().Edit("other", "OTHER!"));  // other content there now

  EXPECT_THAT(Pass(), IsEmpty());
  // Only the files whose remote copy still matches go to the trash. "gone" and "other" have no
  // equal copy on the service, so they stay in place with their records.
  EXPECT_TREE(localFs->TrashTree(), "A/a = 4*a; top = 3*t");
  auto now = fakeremote::ReadDirTree(root);
  ASSERT_TRUE(now);
  EXPECT_TREE(*now, "A/; gone = 3*g; other = 3*o");
  // The records of A/a and top went together with the files, so the next pass has nothing from
  // which to conclude a deletion.
  EXPECT_EQ(recordPaths(), "A/; gone; other");

  // The user deletes the emptied folder: its backups stay on the service.
  ASSERT_FALSE(local->Remove("A"));
  // A still had a record and its folder is gone, yet no delete runs even with deletions
  // propagated, since that would take A/a on the service with it.
  EXPECT_THAT(Pass(), IsEmpty());
  EXPECT_EQ(remote->MutationLog(), "");
  EXPECT_TREE(remote->Snapshot(), "A/; A/a = 4*a; other = \"OTHER!\"; top = 3*t");
  EXPECT_EQ(recordPaths(), "gone; other");
}

TEST_F(CopyDiscoveryTest, EmptiedRootStopsAPassThatWouldDeleteUntilItIsAccepted) {
  propagateDelete = true;
  Start(structs::SyncModeUp, "A/; A/a = 4*a; b = 2*b");
  EXPECT_THAT(Pass(), IsEmpty());  // records the root's identity
  ASSERT_FALSE(local->Remove("A"));
  ASSERT_FALSE(local->Remove("b"));

  EXPECT_THAT(Pass(), IsEmpty());
  auto errors = takeErrors();
  ASSERT_EQ(errors.size(), 1u);
  // The cause travels inside a stop error, so the payload is checked for null before its inner
  // error is compared.
  const auto* stop = errors[0].payload<ErrNoRetryableStop>();
  ASSERT_NE(stop, nullptr) << errors[0].Message();
  EXPECT_TRUE(stop->err.SameAs(ErrLocalRootEmptied));
  // The stopped pass keeps all three records; without them the accepted pass below could not find
  // what was deleted.
  EXPECT_EQ(recordPaths(), "A/; A/a; b");

  // Started by hand: the deletions go, the folder as one task and not walked.
  view->AcceptLocalRootOnce();
  // A/a gets no task of its own, because deleting A covers it.
  EXPECT_THAT(Pass(), UnorderedElementsAre("delete A", "delete b"));
  EXPECT_THAT(takeErrors(), IsEmpty());
}

TEST_F(CopyDiscoveryTest, UnchangedFoldersAreWalkedOnlyTowardsChangedPaths) {
  Start(structs::SyncModeUp, "A/; A/S/; A/S/s = 1*s; B/; B/b = 1*b");
  // Edits in place leave the folders' times alone.
  ASSERT_FALSE(local->Edit("A/S/s", "22"));
  ASSERT_FALSE(local->Edit("B/b", "22"));
  // Naming the file is enough to lead the walk through A and A/S, whose own times did not move. B
  // is not on the way to it, so the edit of B/b goes unnoticed in this pass.
  PathSet changed{NewPath("A/S/s")};
  EXPECT_THAT(Pass(changed), ElementsAre("update A/S/s"));
  // Without a set of changed paths the walk reaches B as well. A/S/s does not come up again, as
  // the pass before brought its record up to date.
  EXPECT_THAT(Pass(), ElementsAre("update B/b"));
}

}  // namespace
}  // namespace orvane::sync
