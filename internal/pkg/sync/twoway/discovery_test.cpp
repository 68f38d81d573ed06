/*
 * Checks how a sync pass turns the local file, the remote entry and the stored record of each path
 * into planned items, compared as short lines such as "d/f: update/up". The whole-pass tests lay
 * out a tree with Start, change one side or both and then run Pass. The decision tests skip the
 * walk and give one hand-made entry to processFile through decide, and the last tests call
 * finalize, countJobFailure and createDiscoveryParam directly. The fixtures share the root folder,
 * the record store, the view and the fake remote, so a changed remote or resolver has to be
 * followed by makeView before the next decision. The dirty paths are the second result to watch:
 * an entry that cannot be settled now is kept there for a later pass.
 */
#include "internal/pkg/sync/twoway/discovery.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/twoway/blacklist.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/hash_tool.h"
#include "internal/pkg/sync/twoway/discovery_phrase.h"
#include "internal/pkg/sync/twoway/merge_engine.h"
#include "internal/pkg/sync/twoway/progressbar.h"
#include "internal/pkg/sync/twoway/scenario_test_util.h"
#include "internal/pkg/sync/twoway/twoway_test_util.h"
#include "testing/fakeremote/fake_remote_fs.h"
#include "testing/fakeremote/faulty_local_fs.h"
#include "testing/fakeremote/local_editor.h"

namespace orvane::sync {

// Reaches the lists a directory walk keeps, to feed the decision table
// directly.
class discoveryTestPeer {
 public:
  // Takes the place of the listing step, so it has to run before processFile. What a decision
  // looks up among the siblings, such as a conflict copy, has to be in these lists, because no
  // folder is listed for it.
  static void setLists(discoveryImp& d, std::vector<structs::LocalFileInfo> local,
                       std::vector<structs::DbFileInfo> records) {
    d.localList_ = std::move(local);
    d.dbList_ = std::move(records);
  }
  // Gives the walk the item already decided for its folder, which an entry below a renamed folder
  // needs to work out its own move.
  static void setParentItem(discoveryImp& d, structs::OrvaneItem item) { d.parentSyncItem_ = std::move(item); }
};

namespace {

using fakeremote::FakeRemoteFs;
using structs::Instruction;
using structs::NewPath;
using structs::OrvaneItem;
using structs::Path;

using testutil::describe;
using testutil::describeAll;

// Adds nothing to the scenario fixture. It gives the whole-pass tests their own suite name and
// serves DecisionTest as a base.
class DiscoveryTest : public testutil::scenarioTest {};

// Unchanged files produce no item while unchanged folders still appear as none/none, so A/a1,
// A/sub/s and top are missing from the expected list although all of them were compared.
TEST_F(DiscoveryTest, AQuietTreeDecidesOnlyItsFolders) {
  Start("A/; A/a1 = 4*a; A/sub/; A/sub/s = \"s\"; B/; top = 3*t");
  EXPECT_EQ(Pass(), (std::vector<std::string>{"A: none/none", "A/sub: none/none", "B: none/none"}));
  EXPECT_TRUE(takeErrors().empty());
  EXPECT_TRUE(remote->MutationLog().empty());
}

// One pass over five independent changes. A/a3 and B/b1 show that the direction names the side
// that has to follow: a remote delete goes down, a local delete goes up.
TEST_F(DiscoveryTest, ChangesOnEitherSideAreDecidedPerEntry) {
  Start("A/; A/a1 = 4*a; A/a2 = 4*b; A/a3 = 4*c; B/; B/b1 = 4*d; B/b2 = 4*e; top = 3*t");
  // The editing calls return a value that tests true on failure, so ASSERT_FALSE means that the
  // step worked. A failed setup step ends the test before it can compare a wrong plan.
  ASSERT_FALSE(local->Edit("A/a1", "LLLLL"));           // local edit
  ASSERT_FALSE(remote->Other().Edit("A/a2", "RRRRRR"));  // remote edit
  ASSERT_FALSE(remote->Other().Remove("A/a3"));          // remote delete
  ASSERT_FALSE(local->Remove("B/b1"));                   // local delete
  ASSERT_FALSE(local->Replace("top", "ttt"));            // same bytes, new inode
  EXPECT_EQ(Pass(), (std::vector<std::string>{
                        "A: none/none",
                        "A/a1: update/up",
                        "A/a2: update/down",
                        "A/a3: delete/down",
                        "B: update-metadata/up",  // its time changed with the deletion
                        "B/b1: delete/up",
                        "top: update-metadata/up",
                    }));
}

TEST_F(DiscoveryTest, EditWithinTheSameSecondAndSizeIsSeen) {
  Start("f = \"abcd\"");
  // Same size, same second: only the nanoseconds (and the change time) tell.
  auto before = localFs->GetFileInfo(NewPath(root + "/f"));
  // ModTime from this read is in whole seconds and is put back below, so the edited file shows the
  // same second as the recorded one.
  ASSERT_TRUE(before);
  {
    // Mode "r+" overwrites in place without truncating: the inode stays and the size stays 4, so
    // neither can give the edit away.
    std::FILE* fh = std::fopen((root + "/f").c_str(), "r+");
    ASSERT_NE(fh, nullptr);
    std::fputs("wxyz", fh);
    std::fclose(fh);
    // Access and modification time both become the old second plus 500 nanoseconds. This has to
    // come after fclose, since the buffered bytes are written at the close at the latest and that
    // write would set the time again.
    struct timespec times[2] = {{before->ModTime, 500}, {before->ModTime, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/f").c_str(), times, 0), 0);
  }
  EXPECT_EQ(Pass(), std::vector<std::string>{"f: update/up"});
}

// The new file sits two levels below the deleted folder, so the walk has to go on under a planned
// delete to find it. A/deep turns from a delete into new/up, while A/a1 and A/deep/d keep their
// deletes.
TEST_F(DiscoveryTest, DeletedFolderIsWalkedSoNewEntriesInsideAreSeen) {
  Start("A/; A/a1 = 4*a; A/deep/; A/deep/d = 4*d; B/; B/b = 4*b");
  ASSERT_FALSE(remote->Other().Remove("A"));
  ASSERT_FALSE(local->Put("A/deep/new", "8*L"));
  auto decided = Pass();
  // The folder's delete is planned, but each entry below it is decided on
  // its own: the folder that gained a file is made again remotely.
  EXPECT_EQ(decided, (std::vector<std::string>{"A: delete/down", "A/a1: delete/down", "A/deep: new/up",
                                               "A/deep/d: delete/down", "A/deep/new: new/up", "B: none/none"}));
}

TEST_F(DiscoveryTest, LocallyDeletedFolderListsTheRemoteSide) {
  Start("A/; A/a1 = 4*a; A/a2 = 4*b; keep = 1*k");
  ASSERT_FALSE(local->Remove("A"));
  // The new content is 4 bytes long, like the old "bbbb", so the size cannot show this edit.
  ASSERT_FALSE(remote->Other().Edit("A/a2", "RRRR"));
  // The remote edit inside the locally deleted folder comes back down.
  EXPECT_EQ(Pass(), (std::vector<std::string>{"A: delete/up", "A/a1: delete/up", "A/a2: update/down"}));
}

// The twins stand on the local side, and both spellings end up dirty without an item. The remote
// edit of d/other proves that the rest of the folder is still decided, and d itself goes up as
// metadata because the new file changed its time.
TEST_F(DiscoveryTest, CaseTwinsAreLeftAloneAndReported) {
  Start("d/; d/A.txt = 4*a; d/other = 4*o");
  ASSERT_FALSE(local->Put("d/a.txt", "5*b"));
  ASSERT_FALSE(remote->Other().Edit("d/other", "OOOO1"));
  EXPECT_EQ(Pass(), (std::vector<std::string>{"d: update-metadata/up", "d/other: update/down"}));
  EXPECT_EQ(dirtyPaths(), (std::vector<std::string>{"d/A.txt", "d/a.txt"}));
  // Collected over all messages of this type, since the one about letter case need not be the
  // first or the last.
  bool reported = false;
  for (const auto& e : events.ofType(EventScanFileMessage)) {
    reported |= e.Detail["Message"].get<std::string>().find("letter case") != std::string::npos;
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(remote->MutationLog().empty());
}

TEST_F(DiscoveryTest, RemoteEntryWithoutIdsIsRefusedAndThePassGoesOn) {
  fakeremote::FakeRemoteOptions opt;
  // The fault below is tied to the List operation, so batch listing is switched off to make the
  // folder go through that call.
  opt.hasListBatch = false;
  Start("d/; d/x = 4*x; d/y = 4*y", opt);
  ASSERT_FALSE(remote->Other().Edit("d/y", "yyyyy"));
  // The fault is aimed at the listing of d alone. The listing of the root stays whole, so d itself
  // can still be paired.
  remote->Inject(fakeremote::Op::List, fakeremote::At("d"), fakeremote::Fault{fakeremote::Fault::DropField, {}, 1});
  auto decided = Pass();
  // Without ids nothing in d can be paired; nothing is deleted or fetched.
  for (const auto& line : decided) EXPECT_EQ(line.rfind("d/", 0), std::string::npos) << line;
  // The refusal has to leave a dirty path behind, or the remote edit of d/y would be forgotten
  // once this pass ends.
  EXPECT_FALSE(dirtyPaths().empty());
  EXPECT_TRUE(remote->MutationLog().empty());
}

// A listing that names the listed folder (or one above it) as its own entry
// would make the walk go down for ever: the entry is refused instead.
TEST_F(DiscoveryTest, FolderListedInsideItselfIsRefused) {
  fakeremote::FakeRemoteOptions opt;
  opt.hasListBatch = false;
  Start("d/; d/x = 4*x", opt);
  ASSERT_FALSE(remote->Other().Mkdir("d/s"));
  ASSERT_FALSE(remote->Other().Mkdir("d/s/t"));
  // Gives the innermost folder some content, so that a walk that did go down would have something
  // to report.
  ASSERT_FALSE(remote->Other().Put("d/s/t/f", "2*f"));
  // Every listing of s names t with the id of s: without a guard the walk
  // would go d/s/t/t/t/... for ever.
  remote->Inject(fakeremote::Op::List, fakeremote::At("d/s"), fakeremote::Fault{fakeremote::Fault::DropField, {}, 5});
  auto decided = Pass();
  // The folder d/s came from a sound listing of d and is still planned as new. What is refused is
  // its content.
  EXPECT_NE(std::find(decided.begin(), decided.end(), "d/s: new/down"), decided.end());
  // Calling rfind with position 0 matches at the very start or not at all, which makes it a test
  // for the prefix "d/s/".
  for (const auto& line : decided) EXPECT_EQ(line.rfind("d/s/", 0), std::string::npos) << line;
  EXPECT_FALSE(dirtyPaths().empty());
  EXPECT_TRUE(remote->MutationLog().empty());
}

// Both cases run in order on the same tree and record store: the second starts from the root that
// the first left emptied and accepted. Each one checks the refusal twice and then the acceptance.
TEST_F(DiscoveryTest, EmptiedOrReplacedRootStopsUntilAcceptedByHand) {
  Start("A/; A/a1 = 4*a; top = 1*t");
  // The size is 1 because the quiet tree yields an item for folder A and none for the files A/a1
  // and top.
  ASSERT_EQ(Pass().size(), 1u);  // the first pass stores the root's identity

  struct {
    const char* name;
    // Kept as a function so that the change happens when the loop reaches the case, not while the
    // table is built. Otherwise both changes would be made before the first pass.
    std::function<void()> change;
    const Error& want;
  } cases[] = {
      {"emptied",
       [&] {
         ASSERT_FALSE(local->Remove("A"));
         ASSERT_FALSE(local->Remove("top"));
       },
       ErrLocalRootEmptied},
      {"replaced",
       [&] {
         // The old root is moved aside instead of deleted. While it still exists, the new folder
         // at the same path cannot be given its inode number.
         std::filesystem::rename(root, tmp.path() + "/old-root");
         std::filesystem::create_directories(root);
         // Puts a file in the new root so that it is not empty. This case must be told apart from
         // the emptied one.
         ASSERT_FALSE(local->Put("unrelated", "1*u"));
       },
       ErrLocalRootReplaced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A start by hand while the root is fine accepts nothing in advance.
    view->AcceptLocalRootOnce();
    // The acceptance just given has no change to accept yet. The refusal below therefore also
    // proves that it was not saved up for the change made here.
    c.change();
    EXPECT_TRUE(Pass().empty());
    auto errs = takeErrors();
    ASSERT_EQ(errs.size(), 1u);
    // The pass reports a stop error that wraps the cause. As finds the wrapper by its type, and Is
    // then compares the error inside it with the expected one.
    auto* stop = As<ErrNoRetryableStop>(errs[0]);
    ASSERT_NE(stop, nullptr) << errs[0].Message();
    EXPECT_TRUE(Is(stop->err, c.want)) << stop->err.Message();
    EXPECT_TRUE(remote->MutationLog().empty());
    // Still refused on the next pass, until the folder is started by hand.
    EXPECT_TRUE(Pass().empty());
    EXPECT_EQ(takeErrors().size(), 1u);
    view->AcceptLocalRootOnce();
    // After the acceptance the same state gives a plan instead of an error, so what held the pass
    // back was the check of the root alone.
    EXPECT_FALSE(Pass().empty());
    EXPECT_TRUE(takeErrors().empty());
  }
}

// The remote name is "bad", the byte 1, then "name". The hex escape in the literal ends before the
// n, because n is not a hex digit.
TEST_F(DiscoveryTest, HostileRemoteNamesAreRefused) {
  Start("d/; d/ok = 1*o");
  // A name with a control character: never mapped to a local path.
  ASSERT_FALSE(remote->Other().Put("d/bad\x01name", "1*b"));
  auto decided = Pass();
  EXPECT_EQ(decided, std::vector<std::string>{"d: none/none"});
  // The mark lands on the folder d rather than on the entry, whose name gives no usable local
  // path. Marking d is enough for the folder to be looked at again.
  EXPECT_EQ(dirtyPaths(), std::vector<std::string>{"d"});
}

// ---- the decision table, fed directly ----

struct view3 {
  // An empty optional means that the entry does not exist on that side. The braces in the tests
  // fill the struct in the order local, remote, record.
  std::optional<structs::LocalFileInfo> local;
  std::optional<structs::RemoteFileInfo> remote;
  // A missing record is a default value whose IsValid is false, not an empty optional, so the
  // tests write {} for "never synced".
  structs::DbFileInfo db;
};

// Builds matching views of d/f from one record, so that a test spells out just the fields it
// changes. Each call of decide makes a new phrase and a new walk, while the files on disk, the
// store and the dirty paths carry over from one call to the next within a test.
class DecisionTest : public DiscoveryTest {
 public:
  // The base has to be set up first, and makeView has to follow the new remote. This remote holds
  // the folder d and nothing in it, so asking it for the record's file id 500 finds nothing; the
  // delete/down in RemoteSide depends on that.
  void SetUp() override {
    DiscoveryTest::SetUp();
    remote = std::make_shared<FakeRemoteFs>(*fakeremote::ParseTree("d/"));
    makeView();
  }

  // A record of d/f: a file of 4 bytes synced at fixed times.
  static structs::DbFileInfo record(structs::FileType type = structs::FileTypeFile) {
    structs::DbFileInfo d;
    d.FileType = type;
    d.Path = NewPath("d/f");
    d.Filename = "f";
    d.Size = 4;
    // A made-up hash that stands for no bytes written in these tests. That is why "LLLL" counts as
    // changed content although its size of 4 equals the recorded one.
    d.Hash = structs::ParseHash("00000000000000000000000000000001");
    d.Inode = 77;
    d.LocalModTime = 1000;
    d.FileID = 500;
    d.VersionID = 3;
    d.RemoteModTime = 2000;
    // The same id that decide gives to the parent folder d, so the entry appears to be still in
    // its recorded folder.
    d.ParentFileID = 400;
    return d;
  }
  // Copies inode, time, size and type from the record, so the result counts as unchanged until a
  // test alters a field. No hash is set: when one of these fields differs, the decision has to
  // read the file on disk, which is why such tests also pass localBytes.
  static structs::LocalFileInfo localOf(const structs::DbFileInfo& d) {
    structs::LocalFileInfo l;
    l.Path = d.Path;
    l.Filename = d.Filename;
    l.FileType = d.FileType;
    l.Inode = d.Inode;
    l.ModTime = d.LocalModTime;
    l.Size = d.Size;
    return l;
  }
  // The same idea for the service side, but here the hash comes with the entry and nothing has to
  // be read. A test that means a new version has to change VersionID, time and hash itself.
  static structs::RemoteFileInfo remoteOf(const structs::DbFileInfo& d) {
    structs::RemoteFileInfo r;
    r.Path = d.Path;
    r.Filename = d.Filename;
    r.FileType = d.FileType;
    r.FileID = d.FileID;
    r.VersionID = d.VersionID;
    r.ModTime = d.RemoteModTime;
    r.Size = d.Size;
    r.Hash = d.Hash;
    r.ParentFileID = d.ParentFileID;
    // The nick goes into the conflict names of remote versions, so the expected names below are
    // built with "bob".
    r.CreatorNick = "bob";
    return r;
  }

  // Decides one entry of d from the three views; `localBytes` (when set)
  // is written to the real file so that hashing sees it.
  std::vector<std::string> decide(const view3& v, std::optional<std::string> localBytes = std::nullopt,
                                  const discoveryMode& remoteMode = DiscoveryModeNormal,
                                  std::vector<structs::LocalFileInfo> extraLocal = {},
                                  std::vector<structs::DbFileInfo> extraRecords = {},
                                  std::optional<structs::PathTuple> tuple = std::nullopt,
                                  std::function<void(DiscoveryPhrase&, discoveryImp&)> prepare = {}) {
    // Without localBytes the disk is left alone, and a file written by an earlier call is still
    // there. Tests that need an unreadable file therefore remove d/f themselves.
    if (localBytes) {
      std::filesystem::create_directories(root + "/d");
      std::FILE* fh = std::fopen((root + "/d/f").c_str(), "w");
      std::fwrite(localBytes->data(), 1, localBytes->size(), fh);
      std::fclose(fh);
    }
    discoveryPhraseInput pin;
    pin.ctx = Background();
    pin.folderHelper = view;
    pin.remoteFs = remote;
    pin.clock = clock;
    auto phrase = newDiscoveryPhrase(std::move(pin));
    // The folder d stands at the same place in all four views. Its remote id 400 matches
    // ParentFileID in record().
    const structs::PathTuple parent{NewPath("d"), NewPath("d"), structs::RemotePath(NewPath("d"), 400, 0),
                                    NewPath("d")};
    discoveryInput in;
    in.ctx = Background();
    // A raw pointer is handed over, so phrase has to outlive the walk. It is declared before d and
    // is therefore destroyed after it.
    in.discoveryPhrase = phrase.get();
    in.path = parent;
    in.remoteMode = remoteMode;
    in.mustBeRecursive = true;
    in.folderHelper = view;
    in.localFs = localFs;
    in.remoteFs = remote;
    in.logger = libs::NewLogger("test");
    auto d = std::make_shared<discoveryImp>(std::move(in));
    std::vector<structs::LocalFileInfo> locals = std::move(extraLocal);
    // The entry under test also joins the sibling lists, as it would in a real listing of the
    // folder.
    if (v.local) locals.push_back(*v.local);
    std::vector<structs::DbFileInfo> records = std::move(extraRecords);
    if (v.db.IsValid()) records.push_back(v.db);
    discoveryTestPeer::setLists(*d, locals, records);
    // Runs last before the decision, so a test can still override the lists or add what earlier
    // steps of a pass would have left in the phrase.
    if (prepare) prepare(*phrase, *d);
    fileEntry entry;
    if (v.local) entry.local = *v.local;
    if (v.remote) entry.remote = *v.remote;
    entry.db = v.db;
    // The recorded name wins, then the local one, then the remote one. At least one view has to be
    // present: with all three missing, the last choice would read an empty optional.
    const std::string name = v.db.IsValid() ? v.db.Filename : v.local ? v.local->Filename : v.remote->Filename;
    // NewChild takes the names in the order local, record, remote, target, and an empty name
    // stands for a side without the entry. A PathTuple written in braces has another order and
    // starts with the recorded path, so the two must not be mixed up.
    d->processFile(tuple ? *tuple : parent.NewChild(v.local ? name : "", v.db.IsValid() ? name : "",
                                                    v.remote ? name : "", name),
                   entry);
    lastItems = phrase->GetSyncItems();
    return describeAll(lastItems);
  }
  // The items of the latest call of decide, for fields that the described lines do not show. The
  // next call replaces them, so check them before deciding again.
  std::vector<OrvaneItem> lastItems;
};

using lines = std::vector<std::string>;

// The remote view stays equal to the record throughout, so each result comes from the local side
// alone. Time and inode are hints that make the file be hashed; the hash then tells an upload from
// a mere metadata update.
TEST_F(DecisionTest, LocalSide) {
  const auto rec = record();
  auto edited = localOf(rec);
  edited.ModTime += 5;
  auto resaved = edited;  // same bytes as recorded, saved again
  // The recorded hash text in upper case still counts as equal.
  auto sameBytesRec = rec;
  std::string upper = remote->HashOf("abcd");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Taken from the hash of "abcd", the bytes written for this case below. The record and the file
  // on disk then really agree and differ only in the letter case of the text.
  sameBytesRec.Hash = structs::ParseHash(upper);
  auto becameDir = localOf(rec);
  becameDir.FileType = structs::FileTypeDirectory;
  becameDir.Size = 0;
  auto newInode = localOf(rec);
  newInode.Inode = 78;

  EXPECT_EQ(decide({localOf(rec), remoteOf(rec), rec}), lines{});  // an unchanged file is not queued
  EXPECT_EQ(decide({edited, remoteOf(rec), rec}, "LLLL"), lines{"d/f: update/up"});
  // The time and the size match the record here, so the inode 78 instead of 77 is enough to have
  // the file read.
  EXPECT_EQ(decide({newInode, remoteOf(rec), rec}, "LLLL"), lines{"d/f: update/up"});
  // The time is 1005 instead of 1000, but the hash of "abcd" equals the recorded one. The record
  // has to catch up and no content is sent.
  EXPECT_EQ(decide({resaved, remoteOf(sameBytesRec), sameBytesRec}, "abcd"), lines{"d/f: update-metadata/up"});
  EXPECT_EQ(decide({std::nullopt, remoteOf(rec), rec}), lines{"d/f: delete/up"});
  EXPECT_EQ(decide({becameDir, remoteOf(rec), rec}), lines{"d/f: change-type/up"});
  // A file that cannot be hashed is left dirty for a later pass.
  std::filesystem::remove(root + "/d/f");
  // No bytes are passed and d/f is gone from the disk, so the changed time asks for a hash that
  // cannot be made. The result is no item at all rather than a guess.
  EXPECT_EQ(decide({edited, remoteOf(rec), rec}), lines{});
  EXPECT_EQ(dirtyPaths(), lines{"d/f"});
}

TEST_F(DecisionTest, RemoteSide) {
  const auto rec = record();
  auto newVersion = remoteOf(rec);
  newVersion.VersionID = 4;
  newVersion.ModTime = 2100;
  newVersion.Hash = structs::ParseHash("00000000000000000000000000000002");
  auto marked = remoteOf(rec);
  marked.ExtraAttribute.Encrypted = true;
  auto protectedRec = rec;
  protectedRec.ExtraData.PluginDLP.Encrypted = true;
  auto protectedLocal = localOf(rec);
  protectedLocal.ExtraAttribute.Encrypted = true;

  EXPECT_EQ(decide({localOf(rec), newVersion, rec}), lines{"d/f: update/down"});
  // The service carries the encryption mark and the record does not, so the item gets encrypt as
  // its second step. The next check is the mirror image: the local file and the record are marked,
  // the service is not, and the step is decrypt.
  EXPECT_EQ(decide({localOf(rec), marked, rec}), lines{"d/f: update-metadata/up second=encrypt"});
  EXPECT_EQ(decide({protectedLocal, remoteOf(rec), protectedRec}), lines{"d/f: update-metadata/up second=decrypt"});
  // Missing from an unchanged listing: nothing to do.
  EXPECT_EQ(decide({localOf(rec), std::nullopt, rec}, std::nullopt, DiscoveryModeParentNotChanged), lines{});
  // Missing from the listing, and the service does not know the id.
  EXPECT_EQ(decide({localOf(rec), std::nullopt, rec}), lines{"d/f: delete/down"});
  // The service cannot be asked: nothing is deleted.
  remote->Inject(fakeremote::Op::Info, {}, fakeremote::Fails(fakeremote::ErrKind::Network), fakeremote::Once());
  // The same views as in the check before, which gave delete/down. The one difference is that the
  // lookup fails, so a failed lookup must not be read as "the service does not know this id".
  EXPECT_EQ(decide({localOf(rec), std::nullopt, rec}), lines{});
}

TEST_F(DecisionTest, BothSidesChanged) {
  const auto rec = record();
  auto edited = localOf(rec);
  edited.ModTime += 5;
  auto newVersion = remoteOf(rec);
  newVersion.VersionID = 4;
  newVersion.ModTime = 2100;
  newVersion.Hash = structs::ParseHash("00000000000000000000000000000002");

  // Where the local file becomes the copy, the item keeps the path d/f and the copy name carries
  // the local time 1005. Where the remote file becomes the copy, the item's own path is the
  // conflict name with the remote time 2100, and copy=f points back to the original.
  struct {
    structs::ConflictResolver resolver;
    lines want;
  } cases[] = {
      // No resolver: the local version goes up, and the remote one is moved
      // aside first instead of being overwritten.
      {{}, {"d/f: update/up conflict=rename copy=" + createConflictName("f", "bob", 2100)}},
      {structs::ConflictResolverLocalFileAsConflictFile,
       {"d/f: conflict/down conflict=new copy=" + createConflictName("f", "bob", edited.ModTime)}},
      {structs::ConflictResolverRemoteFileAsConflictFile,
       {"d/" + createConflictName("f", "bob", 2100) + ": conflict/down conflict=new copy=f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolver.String());
    // The resolver belongs to the view, so each case needs a new one before it decides.
    makeView(c.resolver);
    EXPECT_EQ(decide({edited, newVersion, rec}, "LLLL"), c.want);
  }
}

TEST_F(DecisionTest, LocalDeleteAgainstRemoteChanges) {
  const auto rec = record();
  auto newVersion = remoteOf(rec);
  newVersion.VersionID = 4;
  newVersion.ModTime = 2100;
  newVersion.Hash = structs::ParseHash("00000000000000000000000000000002");
  auto touched = remoteOf(rec);  // same content, new time
  touched.ModTime = 2100;
  touched.VersionID = 4;
  // The same new content under the id 501 instead of 500: another file that took over the name,
  // not a newer version of the recorded one.
  auto otherFile = newVersion;
  otherFile.FileID = 501;
  auto nowDir = remoteOf(rec);
  nowDir.FileType = structs::FileTypeDirectory;

  // The remote edit is newer than the local deletion: it comes back down.
  EXPECT_EQ(decide({std::nullopt, newVersion, rec}), lines{"d/f: update/down"});
  // The version went from 3 to 4 and the time to 2100, but the hash is the recorded one. No
  // content would be lost, so the local delete stands.
  EXPECT_EQ(decide({std::nullopt, touched, rec}), lines{"d/f: delete/up"});
  // The id 501 is not the file the user deleted, so the delete does not apply to it and its
  // content comes down.
  EXPECT_EQ(decide({std::nullopt, otherFile, rec}), lines{"d/f: update/down"});
  // A folder now stands at the name: it is made locally and walked.
  EXPECT_EQ(decide({std::nullopt, nowDir, rec}), lines{"d/f: new/down"});
}

TEST_F(DecisionTest, DeletedOnBothSidesDropsTheRecordAndKeepsTheConflictCopy) {
  auto rec = record();
  // decide is handed a copy of the record. It also has to be in the store, or the check that it
  // was dropped would pass without proving anything.
  ASSERT_FALSE(store->SetRecord(rec));
  const std::string copyName = createConflictName("f", "", 1000);
  std::filesystem::create_directories(root + "/d");
  std::FILE* fh = std::fopen((root + "/d/" + copyName).c_str(), "w");
  std::fclose(fh);
  // Describes the file just created on disk. It is passed as a sibling of d/f, the way a listing
  // of the folder would show it.
  structs::LocalFileInfo copy;
  copy.Path = NewPath("d/" + copyName);
  copy.Filename = copyName;
  copy.Inode = 90;
  EXPECT_EQ(decide({std::nullopt, std::nullopt, rec}, std::nullopt, DiscoveryModeNormal, {copy}), lines{});
  EXPECT_FALSE(store->GetRecordByPath(NewPath("d/f"))->IsValid());
  // The copy may be the only copy of a version: it stays where it is.
  EXPECT_TRUE(std::filesystem::exists(root + "/d/" + copyName));
  // The trash has to be empty as well: the copy is neither deleted nor moved away.
  EXPECT_TRUE(localFs->TrashTree().entries.empty());
}

TEST_F(DecisionTest, TypeChangeAgainstRemoteEdit) {
  const auto rec = record();
  auto becameDir = localOf(rec);
  becameDir.FileType = structs::FileTypeDirectory;
  auto newVersion = remoteOf(rec);
  newVersion.VersionID = 4;
  newVersion.ModTime = 2100;
  newVersion.ParentFileID = 401;
  newVersion.Hash = structs::ParseHash("00000000000000000000000000000002");
  // The folder goes up in the file's place once the version seen here is
  // moved aside on the service under a conflict name: only that version
  // moves.
  EXPECT_EQ(decide({becameDir, newVersion, rec}),
            lines{"d/f: new/up conflict=rename copy=" + createConflictName("f", "bob", 2100) + " delete-exist"});
  // The item carries the version seen at decision time, 4, and not the recorded 3. Together with
  // the file id it ties the move to exactly that version.
  EXPECT_EQ(lastItems[0].VersionID, 4);
  EXPECT_EQ(lastItems[0].FileID, newVersion.FileID);
}

TEST_F(DecisionTest, UnchangedEntryBelowALocallyRenamedFolderMoves) {
  auto rec = record();
  rec.Path = NewPath("old/f");
  // The record and the service still have the entry at old/f, while the local file and the target
  // are at new/f. This is what an entry looks like once its folder has been renamed on disk.
  const structs::PathTuple tuple{NewPath("old/f"), NewPath("new/f"), structs::RemotePath(NewPath("old/f"), -1, 0),
                                 NewPath("new/f")};
  structs::OrvaneItem parent;
  parent.FilePath = NewPath("old");
  parent.RenameTarget = NewPath("new");
  parent.Instruction = structs::InstructionRename;
  parent.Direction = structs::DirectionUp;
  auto l = localOf(rec);
  l.Path = NewPath("new/f");
  auto decided = decide({l, remoteOf(rec), rec}, std::nullopt, DiscoveryModeNormal, {}, {}, tuple,
                        [&](DiscoveryPhrase& phrase, discoveryImp& d) {
                          // The rename has to be known in two places: in the phrase, which maps
                          // old paths to new ones, and in the item of the parent folder, which is
                          // set next.
                          phrase.AddLocalRename(NewPath("old"), NewPath("new"));
                          discoveryTestPeer::setParentItem(d, parent);
                        });
  // The folder's own move takes the entry along; its item records it at
  // the new place.
  EXPECT_EQ(decided, lines{"new/f: rename/up -> new/f"});

  // Only the letter case differs: no rename.
  const structs::PathTuple caseOnly{NewPath("d/f"), NewPath("d/F"), structs::RemotePath(NewPath("d/f"), -1, 0),
                                    NewPath("d/F")};
  // The paths d/f and d/F differ in letter case alone, and the three views agree with each other.
  // An empty plan is expected, not a rename from one spelling to the other.
  EXPECT_EQ(decide({localOf(record()), remoteOf(record()), record()}, std::nullopt, DiscoveryModeNormal, {}, {},
                   caseOnly),
            lines{});
}

TEST_F(DecisionTest, NewOnOneSide) {
  auto l = localOf(record());
  // Matches the 5 bytes of "hello" written for the upload case.
  l.Size = 5;
  auto r = remoteOf(record());
  // With the entry on one side only there is nothing to resolve, so the three resolvers have to
  // give the same plan.
  for (auto resolver : {structs::ConflictResolver{}, structs::ConflictResolverLocalFileAsConflictFile,
                        structs::ConflictResolverRemoteFileAsConflictFile}) {
    SCOPED_TRACE(resolver.String());
    makeView(resolver);
    EXPECT_EQ(decide({std::nullopt, r, {}}), lines{"d/f: new/down"});
    EXPECT_EQ(decide({l, std::nullopt, {}}, "hello"), lines{"d/f: new/up"});
    ASSERT_EQ(lastItems.size(), 1u);
    // A new upload already carries the hash of the bytes on disk, worked out during the decision.
    EXPECT_TRUE(lastItems[0].Hash.Equal(structs::ParseHash(remote->HashOf("hello"))));
  }
  // A protected local file outside an encrypted subtree asks the service
  // for the encryption mark.
  auto protectedLocal = l;
  protectedLocal.ExtraAttribute.Encrypted = true;
  // The described line does not show the encryption request, so the return value is ignored and
  // the item itself is checked.
  decide({protectedLocal, std::nullopt, {}}, "hello");
  ASSERT_EQ(lastItems.size(), 1u);
  EXPECT_TRUE(lastItems[0].CallServerEncryptApi);
  // A new local file that cannot be read is left dirty.
  std::filesystem::remove(root + "/d/f");
  EXPECT_EQ(decide({l, std::nullopt, {}}), lines{});
  EXPECT_EQ(dirtyPaths(), lines{"d/f"});
}

// There is no record in any of these cases, so nothing tells which side is older. Equal content is
// settled as metadata; different content is a conflict.
TEST_F(DecisionTest, NewOnBothSides) {
  auto l = localOf(record());
  l.Size = 5;
  auto same = remoteOf(record());
  same.Size = 5;
  same.Hash = structs::ParseHash(remote->HashOf("hello"));
  // Keeps the size 4 and the made-up hash, so it differs from the local "hello" in both. The time
  // 2100 is the one that shows up in the conflict name.
  auto different = remoteOf(record());
  different.ModTime = 2100;
  auto remoteDir = remoteOf(record(structs::FileTypeDirectory));
  const std::string asideName = createConflictName("f", "bob", 2100);
  const std::string asideDir = createConflictName("f", "bob", 2000);
  struct {
    structs::ConflictResolver resolver;
    lines sameFile, differentFile, againstFolder;
  } cases[] = {
      // No resolver: the local entry wins, and what the service held is
      // moved aside first instead of being replaced or deleted.
      // A folder is never the copy: against it the local file goes aside
      // (and up) under a conflict name, whatever the resolver.
      {{},
       {"d/f: update-metadata/up"},
       {"d/f: new/up conflict=rename copy=" + asideName},
       {"d/f: conflict/down conflict=new copy=" + createConflictName("f", "", l.ModTime)}},
      {structs::ConflictResolverLocalFileAsConflictFile,
       {"d/f: update-metadata/up"},
       {"d/f: conflict/down conflict=new copy=" + createConflictName("f", "", l.ModTime)},
       {"d/f: conflict/down conflict=new copy=" + createConflictName("f", "", l.ModTime)}},
      {structs::ConflictResolverRemoteFileAsConflictFile,
       {"d/f: update-metadata/up"},
       {"d/" + asideName + ": conflict/down conflict=new copy=f"},
       {"d/f: conflict/down conflict=new copy=" + createConflictName("f", "", l.ModTime)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolver.String());
    makeView(c.resolver);
    EXPECT_EQ(decide({l, same, {}}, "hello"), c.sameFile);
    EXPECT_EQ(decide({l, different, {}}, "hello"), c.differentFile);
    EXPECT_EQ(decide({l, remoteDir, {}}, "hello"), c.againstFolder);
    // This looks at the item of the last call, the one against the remote folder. That folder must
    // not be marked for deletion under any resolver.
    for (const auto& item : lastItems) EXPECT_FALSE(item.DeleteExist);
  }
  // Two folders of the same name have no content of their own to compare, so they are joined by
  // recording them.
  auto localDir = localOf(record(structs::FileTypeDirectory));
  EXPECT_EQ(decide({localDir, remoteDir, {}}), lines{"d/f: update-metadata/up"});
}

// The record of the file names its conflict copy, and the copy has a record of its own. The cases
// go through which of these exist and whether the copy still matches the remote version at hand.
TEST_F(DecisionTest, RemoteVersionAsConflictCopy) {
  makeView(structs::ConflictResolverRemoteFileAsConflictFile);
  auto edited = localOf(record());
  edited.ModTime += 5;
  auto newVersion = remoteOf(record());
  newVersion.VersionID = 4;
  newVersion.ModTime = 2100;
  newVersion.Hash = structs::ParseHash("00000000000000000000000000000002");
  // The name depends on the time, so it tells which version a copy holds: 2100 is the time of
  // newVersion, 1500 that of an earlier version.
  const std::string current = createConflictName("f", "bob", 2100);
  const std::string older = createConflictName("f", "bob", 1500);
  auto copyFile = [](const std::string& name, uint64_t inode) {
    structs::LocalFileInfo l;
    l.Path = NewPath("d/" + name);
    l.Filename = name;
    l.Inode = inode;
    l.ModTime = 1500;
    l.Size = 4;
    return l;
  };
  // The file id 600 keeps the copy apart from d/f, which has 500. The inode passed in ties this
  // record to the file made by copyFile.
  auto copyRecord = [](const std::string& name, uint64_t inode) {
    structs::DbFileInfo c = record();
    c.Path = NewPath("d/" + name);
    c.Filename = name;
    c.Inode = inode;
    c.LocalModTime = 1500;
    c.FileID = 600;
    return c;
  };
  // Conflict holds the file name of the copy. It is the link from d/f to its copy.
  auto rec = [](const std::string& conflict) {
    auto r = record();
    r.Conflict = conflict;
    return r;
  };

  // The copy and its record already hold this remote version: the local
  // version, which kept the name, goes up, also once the user removed the
  // copy.
  EXPECT_EQ(decide({edited, newVersion, rec(current)}, "LLLL", DiscoveryModeNormal, {copyFile(current, 90)},
                   {copyRecord(current, 90)}),
            lines{"d/f: update/up copy=" + current});
  // The local copy is missing here. The recorded name still equals the one built from 2100, so
  // this remote version was already handed to the user and the local edit may go up.
  EXPECT_EQ(decide({edited, newVersion, rec(current)}, "LLLL", DiscoveryModeNormal, {}, {copyRecord(current, 90)}),
            lines{"d/f: update/up copy=" + current});
  // An older copy: a new one replaces it.
  EXPECT_EQ(decide({edited, newVersion, rec(older)}, "LLLL", DiscoveryModeNormal, {copyFile(older, 90)},
                   {copyRecord(older, 90)}),
            lines{"d/" + current + ": conflict/down conflict=update copy=f"});
  ASSERT_EQ(lastItems.size(), 1u);
  // The name of the outdated copy travels with the item, so that it can be removed once the new
  // copy stands in its place.
  EXPECT_EQ(lastItems[0].DeleteExistConflictFiles, std::vector<std::string>{older});
  // The copy is gone but its record is there: the copy is made again
  // before the local version replaces the remote one.
  EXPECT_EQ(decide({edited, newVersion, rec(older)}, "LLLL", DiscoveryModeNormal, {}, {copyRecord(older, 90)}),
            lines{"d/" + current + ": conflict/down conflict=new copy=f"});
  // The user renamed the copy back to the name: it is that copy now.
  auto renamedBack = copyFile("f", 90);
  // The file now at d/f has the inode 90, which belongs to the record of the copy and not to the
  // record of d/f with its 77. That is how the rename is recognised.
  renamedBack.Path = NewPath("d/f");
  EXPECT_EQ(decide({renamedBack, newVersion, rec(older)}, "LLLL", DiscoveryModeNormal, {}, {copyRecord(older, 90)}),
            lines{"d/f: update-metadata/down copy=" + older});
  // A copy without a record.
  EXPECT_EQ(decide({edited, newVersion, record()}, "LLLL", DiscoveryModeNormal, {copyFile(older, 91)}),
            lines{"d/" + older + ": conflict/down conflict=update-metadata copy=f"});
}

// One side has a file with new content and the other side a folder, so the two cannot be merged
// under one name. An empty remote folder may give way to the resolver, while one with content may
// not.
TEST_F(DecisionTest, TypeClashesWithEachResolver) {
  auto edited = localOf(record());
  edited.ModTime += 5;
  auto becameDirRemotely = remoteOf(record());
  becameDirRemotely.FileType = structs::FileTypeDirectory;
  becameDirRemotely.ModTime = 2100;
  auto becameDirLocally = localOf(record());
  becameDirLocally.FileType = structs::FileTypeDirectory;
  auto newVersion = remoteOf(record());
  newVersion.VersionID = 4;
  newVersion.ModTime = 2100;
  newVersion.Hash = structs::ParseHash("00000000000000000000000000000002");
  const std::string remoteCopy = createConflictName("f", "bob", 2100);
  struct {
    structs::ConflictResolver resolver;
    lines localEditRemoteFolder, localFolderRemoteEdit;
  } cases[] = {
      {{},
       {"d/f: update/up delete-exist"},
       {"d/f: new/up conflict=rename copy=" + remoteCopy + " delete-exist"}},
      {structs::ConflictResolverLocalFileAsConflictFile,
       {"d/f: conflict/down conflict=new copy=" + remoteCopy},
       {"d/f: conflict/down conflict=new copy=" + createConflictName("f", "", 1000)}},
      {structs::ConflictResolverRemoteFileAsConflictFile,
       {"d/" + remoteCopy + ": conflict/down conflict=new copy=f"},
       {"d/" + remoteCopy + ": conflict/down conflict=new copy=f"}},
  };
  // The folder the other user made is empty; one with content stays
  // whatever the resolver: it comes down, and the edited file is kept
  // beside it under a conflict name.
  const lines folderKept{"d/f: conflict/down conflict=new copy=" + createConflictName("f", "", edited.ModTime)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolver.String());
    // The same clash runs against an empty folder and against one that holds a file. The decision
    // has to ask the service which of the two it is.
    for (const char* remoteTree : {"d/; d/f/", "d/; d/f/; d/f/in = 3*R"}) {
      remote = std::make_shared<FakeRemoteFs>(*fakeremote::ParseTree(remoteTree));
      makeView(c.resolver);
      // Uses the real id in this tree instead of the invented 500, so that the service can be
      // asked about the content of the folder.
      becameDirRemotely.FileID = remote->IdOf("d/f");
      // The text "in" occurs in the second tree alone, as the name of the file inside the folder.
      const bool empty = std::string(remoteTree).find("in") == std::string::npos;
      EXPECT_EQ(decide({edited, becameDirRemotely, record()}, "LLLL"), empty ? c.localEditRemoteFolder : folderKept)
          << remoteTree;
    }
    EXPECT_EQ(decide({becameDirLocally, newVersion, record()}), c.localFolderRemoteEdit);
  }
}

TEST_F(DiscoveryTest, RemoteCaseTwinsAreLeftAlone) {
  fakeremote::FakeRemoteOptions opt;
  opt.caseInsensitiveNames = false;  // a service that keeps both
  Start("d/; d/Report = 4*a; d/x = 1*x", opt);
  ASSERT_FALSE(remote->Other().Put("d/REPORT", "5*b"));
  // An ordinary edit beside the twins. It has to go up, which shows that the twins hold back
  // themselves and not the whole folder.
  ASSERT_FALSE(local->Edit("d/x", "xx"));
  EXPECT_EQ(Pass(), (lines{"d: none/none", "d/x: update/up"}));
  EXPECT_EQ(dirtyPaths(), lines{"d/Report"});
  EXPECT_TRUE(remote->MutationLog().empty());
}

TEST_F(DiscoveryTest, RecordsOnAVolumeWithoutInodesAreKept) {
  Start("d/; d/f = 4*a; keep = 1*k");
  localFs->SetInodeZero(true);
  // Records made on that volume carry inode 0.
  for (const char* p : {"d", "d/f", "keep"}) {
    auto r = store->GetRecordByPath(NewPath(p));
    ASSERT_TRUE(r && r->IsValid());
    // All three records now share the inode 0, so the number cannot tell them apart. Used as an
    // identity it could pair d/f with the record of another entry.
    r->Inode = 0;
    ASSERT_FALSE(store->SetRecord(*r));
  }
  ASSERT_FALSE(local->Edit("d/f", "LLLLL"));
  EXPECT_EQ(Pass(), (lines{"d: none/none", "d/f: update/up"}));
  EXPECT_TRUE(store->GetRecordByPath(NewPath("d/f"))->IsValid());
}

TEST_F(DiscoveryTest, ShortcutsLinksAndIgnoredNamesAreNeverSynced) {
  Start("d/; keep = 1*k");
  // The extension is in capitals here and in small letters on the remote side. Both have to be
  // left out.
  ASSERT_FALSE(local->Put("d/short.LNK", "1*s"));
  ASSERT_FALSE(remote->Other().Put("d/remote.lnk", "1*r"));
  ASSERT_FALSE(remote->Other().Put("d/~$draft.docx", "1*r"));  // an editor's lock file
  std::filesystem::create_symlink("/etc/hostname", root + "/d/link");
  ASSERT_FALSE(remote->Other().Put("d/link", "1*l"));  // the link hides the name on every side
  // Just the folder remains: the shortcut and the link created in it changed its local time. None
  // of the five names appears in the plan.
  EXPECT_EQ(Pass(), lines{"d: update-metadata/up"});
}

TEST_F(DiscoveryTest, BlacklistedEntriesAreLeftOutOnEitherSide) {
  Start("d/; d/e/; d/e/f = 1*f; d/g = 1*g; top = 1*t");
  ASSERT_FALSE(local->Edit("d/e/f", "FF"));
  ASSERT_FALSE(local->Edit("d/g", "GG"));
  ASSERT_FALSE(local->Edit("top", "TT"));
  ASSERT_FALSE(remote->Other().Put("d/new", "1*n"));
  // The list covers a file with a local edit in a subfolder, one at the root and a new remote one.
  // The last path exists on neither side and must not disturb the pass.
  for (const char* p : {"d/e/f", "top", "d/new", "elsewhere/x"}) {
    ASSERT_FALSE(store->SetBlacklist(Blacklist{p, "boom", 1}));
  }
  // The edit of d/g has no entry in the blacklist and goes up, and the folders above the left-out
  // files are still walked.
  EXPECT_EQ(Pass(), (lines{"d: none/none", "d/e: none/none", "d/g: update/up"}));
}

// A move can be passed on while the service still has the source. Here that is gone, so the
// content has to be sent again, and no item is left for A/a1, which both sides have lost.
TEST_F(DiscoveryTest, LocalMoveWhoseRemoteCopyIsGoneIsANewUpload) {
  Start("A/; A/a1 = 4*a; B/; B/b = 1*b");
  ASSERT_FALSE(local->Move("A/a1", "B/a1"));
  ASSERT_FALSE(remote->Other().Remove("A/a1"));
  EXPECT_EQ(Pass(), (lines{"A: update-metadata/up", "B: update-metadata/up", "B/a1: new/up"}));
}

TEST_F(DecisionTest, RemoteEntryOfAKnownConflictCopy) {
  makeView(structs::ConflictResolverRemoteFileAsConflictFile);
  const std::string copyName = createConflictName("f", "bob", 1500);
  structs::DbFileInfo copyRecord = record();
  copyRecord.Path = NewPath("d/" + copyName);
  copyRecord.Filename = copyName;
  // In the record of a copy this field names the original file, the reverse of the link kept in
  // the record of the original.
  copyRecord.Conflict = "f";
  copyRecord.FileID = 700;
  auto r = remoteOf(record());
  // The same id as in the copy's record. The remote entry d/f has no record under its own path, so
  // this id is what leads to the copy.
  r.FileID = 700;
  structs::LocalFileInfo copy;
  copy.Path = copyRecord.Path;
  copy.Filename = copyName;
  copy.Inode = 91;

  // The copy is still here: the user has not dealt with it yet.
  ASSERT_FALSE(store->SetRecord(copyRecord));
  // An item here would bring down a version that the user already has as a copy and has not dealt
  // with.
  EXPECT_EQ(decide({std::nullopt, r, {}}, std::nullopt, DiscoveryModeNormal, {copy}), lines{});
  // The copy is gone: its stale record goes and the entry comes down.
  EXPECT_EQ(decide({std::nullopt, r, {}}), lines{"d/f: new/down"});
  EXPECT_FALSE(store->GetRecordByFileID(700)->IsValid());
}

TEST_F(DiscoveryTest, LocalMoveOfAFileIsOneRename) {
  Start("A/; A/a1 = 4*a; B/; B/b = 1*b");
  // Moving a file keeps its inode, time and size, which ties B/a1 to the record of A/a1. Both
  // folders get new times, hence their metadata items.
  ASSERT_FALSE(local->Move("A/a1", "B/a1"));
  // Items sort by their final path.
  EXPECT_EQ(Pass(), (lines{"A: update-metadata/up", "B: update-metadata/up", "A/a1: rename/up -> B/a1"}));
}

TEST_F(DiscoveryTest, LocalMoveOfAFolderMovesItsEntriesAlong) {
  Start("A/; A/a1 = 4*a; A/sub/; A/sub/s = 1*s; keep = 1*k");
  ASSERT_FALSE(local->Move("A", "C"));
  // The entries below show C/a1 on both sides of the arrow, since the move of the folder has
  // already carried them there. What is left for them is to bring their records to the new place.
  EXPECT_EQ(Pass(), (lines{"A: rename/up -> C", "C/a1: rename/up -> C/a1", "C/sub: rename/up -> C/sub",
                           "C/sub/s: rename/up -> C/sub/s"}));
}

// Carries the plan out with stub operations and checks three things in turn: the calls made, the
// records stored, and a second pass that finds nothing to do.
TEST_F(DiscoveryTest, FolderMoveCarriedOutMovesTheRecordsAndTheNextPassIsQuiet) {
  Start("A/; A/a1 = 4*a; A/sub/; A/sub/s = 1*s; keep = 1*k");
  ASSERT_FALSE(local->Move("A", "C"));
  auto ops = std::make_shared<testutil::stubOperations>();
  ops->hook = [this](const std::string& op, syncItemJobImpl& j) {
    if (op != "move-remote") return;
    // What the service answers to the move: the entry under its new name.
    auto& item = j.item();
    EXPECT_FALSE(remote->Other().Move(item.FilePath.String(), item.RenameTarget.String()));
    // Lists the root because the moved folder C stands directly in it.
    auto listed = remote->List(Background(), remote->RootId(), nullptr, {});
    ASSERT_TRUE(listed);
    for (const auto& r : *listed) {
      if (r.Filename != item.RenameTarget.GetFileName()) continue;
      // The item takes over what the service now reports for the folder. With the old version and
      // time in the record, the second pass would see a remote change.
      item.ParentFileID = r.ParentFileID;
      item.VersionID = r.VersionID;
      item.RemoteModTime = r.ModTime;
    }
  };
  Pass(ops);
  // One move; the entries inside only moved their records. The folders
  // are looked at again as they close.
  auto calls = ops->calls();
  // The check is about which operations ran, not about their order, so the calls are sorted first.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (lines{"move-remote A", "query A", "query C/sub"}));
  std::vector<std::string> stored;
  // Held in a std::function and captured by reference, because the lambda has to call itself for
  // each subfolder.
  std::function<void(const Path&)> walk = [&](const Path& dirPath) {
    auto list = store->GetFileList(dirPath);
    ASSERT_TRUE(list);
    for (const auto& r : *list) {
      stored.push_back(r.Path.String());
      if (r.IsDir()) walk(r.Path);
    }
  };
  walk(Path());
  // No path under A may be left over: the records moved and were not duplicated.
  EXPECT_EQ(stored, (lines{"C", "C/a1", "C/sub", "C/sub/s", "keep"}));
  remote->MarkAllReported();
  // A folder that is merely visited shows as none/none, so this list means that nothing is left to
  // sync.
  EXPECT_EQ(Pass(ops), (lines{"C: none/none", "C/sub: none/none"}));
}

TEST_F(DiscoveryTest, RemoteMoveOfAFileIsOneRename) {
  Start("A/; A/a1 = 4*a; B/; B/b = 1*b");
  // A move on the service keeps the file id, and that ties B/a1 to the record of A/a1. The local
  // file can then be renamed instead of being downloaded again.
  ASSERT_FALSE(remote->Other().Move("A/a1", "B/a1"));
  EXPECT_EQ(Pass(), (lines{"A: none/none", "B: none/none", "A/a1: rename/down -> B/a1"}));
}

TEST_F(DiscoveryTest, RecordsReadAheadAreReadAgainOnceTheWalkChangedThem) {
  // B's listings are read ahead while A is walked. The service moved B/b
  // onto a local file in A that was never synced, so A's decision drops
  // the record of B/b: B must then be decided without it (its local file
  // goes up as new), not from the records read before.
  Start("A/; B/; B/b = 4*b; B/c = 1*c");
  ASSERT_FALSE(local->Put("A/b", "LLLLL"));
  ASSERT_FALSE(remote->Other().Move("B/b", "A/b"));
  // B/b shows as an upload and not as a delete. With the record read ahead, its absence from the
  // remote folder B would look like a remote deletion and the local file would be at risk.
  EXPECT_EQ(Pass(), (lines{"A: update-metadata/up",
                           "A/b: new/up conflict=rename copy=b(文件冲突-2023-11-14_22_30_05)", "B: none/none",
                           "B/b: new/up"}));
}

// The new content no longer matches the recorded hash, so a rename would leave the old bytes on
// the service. The move is split into a delete of the old path and a new upload.
TEST_F(DiscoveryTest, MoveWithAnEditIsATransfer) {
  Start("A/; A/a1 = 4*a; B/; B/b = 1*b");
  ASSERT_FALSE(local->Move("A/a1", "B/a1"));
  ASSERT_FALSE(local->Edit("B/a1", "edited"));
  EXPECT_EQ(Pass(), (lines{"A: update-metadata/up", "A/a1: delete/up", "B: update-metadata/up", "B/a1: new/up"}));
}

// The gate: what finalize queues, holds back or leaves for later.
TEST_F(DecisionTest, FinalizeGate) {
  // Builds an item with all its ids and its version set, so that each case below can spoil exactly
  // one thing.
  auto file = [](const char* ins, const char* dir) {
    OrvaneItem i;
    i.FilePath = NewPath("d/f");
    i.OriginPath = NewPath("d/f");
    i.Instruction = Instruction(ins);
    i.Direction = structs::Direction(dir);
    i.FileID = 500;
    i.ParentFileID = 400;
    i.VersionID = 3;
    return i;
  };
  // Each row sets up one obstacle and then checks both results of finalize: what is queued and
  // whether the path is left dirty.
  struct {
    const char* name;
    OrvaneItem item;
    bool heldOpen;
    bool whiteListed;  // the project white list leaves d/f out
    lines queued;
    // Not queued does not imply dirty. The download of a file held open has to be tried again and
    // is marked, while the local delete of such a file is dropped without a mark.
    bool dirty;
  } cases[] = {
      {"download of a file held open", file("update", "down"), true, false, {}, true},
      {"local delete of a file held open", file("delete", "down"), true, false, {}, false},
      {"upload held open is not held back", file("update", "up"), true, false, {"d/f: update/up"}, false},
      {"upload outside the white list", file("new", "up"), false, true, {}, false},
      {"metadata upload outside the white list", file("update-metadata", "up"), false, true,
       {"d/f: update-metadata/up"}, false},
      {"remote delete outside the white list", file("delete", "up"), false, true, {}, false},
      {"a file without changes", file("none", "none"), false, false, {}, false},
      {"a download without a version", [&] { auto i = file("new", "down"); i.VersionID = 0; return i; }(), false,
       false, {}, true},
      {"an update without an id", [&] { auto i = file("update", "up"); i.FileID = 0; return i; }(), false, false, {},
       true},
      {"a conflict the user still has", [&] {
         auto i = file("conflict", "down");
         i.ConflictInstruction = structs::InstructionNone;
         // Without an id an update is held back and left dirty, as the row above shows. A conflict
         // with nothing to do is dropped without a mark, whatever its id.
         i.FileID = 0;
         return i;
       }(), false, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called in every round, also with false, so that a hold from an earlier case is released
    // again.
    localFs->HoldExclusive("d/f", c.heldOpen);
    std::filesystem::create_directories(root + "/d");
    std::FILE* fh = std::fopen((root + "/d/f").c_str(), "w");
    std::fclose(fh);
    // The white list is JSON stored as a string inside JSON, which is why its quotes are escaped.
    // It has to be set before the view loads its configuration, or the view would decide with the
    // list of the case before.
    ASSERT_FALSE(common->SetClientSpecialFolderConfig(
        9, c.whiteListed
               ? R"({"DravikProjectWhiteList":"{\"List\":[{\"Id\":1,\"FolderPath\":\"/x\",\"FileName\":\"y\"}],\"Empty\":false}"})"
               : R"({"DravikProjectWhiteList":"{\"List\":[],\"Empty\":true}"})"));
    ASSERT_FALSE(view->loadClientSpecialConfig());
    // Clears the dirty paths left by the case before. The deletion covers records marked as being
    // processed, so old marks are taken off, each dirty path is marked, and then the marked ones
    // are deleted.
    ASSERT_FALSE(store->ClearMarkOfProcessingDirtyRecord());
    for (const auto& p : dirtyPaths()) {
      ASSERT_FALSE(store->MarkDirtyRecordProcessing(NewPath(p)));
    }
    ASSERT_FALSE(store->DelProcessingDirtyRecords());
    discoveryPhraseInput pin;
    pin.folderHelper = view;
    auto phrase = newDiscoveryPhrase(std::move(pin));
    discoveryInput in;
    in.discoveryPhrase = phrase.get();
    in.path = structs::PathTuple{NewPath("d"), NewPath("d"), structs::RemotePath(NewPath("d"), 400, 0), NewPath("d")};
    in.folderHelper = view;
    in.localFs = localFs;
    in.remoteFs = remote;
    in.logger = libs::NewLogger("test");
    // Has to be made before in is moved into the walk, because in.path must not be relied on after
    // that.
    const auto child = in.path.NewChild("f", "f", "f", "f");
    discoveryImp d(std::move(in));
    d.finalize(c.item, child,
               discoveryParam{false, DiscoveryModeNormal, DiscoveryModeNormal});
    EXPECT_EQ(describeAll(phrase->GetSyncItems()), c.queued);
    EXPECT_EQ(!dirtyPaths().empty(), c.dirty);
  }
}

// Three calls of finalize share one phrase: a new encrypted upload, a delete, and a rename of the
// deleted entry. Two items have to remain.
TEST_F(DecisionTest, FinalizeSettlesIdsAndEncryption) {
  discoveryPhraseInput pin;
  pin.folderHelper = view;
  auto phrase = newDiscoveryPhrase(std::move(pin));
  discoveryInput in;
  in.discoveryPhrase = phrase.get();
  in.folderHelper = view;
  in.localFs = localFs;
  in.remoteFs = remote;
  in.logger = libs::NewLogger("test");
  discoveryImp d(std::move(in));
  OrvaneItem item;
  item.FilePath = NewPath("n");
  item.Instruction = structs::InstructionNew;
  item.Direction = structs::DirectionUp;
  item.LocalExtraAttribute.Encrypted = true;
  d.finalize(item, structs::PathTuple{}.NewChild("n", "", "", "n"),
             discoveryParam{false, DiscoveryModeNormal, DiscoveryModeParentNotExist});
  // A rename takes back the delete planned for its source.
  OrvaneItem del;
  del.FilePath = NewPath("old");
  del.Instruction = structs::InstructionDelete;
  del.Direction = structs::DirectionUp;
  del.FileID = 8;
  d.finalize(del, structs::PathTuple{}.NewChild("", "old", "old", "old"),
             discoveryParam{false, DiscoveryModeParentNotExist, DiscoveryModeNormal});
  // Copied from the delete, so it has the same path and the same file id 8. That shows the two to
  // be about one entry, and the rename takes the place of the delete.
  OrvaneItem moved = del;
  moved.Instruction = structs::InstructionRename;
  moved.RenameTarget = NewPath("new");
  d.finalize(moved, structs::PathTuple{}.NewChild("new", "old", "old", "new"),
             discoveryParam{false, DiscoveryModeNormal, DiscoveryModeNormal});
  auto items = phrase->GetSyncItems();
  ASSERT_EQ(items.size(), 2u);
  // The parent tuple is empty and names no remote folder, so finalize has to fill in -1 itself.
  // The upload stays first in the list because items sort by final path and "n" comes before
  // "new".
  EXPECT_EQ(items[0].ParentFileID, -1);
  EXPECT_TRUE(items[0].CallServerEncryptApi);
  EXPECT_EQ(describe(items[1]), "old: rename/up -> new");
}

TEST(JobFailureTest, CountsAndBlacklists) {
  FakeRemoteFs remote(*fakeremote::ParseTree("A/"));
  struct {
    const char* name;
    std::vector<Error> failures;
    jobFailureAction last;
    // How far the count has come after the last failure. Three ordinary failures reach the
    // blacklist, a refusal reaches it at a count of 1, and network failures count up to 5 and are
    // still retried. Cancellations and changed files leave the count at 0.
    int tries;
  } cases[] = {
      {"three ordinary failures", {Error("boom"), Error("boom"), Error("boom")}, jobFailureAction::blacklist, 3},
      {"two ordinary failures", {Error("boom"), Error("boom")}, jobFailureAction::retry, 2},
      {"missing permission at once", {fakeremote::MakeError(fakeremote::ErrKind::NoPermission, "up")},
       jobFailureAction::blacklist, 1},
      {"folder refusal at once", {Error("upload: 4032031")}, jobFailureAction::blacklist, 1},
      {"network failures never",
       std::vector<Error>(5, fakeremote::MakeError(fakeremote::ErrKind::Network, "up")), jobFailureAction::retry, 5},
      {"cancellations do not count", {ErrCanceled, Error::Wrap(ErrContextCanceled, "upload"), ErrCanceled},
       jobFailureAction::ignore, 0},
      {"a file that changed does not count",
       {Error::WrapWithMessage(ErrLocalFileChanged, "文件已经改变: path:a"), ErrFileChanged},
       jobFailureAction::ignore, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh job for each case, since the count is kept in it.
    Job record{"a", structs::InstructionUpdate, 0, "", 0};
    jobFailureAction action = jobFailureAction::ignore;
    // The job is passed in again for every failure, so the count builds up. The action compared
    // below is the one for the last failure.
    for (const auto& e : c.failures) action = countJobFailure(record, e, remote);
    EXPECT_EQ(action, c.last);
    EXPECT_EQ(record.TryCount, c.tries);
  }
}

// Checks how a folder is entered once it has been decided: whether the walk goes down, and how
// each side's listing is to be read there.
TEST(CreateDiscoveryParamTest, Table) {
  struct {
    const char* name;
    structs::FileType type;
    bool localExist, remoteExist, changedPath;
    // First the instruction settled for the entry, then the one found on each side. The same final
    // "update-metadata" leads to another remote mode depending on which side it came from.
    Instruction final, local, remote;
    bool recursive;
    // A side that has no such folder gets "parent_not_exist": a new local folder has nothing to
    // list remotely, a new remote one nothing locally. With "parent_not_changed" an entry missing
    // from the listing does not count as deleted.
    const char* localMode;
    const char* remoteMode;
  } cases[] = {
      {"unchanged file", structs::FileTypeFile, true, true, false, "none", "none", "none", false, "normal",
       "parent_not_changed"},
      {"unchanged folder, quiet", structs::FileTypeDirectory, true, true, false, "none", "none", "none", false,
       "normal", "parent_not_changed"},
      {"folder changed locally", structs::FileTypeDirectory, true, true, false, "update-metadata", "update-metadata",
       "none", true, "normal", "parent_not_changed"},
      {"folder changed remotely", structs::FileTypeDirectory, true, true, false, "update-metadata", "none",
       "update-metadata", true, "normal", "normal"},
      {"folder on a changed path", structs::FileTypeDirectory, true, true, true, "none", "none", "none", true,
       "normal", "parent_not_changed"},
      {"new local folder", structs::FileTypeDirectory, true, false, false, "new", "new", "none", true, "normal",
       "parent_not_exist"},
      {"new remote folder", structs::FileTypeDirectory, false, true, false, "new", "none", "new", true,
       "parent_not_exist", "normal"},
      {"local file became folder", structs::FileTypeDirectory, true, true, false, "change-type", "change-type",
       "update", true, "normal", "parent_not_exist"},
      {"remote file became folder", structs::FileTypeDirectory, true, true, false, "change-type", "none",
       "change-type", false, "parent_not_exist", "normal"},
      {"conflict folder", structs::FileTypeDirectory, true, true, false, "conflict", "update-metadata", "new", true,
       "parent_not_exist", "normal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto remote = std::make_shared<FakeRemoteFs>(*fakeremote::ParseTree("d/"));
    folderHelperInput vin;
    vin.config.LocalPath = NewPath("/l");
    vin.config.RemotePath = remote->RootPath();
    auto view = newFolderHelper(std::move(vin));
    discoveryPhraseInput pin;
    pin.folderHelper = view;
    // The changed path x/y lies below the folder x under test. It forces the walk into x although
    // x itself shows no change.
    pin.changedFiles = c.changedPath ? PathSet{NewPath("x/y")} : PathSet{};
    auto phrase = newDiscoveryPhrase(std::move(pin));
    discoveryInput in;
    in.discoveryPhrase = phrase.get();
    in.folderHelper = view;
    in.remoteFs = remote;
    // decide sets this to true. Here it has to be false, or every folder would be entered and the
    // recursive column would show nothing.
    in.mustBeRecursive = false;
    in.remoteMode = DiscoveryModeNormal;
    discoveryImp d(std::move(in));
    auto p = d.createDiscoveryParam(NewPath("x"), c.type, c.localExist, c.remoteExist, c.final, c.local, c.remote);
    EXPECT_EQ(p.Recursive, c.recursive);
    EXPECT_EQ(p.LocalMode.String(), c.localMode);
    EXPECT_EQ(p.RemoteMode.String(), c.remoteMode);
  }
}

}  // namespace
}  // namespace orvane::sync
