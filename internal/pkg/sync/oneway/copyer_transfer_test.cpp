// The upload and download tasks, run by the real propagator against the
// in-memory service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/pkg/sync/oneway/copyer_crypto_file.h"
#include "internal/pkg/sync/oneway/copyer_task.h"
#include "internal/pkg/sync/oneway/oneway_test_util.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "testing/fakeremote/fake_interceptor.h"
#include "libs/hash/digest.h"
#include "testing/fakecloud/openssl_cli.h"

namespace orvane::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using fakeremote::At;
using fakeremote::Fault;
using fakeremote::Op;

std::string bytesOf(const std::string& pattern) {
  auto b = fakeremote::ExpandContent(pattern);
  EXPECT_TRUE(b) << pattern;
  return b ? *b : "";
}

class CopyTransferTest : public testutil::OneWayTest {
 public:
  void SetUp() override {
    OneWayTest::SetUp();
    propagatorFactory = [](copyerPropagatorInput in) {
      return newCopyerPropagator(std::move(in), newCopyTaskFactory());
    };
  }

  fakeremote::Tree localTree() {
    auto t = fakeremote::ReadDirTree(root);
    EXPECT_TRUE(t);
    return t ? *t : fakeremote::Tree{};
  }
  std::string localBytes(const std::string& path) {
    const auto t = localTree();
    const auto* e = t.Find(path);
    return e ? e->content : "<missing>";
  }
  std::string remoteBytes(const std::string& path) {
    const auto t = remote->Snapshot();
    const auto* e = t.Find(path);
    return e ? e->content : "<missing>";
  }
  std::vector<std::string> errorTexts() {
    std::vector<std::string> out;
    for (const auto& e : takeErrors()) out.push_back(e.Message());
    return out;
  }
  // Local and remote trees hold the same paths and contents.
  void expectSameTrees() {
    const std::string diff = fakeremote::TreeDiff(remote->Snapshot(), localTree());
    EXPECT_TRUE(diff.empty()) << diff;
  }
  // A pass that finds nothing to do.
  void expectQuietPass() {
    remote->ClearCalls();
    const auto before = localTree().Render();
    Pass();
    EXPECT_THAT(errorTexts(), IsEmpty());
    EXPECT_EQ(remote->MutationLog(), "");
    EXPECT_EQ(localTree().Render(), before);
  }
  // Runs a pass while the fake clock is moved on by a second for each of
  // the next n sleeps.
  void PassWaking(int n) {
    const int64_t before = clock->SleepCalls();
    std::thread waker([&] { WakeSleeps(n, before); });
    Pass();
    waker.join();
  }
};

// Mode 1 in an encrypting folder: the service gets standard AES-128-CBC that
// the openssl tool opens with the bound key; the next pass is quiet. Then
// the same files come down in mode 2, each download cut once at another
// place (before the first whole chunk, after it, and inside the padding
// block); each resumes with what it has and ends byte for byte equal to
// its source.
TEST_F(CopyTransferTest, EncryptedUploadOpensWithOpensslAndCutDownloadsResumeToTheSameBytes) {
  fileEncrypt = true;
  Start(structs::SyncModeUp, "");
  const std::map<std::string, std::string> sources = {
      {"a0", bytesOf("20000~1")}, {"a1", bytesOf("20000~2")}, {"a2", bytesOf("20000~3")}};
  for (const auto& [name, bytes] : sources) ASSERT_FALSE(local->Put(name, bytes));
  Pass();
  ASSERT_THAT(errorTexts(), IsEmpty());

  for (const auto& [name, bytes] : sources) {
    const std::string cipher = remoteBytes(name);
    ASSERT_EQ(cipher.size(), bytes.size() + 16) << "a whole padding block after 20000 bytes";
    auto info = remote->GetFileInfo(Background(), remote->IdOf(name), {});
    ASSERT_TRUE(info);
    ASSERT_FALSE(info->KeyId.empty()) << "key bound";
    const std::string plain = info->EncryptionKey.substr(7);  // the fake's key pair
    auto run = fakecloud::Openssl({"enc", "-d", "-aes-128-cbc", "-K", libs::hash::HexLower(plain.substr(0, 16)),
                                   "-iv", libs::hash::HexLower(plain.substr(16, 16))},
                                  cipher);
    ASSERT_EQ(run.ExitCode, 0);
    EXPECT_TRUE(run.Out == bytes) << name << " does not decrypt to its source";
  }
  EXPECT_EQ(localTree().Render(), "a0 = " + fakeremote::DescribeContent(sources.at("a0")) + "\na1 = " +
                                      fakeremote::DescribeContent(sources.at("a1")) + "\na2 = " +
                                      fakeremote::DescribeContent(sources.at("a2")) + "\n")
      << "no encrypted copy stays behind";
  expectQuietPass();

  // Mode 2 on the same service, starting from an empty folder.
  for (const auto& [name, bytes] : sources) {
    ASSERT_FALSE(local->Remove(name));
    ASSERT_FALSE(store->DelRecord(structs::NewPath(name), false));
  }
  mode = structs::SyncModeDown;
  makeView();
  makeEngine();
  const std::map<std::string, int64_t> cuts = {{"a0", 5}, {"a1", 9000}, {"a2", 20010}};
  std::map<std::string, int64_t> kept;
  std::mutex keptMu;
  for (const auto& [name, at] : cuts) {
    remote->Inject(Op::Download, At(name), Fault{Fault::TruncateAt, {}, at}, fakeremote::Once());
    remote->Before(
        Op::Download, At(name),
        [&, name = name](const fakeremote::Call&) {
          auto st = localFs->GetFileInfo(downloadTempPathOf(structs::NewPath(root + "/" + name)));
          std::lock_guard lk(keptMu);
          kept[name] = st ? st->Size : -1;
        },
        fakeremote::Once(2));
  }
  Pass();
  EXPECT_THAT(errorTexts(), IsEmpty());
  for (const auto& [name, bytes] : sources) EXPECT_TRUE(localBytes(name) == bytes) << name;
  // The decryption writes whole chunks: what a cut try wrote is kept.
  EXPECT_EQ(kept, (std::map<std::string, int64_t>{{"a0", 0}, {"a1", 4096}, {"a2", 12288}}));
  EXPECT_EQ(recordPaths(), "a0; a1; a2");
  EXPECT_THAT(fakeremote::ReadDirTree(root)->Render(), ::testing::Not(HasSubstr("__download__")));
}

// The file changes on the service between two tries of one download, plain
// and encrypted: the joined bytes do not match the hash, nothing reaches
// the target and the task fails; the next pass fetches the new version
// whole.
TEST_F(CopyTransferTest, RemoteChangeBetweenTriesNeverReachesTheTarget) {
  Start(structs::SyncModeDown, "");
  const std::string v1 = bytesOf("6000~7"), v2 = bytesOf("6000~8");
  // "e" holds ciphertext under a key of the service's, as an encrypting
  // uploader leaves it; "p" holds plain bytes.
  auto put = [&](const std::string& name, const std::string& bytes) {
    std::string stored = bytes;
    std::optional<structs::EncryptKeyPair> pair;
    if (name == "e") {
      auto issued = remote->GetEncryptKeyPair(Background());
      ASSERT_TRUE(issued);
      pair = *issued;
      auto cipher = fakecloud::Openssl({"enc", "-aes-128-cbc", "-K", libs::hash::HexLower(pair->PlainText.substr(0, 16)),
                                        "-iv", libs::hash::HexLower(pair->PlainText.substr(16, 16))},
                                       bytes);
      ASSERT_EQ(cipher.ExitCode, 0);
      stored = cipher.Out;
    }
    if (remote->IdOf(name) == 0) {
      ASSERT_FALSE(remote->Other().Put(name, stored));
    } else {
      ASSERT_FALSE(remote->Other().Edit(name, stored));
    }
    if (pair) {
      ASSERT_FALSE(remote->BindFileWithEncryptKey(Background(), remote->IdOf(name), *pair));
    }
  };
  for (const std::string name : {"e", "p"}) {
    put(name, v1);
    remote->Inject(Op::Download, At(name), Fault{Fault::TruncateAt, {}, 5000}, fakeremote::Once());
    remote->Before(Op::Download, At(name), [&, name](const fakeremote::Call&) { put(name, v2); }, fakeremote::Once(2));
  }
  Pass();
  EXPECT_EQ(takeErrors().size(), 2u);
  EXPECT_EQ(localTree().Render(), "") << "neither a target nor a temporary file";
  Pass();
  EXPECT_THAT(errorTexts(), IsEmpty());
  EXPECT_TRUE(localBytes("e") == v2);
  EXPECT_TRUE(localBytes("p") == v2);
}

// A download meets a local entry at its target: the synced copy is
// replaced, a file of the same content too; an edited or unrecorded file
// and a folder keep their content under a conflict name.
TEST_F(CopyTransferTest, DownloadKeepsLocalFilesThatAreNotTheSyncedCopy) {
  Start(structs::SyncModeDown, "clean = \"c1\"; edited = \"e1\"");
  clock->Advance(std::chrono::seconds(30));
  ASSERT_FALSE(local->Edit("edited", "local edit"));
  ASSERT_FALSE(local->Put("new", "local new"));
  ASSERT_FALSE(local->Put("same", "identical"));
  ASSERT_FALSE(remote->Other().Edit("clean", "c2"));
  ASSERT_FALSE(remote->Other().Edit("edited", "e2"));
  ASSERT_FALSE(remote->Other().Put("new", "remote new"));
  ASSERT_FALSE(remote->Other().Put("same", "identical"));
  ASSERT_FALSE(local->Put("dir/inside", "kept"));
  ASSERT_FALSE(remote->Other().Put("dir", "remote file"));
  Pass();
  EXPECT_THAT(errorTexts(), IsEmpty());
  std::map<std::string, std::string> asides;
  for (const auto& [path, e] : localTree().entries) {
    if (isConflictFile(path)) asides[path.substr(0, path.find('(')) + path.substr(path.find(')') + 1)] = e.content;
  }
  EXPECT_EQ(asides, (std::map<std::string, std::string>{
                        {"edited", "local edit"}, {"new", "local new"}, {"dir", ""}, {"dir/inside", "kept"}}));
  EXPECT_EQ(localBytes("dir"), "remote file");
  EXPECT_EQ(localBytes("clean"), "c2");
  EXPECT_EQ(localBytes("edited"), "e2");
  EXPECT_EQ(localBytes("new"), "remote new");
  EXPECT_EQ(localBytes("same"), "identical");
  EXPECT_THAT(localFs->TrashTree().entries, IsEmpty());
}

// An edit made in place within the second of the download, at the same
// size, is no synced copy: the next remote change keeps it under a conflict
// name.
TEST_F(CopyTransferTest, EditWithinTheSecondOfTheDownloadIsKept) {
  Start(structs::SyncModeDown, "");
  ASSERT_FALSE(remote->Other().Put("a", "r1"));
  Pass();
  ASSERT_THAT(errorTexts(), IsEmpty());
  ASSERT_EQ(localBytes("a"), "r1");

  const std::string path = root + "/a";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f << "L1";
  }
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_nsec = st.st_mtim.tv_nsec == 999999999 ? st.st_mtim.tv_nsec - 1 : st.st_mtim.tv_nsec + 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  clock->Advance(std::chrono::seconds(30));
  ASSERT_FALSE(remote->Other().Edit("a", "r2"));
  Pass();
  EXPECT_THAT(errorTexts(), IsEmpty());
  std::map<std::string, std::string> asides;
  for (const auto& [p, e] : localTree().entries) {
    if (isConflictFile(p)) asides[p] = e.content;
  }
  ASSERT_EQ(asides.size(), 1u) << "the edit is kept beside the new version";
  EXPECT_EQ(asides.begin()->second, "L1");
  EXPECT_EQ(localBytes("a"), "r2");
}

// Where deletions are passed on, a file removed after its upload must not
// be read as deleted by the user: the uploaded copy stays.
TEST_F(CopyTransferTest, DeleteAfterUploadKeepsTheUploadedCopy) {
  propagateDelete = true;
  deleteAfterUpload = true;
  Start(structs::SyncModeUp, "");
  const std::string bytes = bytesOf("300~4");
  ASSERT_FALSE(local->Mkdir("D"));
  ASSERT_FALSE(local->Put("D/a", bytes));
  Pass();
  EXPECT_THAT(errorTexts(), IsEmpty());
  EXPECT_TRUE(remoteBytes("D/a") == bytes);
  EXPECT_FALSE(localTree().Has("D/a"));
  EXPECT_TRUE(localFs->TrashTree().Has("D/a")) << "to the trash, not deleted for good";
  EXPECT_EQ(recordPaths(), "D/");
  expectQuietPass();
  EXPECT_TRUE(remoteBytes("D/a") == bytes);
}

// A key the service does not take leaves no unreadable file behind: the
// binding is tried three times a second apart, then the new file goes and
// the task fails. The pass after that uploads it again.
TEST_F(CopyTransferTest, UnboundKeyTakesTheUploadedFileOffAgain) {
  fileEncrypt = true;
  Start(structs::SyncModeUp, "");
  ASSERT_FALSE(local->Put("a", bytesOf("100~5")));
  auto rule = remote->Inject(Op::SetMark, {}, fakeremote::Fails(fakeremote::ErrKind::ServerError));
  PassWaking(kBindKeyTries - 1);
  EXPECT_TRUE(remote->Fired(rule));
  auto errors = errorTexts();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("failed to bind file and its encrypt key"));
  EXPECT_FALSE(remote->Snapshot().Has("a"));
  EXPECT_EQ(remote->MutationLog(), "Upload a; Remove a");
  int binds = 0;
  for (const auto& c : remote->Calls()) binds += c.op == Op::SetMark;
  EXPECT_EQ(binds, kBindKeyTries);
  EXPECT_EQ(recordPaths(), "");

  remote->ClearFaults();
  Pass();
  EXPECT_THAT(errorTexts(), IsEmpty());
  EXPECT_TRUE(remote->Snapshot().Has("a"));
}

// A plain upload stopped after some parts goes on where it stopped when the
// session resumes; a file protected by the plug-in reaches the service as
// its plain text.
TEST_F(CopyTransferTest, StoppedUploadResumesAndProtectedFilesGoUpPlain) {
  interceptor = std::make_shared<fakeremote::FakeInterceptor>();
  Start(structs::SyncModeUp, "");
  const std::string big = bytesOf("40~6"), plain = bytesOf("30~7");
  ASSERT_FALSE(local->Put("big", big));
  ASSERT_FALSE(local->Put("p", fakeremote::FakeInterceptor::Protect(plain)));
  remote->Before(Op::UploadPart, At("big"), [this](const fakeremote::Call&) { engine->Stop(); }, fakeremote::Once(7));
  Pass();
  EXPECT_THAT(errorTexts(), IsEmpty()) << "a stop is no failure";
  EXPECT_FALSE(remote->Snapshot().Has("big"));

  remote->ClearCalls();
  Pass();
  EXPECT_THAT(errorTexts(), IsEmpty());
  EXPECT_TRUE(remoteBytes("big") == big);
  EXPECT_TRUE(remoteBytes("p") == plain);
  int parts = 0;
  for (const auto& c : remote->Calls()) parts += c.op == Op::UploadPart && c.path == "big";
  EXPECT_LE(parts, 4) << "the parts sent before the stop are not sent again";
  expectQuietPass();
}

// A pass that ends after a file went up but before it was recorded (a
// crash, here a stop with the record write failing): the resumed session
// finds the file on the service with its size and hash and does not send it
// again as a second version.
TEST_F(CopyTransferTest, ResumedUploadThatWentUpIsNotSentAgain) {
  Start(structs::SyncModeUp, "");
  const std::string bytes = bytesOf("500~8");
  ASSERT_FALSE(local->Put("a", bytes));
  hookedStore->beforeSetRecord = [this](const structs::DbFileInfo& r) {
    if (r.Path.String() != "a") return Error();
    engine->Stop();
    return Error("the program ends here");
  };
  Pass();
  ASSERT_TRUE(remoteBytes("a") == bytes) << "the file went up";
  ASSERT_EQ(recordPaths(), "") << "but was not recorded";
  errorTexts();
  auto before = remote->GetFileInfo(Background(), remote->IdOf("a"), {});
  ASSERT_TRUE(before);

  hookedStore->beforeSetRecord = nullptr;
  remote->ClearCalls();
  Pass();
  EXPECT_THAT(errorTexts(), IsEmpty());
  EXPECT_EQ(remote->MutationLog(), "") << "no second upload";
  auto after = remote->GetFileInfo(Background(), remote->IdOf("a"), {});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->VersionID, before->VersionID);
  EXPECT_EQ(recordPaths(), "a");
  auto record = store->GetRecordByPath(structs::NewPath("a"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->FileID, after->FileID);
  EXPECT_EQ(record->VersionID, after->VersionID);
  expectQuietPass();
}

// Key material too short for a key and an IV is refused before anything
// is written.
TEST_F(CopyTransferTest, ShortKeyIsRefused) {
  Start(structs::SyncModeDown, "");
  ASSERT_FALSE(remote->Other().Put("s", std::string(32, 'x')));
  ASSERT_FALSE(remote->BindFileWithEncryptKey(Background(), remote->IdOf("s"),
                                              structs::EncryptKeyPair{"k-short", "", "cipher-0123456789"}));
  Pass();
  auto errors = errorTexts();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("too few bytes"));
  EXPECT_EQ(localTree().Render(), "");
}

// Whole passes in modes 1, 2 and 3 from a synced baseline: new, changed
// and nested entries converge, records follow, mode 3 hands the uploaded
// files over, and the next pass is quiet.
class CopyModesTest : public CopyTransferTest, public ::testing::WithParamInterface<structs::SyncMode> {};

TEST_P(CopyModesTest, PassConvergesAndTheNextIsQuiet) {
  const structs::SyncMode m = GetParam();
  const bool up = m != structs::SyncModeDown;
  Start(m, "A/; A/a = 40~1; b = 30~2");
  clock->Advance(std::chrono::seconds(5));
  fakeremote::TreeEditor& side = up ? static_cast<fakeremote::TreeEditor&>(*local) : remote->Other();
  ASSERT_FALSE(side.Put("A/new", bytesOf("50~3")));
  ASSERT_FALSE(side.Mkdir("C"));
  ASSERT_FALSE(side.Put("C/c", bytesOf("20~4")));
  ASSERT_FALSE(side.Edit("b", bytesOf("31~5")));
  Pass();
  EXPECT_THAT(errorTexts(), IsEmpty());
  expectSameTrees();
  EXPECT_EQ(recordPaths(), "A/; A/a; A/new; C/; C/c; b");
  if (m == structs::SyncModeDailyUp) {
    std::vector<int64_t> handed;
    for (const auto& call : exchange->calls()) handed.insert(handed.end(), call.begin(), call.end());
    EXPECT_THAT(handed, UnorderedElementsAre(remote->IdOf("A/new"), remote->IdOf("C/c"), remote->IdOf("b")));
  }
  expectQuietPass();
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyModesTest,
                         ::testing::Values(structs::SyncModeUp, structs::SyncModeDown, structs::SyncModeDailyUp));

// Removals passed on from the source side take away only what is still as
// it was copied, in both directions; what changed, is new or was moved
// stays, unsynced, and the next pass is quiet.
struct removalCase {
  std::string name;
  structs::SyncMode mode;
  std::function<void(CopyTransferTest&)> change;  // after the baseline, before the pass
  std::string local, remote, trash, records;       // afterwards
};

class CopyRemovalTest : public CopyTransferTest, public ::testing::WithParamInterface<removalCase> {};

std::string canonTree(const std::string& text) {
  auto t = fakeremote::ParseTree(text);
  EXPECT_TRUE(t) << text;
  return t ? t->Render() : "";
}

TEST_P(CopyRemovalTest, OnlyWhatIsStillAsCopiedGoes) {
  const removalCase& c = GetParam();
  propagateDelete = true;
  Start(c.mode, "a = \"a1\"; b = \"b1\"; M/; D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\"");
  clock->Advance(std::chrono::seconds(30));
  c.change(*this);
  Pass();
  EXPECT_THAT(errorTexts(), IsEmpty());
  EXPECT_EQ(localTree().Render(), canonTree(c.local));
  EXPECT_EQ(remote->Snapshot().Render(), canonTree(c.remote));
  EXPECT_EQ(localFs->TrashTree().Render(), canonTree(c.trash));
  EXPECT_EQ(recordPaths(), c.records);
  EXPECT_THAT(remote->StaleCalls(), IsEmpty()) << "nothing is removed on old information";

  // What stayed is no longer synced: the next pass leaves it alone.
  expectQuietPass();
  EXPECT_EQ(remote->Snapshot().Render(), canonTree(c.remote));
  EXPECT_EQ(localFs->TrashTree().Render(), canonTree(c.trash));
  EXPECT_EQ(recordPaths(), c.records);
}

// The rest of the baseline in every case.
const char* const kRestLocal = "b = \"b1\"; M/";

std::string with(const std::string& extra) { return std::string(kRestLocal) + "; " + extra; }

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyRemovalTest,
    ::testing::Values(
        // Mode 2: the service removed the entry; the local copy goes only while unchanged.
        removalCase{"DownUnchangedFileGoesWithItsLeftover", structs::SyncModeDown,
                    [](CopyTransferTest& t) {
                      ASSERT_FALSE(t.local->Put("a.__download__", "partial"));
                      ASSERT_FALSE(t.remote->Other().Remove("a"));
                    },
                    with("D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""),
                    with("D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""),
                    "a = \"a1\"; a.__download__ = \"partial\"", "D/; D/S/; D/S/s; D/x; D/y; M/; b"},
        removalCase{"DownFileOnADiskWithoutInodesGoes", structs::SyncModeDown,
                    [](CopyTransferTest& t) {
                      t.localFs->SetInodeZero(true);
                      ASSERT_FALSE(t.remote->Other().Remove("a"));
                    },
                    with("D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""),
                    with("D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""), "a = \"a1\"",
                    "D/; D/S/; D/S/s; D/x; D/y; M/; b"},
        removalCase{"DownEditedFileStays", structs::SyncModeDown,
                    [](CopyTransferTest& t) {
                      ASSERT_FALSE(t.local->Edit("a", "edited here"));
                      ASSERT_FALSE(t.remote->Other().Remove("a"));
                    },
                    with("a = \"edited here\"; D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""),
                    with("D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""), "",
                    "D/; D/S/; D/S/s; D/x; D/y; M/; b"},
        removalCase{"DownFileBecameAFolderStays", structs::SyncModeDown,
                    [](CopyTransferTest& t) {
                      ASSERT_FALSE(t.local->Remove("a"));
                      ASSERT_FALSE(t.local->Put("a/inside", "new"));
                      ASSERT_FALSE(t.remote->Other().Remove("a"));
                    },
                    with("a/; a/inside = \"new\"; D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""),
                    with("D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""), "",
                    "D/; D/S/; D/S/s; D/x; D/y; M/; b"},
        removalCase{"DownUnchangedFolderGoesWhole", structs::SyncModeDown,
                    [](CopyTransferTest& t) { ASSERT_FALSE(t.remote->Other().Remove("D")); },
                    with("a = \"a1\""), with("a = \"a1\""),
                    "D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\"", "M/; a; b"},
        removalCase{"DownFolderKeepsNewAndEditedEntries", structs::SyncModeDown,
                    [](CopyTransferTest& t) {
                      ASSERT_FALSE(t.local->Put("D/new", "mine"));
                      ASSERT_FALSE(t.local->Edit("D/y", "edited here"));
                      ASSERT_FALSE(t.local->Put("D/S/s(file-conflict-older)", "older"));
                      ASSERT_FALSE(t.remote->Other().Remove("D"));
                    },
                    with("a = \"a1\"; D/; D/new = \"mine\"; D/y = \"edited here\"; D/S/; "
                         "D/S/s(file-conflict-older) = \"older\""),
                    with("a = \"a1\""), "D/x = \"x1\"; D/S/s = \"s1\"", "M/; a; b"},
        // Mode 1: the local entry was removed; the service's copy goes only
        // while it is where and as it was copied.
        removalCase{"UpUnchangedFileGoes", structs::SyncModeUp,
                    [](CopyTransferTest& t) { ASSERT_FALSE(t.local->Remove("a")); },
                    with("D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""),
                    with("D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""), "",
                    "D/; D/S/; D/S/s; D/x; D/y; M/; b"},
        removalCase{"UpFileChangedByAnotherUserStays", structs::SyncModeUp,
                    [](CopyTransferTest& t) {
                      ASSERT_FALSE(t.remote->Other().Edit("a", "their edit"));
                      ASSERT_FALSE(t.local->Remove("a"));
                    },
                    with("D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""),
                    with("a = \"their edit\"; D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""), "",
                    "D/; D/S/; D/S/s; D/x; D/y; M/; b"},
        removalCase{"UpFileMovedByAnotherUserStays", structs::SyncModeUp,
                    [](CopyTransferTest& t) {
                      ASSERT_FALSE(t.remote->Other().Move("a", "M/a"));
                      ASSERT_FALSE(t.local->Remove("a"));
                    },
                    with("D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""),
                    with("M/a = \"a1\"; D/; D/x = \"x1\"; D/y = \"y1\"; D/S/; D/S/s = \"s1\""), "",
                    "D/; D/S/; D/S/s; D/x; D/y; M/; b"},
        removalCase{"UpFolderKeepsWhatOthersAddedOrChanged", structs::SyncModeUp,
                    [](CopyTransferTest& t) {
                      ASSERT_FALSE(t.remote->Other().Put("D/new", "theirs"));
                      ASSERT_FALSE(t.remote->Other().Edit("D/y", "their edit"));
                      ASSERT_FALSE(t.local->Remove("D"));
                    },
                    with("a = \"a1\""), with("a = \"a1\"; D/; D/new = \"theirs\"; D/y = \"their edit\""), "",
                    "M/; a; b"},
        removalCase{"UpFolderMovedByAnotherUserStays", structs::SyncModeUp,
                    [](CopyTransferTest& t) {
                      ASSERT_FALSE(t.remote->Other().Move("D", "M/D"));
                      ASSERT_FALSE(t.local->Remove("D"));
                    },
                    with("a = \"a1\""),
                    with("a = \"a1\"; M/D/; M/D/x = \"x1\"; M/D/y = \"y1\"; M/D/S/; M/D/S/s = \"s1\""), "",
                    "M/; a; b"}),
    [](const ::testing::TestParamInfo<removalCase>& info) { return info.param.name; });

// A removal the trash refuses fails the task and keeps the record; the
// next pass takes what is still as copied, and nothing is lost on the way.
TEST_F(CopyTransferTest, RefusedTrashFailsTheLocalRemovalUntilItWorks) {
  propagateDelete = true;
  Start(structs::SyncModeDown, "D/; D/x = \"x1\"; D/y = \"y1\"");
  clock->Advance(std::chrono::seconds(30));
  ASSERT_FALSE(local->Edit("D/y", "edited here"));
  ASSERT_FALSE(remote->Other().Remove("D"));
  localFs->Inject(fakeremote::LocalOp::Remove, At("D/x"), EACCES, fakeremote::Once());
  Pass();
  EXPECT_EQ(takeErrors().size(), 1u);
  EXPECT_EQ(localTree().Render(), canonTree("D/; D/x = \"x1\"; D/y = \"edited here\""));
  EXPECT_EQ(recordPaths(), "D/; D/x; D/y");
  Pass();
  EXPECT_THAT(errorTexts(), IsEmpty());
  EXPECT_EQ(localTree().Render(), canonTree("D/; D/y = \"edited here\""));
  EXPECT_EQ(localFs->TrashTree().Render(), canonTree("D/x = \"x1\""));
  EXPECT_EQ(recordPaths(), "");
  expectQuietPass();
}

TEST(CryptoFileTest, DigestCoversWhatWasWrittenAndOtherMethodsAreRefused) {
  testutil::tempDir tmp;
  auto open = [&](const std::string& name) {
    auto f = interceptor::File::OpenFile(tmp.path() + "/" + name, O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_TRUE(f);
    return std::move(*f);
  };
  auto bad = wrapCryptoFile(structs::HashMethod("sha256"), open("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unspported hash method: sha256");

  for (const auto& [method, want] : std::vector<std::pair<structs::HashMethod, std::string>>{
           {structs::HashMethodMd5, "900150983cd24fb0d6963f7d28e17f72"},
           {structs::HashMethodSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"}}) {
    auto f = wrapCryptoFile(method, open("f-" + method.String()));
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(std::string_view("ab")));
    ASSERT_TRUE((*f)->Write(std::string_view("c")));
    (*f)->ComputeHash();
    EXPECT_EQ((*f)->Hash(), want);
    EXPECT_EQ((*f)->Size(), 3);
    EXPECT_FALSE((*f)->Dispose());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/f-" + method.String()));
  }
}

}  // namespace
}  // namespace orvane::sync
