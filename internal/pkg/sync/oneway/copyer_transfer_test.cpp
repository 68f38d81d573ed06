// The upload and download tasks, run by the real propagator against the
// in-memory service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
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
          auto st = localFs->GetFileInfo(structs::NewPath(root + "/" + name + ".__download__"));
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
    if (pair) ASSERT_FALSE(remote->BindFileWithEncryptKey(Background(), remote->IdOf(name), *pair));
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
