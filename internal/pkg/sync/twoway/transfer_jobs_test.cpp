// The upload and download of one job, run directly on a job over a real
// temporary folder, the in-memory service and the folder's real store.
#include "internal/pkg/sync/twoway/transfer_jobs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/pkg/plugins/errortranslator/errortranslator.h"
#include "internal/pkg/sync/twoway/blacklist.h"
#include "internal/pkg/sync/twoway/conflict_file.h"
#include "internal/pkg/sync/twoway/sync_item_job.h"
#include "internal/pkg/sync/twoway/twoway_folder_fixture.h"
#include "libs/hash/digest.h"
#include "testing/fakeremote/fake_interceptor.h"
#include "testing/fakeremote/fake_remote_fs.h"
#include "testing/fakeremote/faulty_local_fs.h"
#include "testing/fakeremote/local_editor.h"

namespace orvane::sync {
namespace {

using fakeremote::At;
using fakeremote::Fault;
using fakeremote::FakeRemoteFs;
using fakeremote::LocalOp;
using fakeremote::Op;
using structs::NewPath;
using structs::OrvaneItem;
using structs::Path;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string md5(const std::string& bytes) {
  libs::hash::Digest d(libs::hash::DigestKind::Md5);
  d.Update(bytes);
  return d.HexFinal();
}

// The names in a directory that the test did not put there itself.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.find("__") != std::string::npos || n.starts_with(".")) out.push_back(n);
  }
  return out;
}

class TransferJobTest : public testutil::folderFixture {
 public:
  void SetUp() override {
    folderFixture::SetUp();
    Remote("");
  }

  void Remote(const std::string& tree) { makeRemote(tree); }

  // An upload item for a local file as discovery leaves it.
  OrvaneItem upItem(const std::string& rel, const std::string& plain) {
    OrvaneItem i;
    i.FilePath = NewPath(rel);
    i.Instruction = structs::InstructionNew;
    i.Direction = structs::DirectionUp;
    auto st = localFs->GetFileInfo(NewPath(local->Abs(rel)));
    EXPECT_TRUE(st) << rel;
    if (st) {
      i.Inode = st->Inode;
      i.Size = st->Size;
      i.LocalModTime = st->ModTime;
      i.LocalTime = structs::LocalTimes{st->ModTimeNs, st->ChangeTimeNs};
    }
    i.Size = static_cast<int64_t>(plain.size());
    i.Hash = structs::Hash{structs::HashMethodMd5, md5(plain)};
    i.ParentFileID = remote->RootId();
    return i;
  }

  // A download item for a remote file; `seenLocal` fills what the pass saw
  // of a local file at the same place.
  OrvaneItem downItem(const std::string& rel, bool seenLocal = false) {
    OrvaneItem i;
    i.FilePath = NewPath(rel);
    i.Instruction = seenLocal ? structs::InstructionUpdate : structs::InstructionNew;
    i.Direction = structs::DirectionDown;
    auto info = remote->GetFileInfo(Background(), remote->IdOf(rel), {});
    EXPECT_TRUE(info) << rel;
    if (info) {
      i.FileID = info->FileID;
      i.VersionID = info->VersionID;
      i.ParentFileID = info->ParentFileID;
      i.RemoteModTime = info->ModTime;
      i.Size = info->Size;
      i.Hash = info->Hash;
    }
    if (seenLocal) {
      auto st = localFs->GetFileInfo(NewPath(local->Abs(rel)));
      EXPECT_TRUE(st);
      if (st) {
        i.Inode = st->Inode;
        i.LocalModTime = st->ModTime;
        i.LocalTime = structs::LocalTimes{st->ModTimeNs, st->ChangeTimeNs};
      }
    }
    remote->ClearCalls();
    return i;
  }

  std::shared_ptr<syncItemJobImpl> Job(OrvaneItem item, Context ctx = Background()) {
    syncItemJobInput in;
    in.ctx = std::move(ctx);
    in.folderHelper = view;
    in.localFs = localFs;
    in.remoteFs = remote;
    in.interceptor = interceptor;
    in.propagator = &propagator;
    in.errorHandle = [](const Error&) {};
    in.clock = clock;
    in.item = std::move(item);
    return newSyncItemJob(std::move(in));
  }

  // Runs a download whose pauses before another attempt pass at once on
  // the fake clock (they still count in SleepCalls).
  void downloadWithPauses(syncItemJobImpl& job) {
    clock->SetInstantSleeps(true);
    downloadFileJob(job);
  }

  int calls(Op op) {
    int n = 0;
    for (const auto& c : remote->Calls()) n += c.op == op ? 1 : 0;
    return n;
  }

  std::shared_ptr<interceptor::Interceptor> interceptor = std::make_shared<fakeremote::FakeInterceptor>();
  nullPropagator propagator;
};

// ---- upload ----

TEST_F(TransferJobTest, UploadSendsTheFileAndTakesTheServiceIds) {
  ASSERT_FALSE(local->Put("a.txt", "0123456789"));
  auto job = Job(upItem("a.txt", "0123456789"));
  uploadFileJob(*job);
  const auto& item = job->item();
  ASSERT_TRUE(item.Success) << item.Err.Message();
  EXPECT_EQ(item.FileID, remote->IdOf("a.txt"));
  EXPECT_GT(item.VersionID, 0);
  EXPECT_EQ(item.ParentFileID, remote->RootId());
  EXPECT_GT(item.RemoteModTime, 0);
  EXPECT_EQ(remote->MutationLog(), "Upload a.txt");
  EXPECT_TRUE(remote->HasContent(md5("0123456789")));
  EXPECT_EQ(calls(Op::UploadPart), 3);  // 4-byte parts

  // The same bytes under another name go up by hash alone.
  ASSERT_FALSE(local->Put("b.txt", "0123456789"));
  remote->ClearCalls();
  auto again = Job(upItem("b.txt", "0123456789"));
  uploadFileJob(*again);
  ASSERT_TRUE(again->item().Success) << again->item().Err.Message();
  EXPECT_EQ(calls(Op::UploadPart), 0);
  EXPECT_TRUE(leftovers(root).empty());
}

// Whatever changed the file after the pass hashed it, the upload fails as
// "changed" (the path is looked at afresh next time) and nothing is stored
// as if it were the hashed content; what the service took before the
// change is recorded as the service's version only.
TEST_F(TransferJobTest, UploadOfAChangedFileFailsAsChanged) {
  struct Case {
    const char* name;
    std::function<void(TransferJobTest&)> change;  // before the job
    std::function<void(TransferJobTest&)> during;  // inside the upload call
    bool reachesService;
  };
  const std::vector<Case> cases = {
      {"edited after the pass", [](TransferJobTest& t) { ASSERT_FALSE(t.local->Edit("f", "edited!!")); }, nullptr,
       false},
      {"same second, same size",
       [](TransferJobTest& t) {
         // Another write within the same second: only the nanoseconds differ.
         const std::string abs = t.local->Abs("f");
         struct stat st;
         ASSERT_EQ(::stat(abs.c_str(), &st), 0);
         { std::ofstream(abs, std::ios::binary | std::ios::in | std::ios::out) << "XY"; }
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         times[1].tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000;
         ASSERT_EQ(::utimensat(AT_FDCWD, abs.c_str(), times, 0), 0);
       },
       nullptr, false},
      {"replaced during an instant upload", nullptr,
       [](TransferJobTest& t) { ASSERT_FALSE(t.local->Replace("f", "NEWBYTES")); }, true},
      {"edited during an instant upload", nullptr,
       [](TransferJobTest& t) { ASSERT_FALSE(t.local->Edit("f", "NEWBYTES")); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service already holds the old bytes, so the upload is instant and
    // reads nothing of the file.
    Remote("old = \"ORIGINAL\"");
    ASSERT_FALSE(local->Put("f", "ORIGINAL"));
    auto item = upItem("f", "ORIGINAL");
    if (c.change) c.change(*this);
    if (c.during) remote->Before(Op::Upload, At("f"), [&](const fakeremote::Call&) { c.during(*this); });
    remote->ClearCalls();
    auto job = Job(item);
    uploadFileJob(*job);
    EXPECT_EQ(calls(Op::Upload), c.reachesService ? 1 : 0);
    if (c.reachesService) {
      // The service took the old bytes by hash before the change: that
      // version is recorded as the service's, with no local state that the
      // changed file could match, so the next pass sends the change.
      ASSERT_TRUE(job->item().Success) << job->item().Err.Message();
      EXPECT_EQ(job->item().FileID, remote->IdOf("f"));
      EXPECT_EQ(job->item().Hash.String(), md5("ORIGINAL"));
      EXPECT_EQ(job->item().LocalModTime, 0);
    } else {
      EXPECT_FALSE(job->item().Success);
      EXPECT_TRUE(Is(job->item().Err, ErrLocalFileChanged)) << job->item().Err.Message();
      EXPECT_EQ(job->item().Err.Message(), "文件已经改变: path:" + local->Abs("f"));
    }
    ASSERT_FALSE(local->Remove("f"));
  }
}

TEST_F(TransferJobTest, UploadContentChangingWhileReadIsNotTakenForTheHashedContent) {
  // The service here takes whatever arrives; only the job's own hash of
  // what it sent tells the difference.
  const std::string before(16, 'a');
  ASSERT_FALSE(local->Put("big", before));
  auto item = upItem("big", before);
  remote->Midway(Op::Upload, At("big"), [&](const fakeremote::Call&) {
    // Same size, same inode, written back with the old times.
    const std::string abs = local->Abs("big");
    struct stat st;
    ASSERT_EQ(::stat(abs.c_str(), &st), 0);
    { std::ofstream(abs, std::ios::binary | std::ios::in | std::ios::out) << std::string(16, 'b'); }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, abs.c_str(), times, 0), 0);
  });
  auto job = Job(item);
  uploadFileJob(*job);
  EXPECT_FALSE(job->item().Success);
  // Either the service or the job refuses it; nothing is recorded as done.
  EXPECT_TRUE(job->item().Err) << "an upload of mixed content succeeded";
}

TEST_F(TransferJobTest, AnUploadCutOffResumesAfterItsPartsAndDropsItsRecords) {
  const std::string data = "abcdefghijklmnopqrstuvwx";  // six 4-byte parts
  ASSERT_FALSE(local->Put("r", data));
  auto item = upItem("r", data);
  remote->Inject(Op::Upload, At("r"), Fault{Fault::CutAfterParts, fakeremote::ErrKind::Network, 2},
                 fakeremote::Once());
  auto first = Job(item);
  uploadFileJob(*first);
  ASSERT_FALSE(first->item().Success);
  const Path abs = NewPath(local->Abs("r"));
  auto etags = store->GetEtags(abs, NewPath("r"));
  ASSERT_TRUE(etags);
  EXPECT_EQ(etags->size(), 2u);

  remote->ClearCalls();
  auto second = Job(item);
  uploadFileJob(*second);
  ASSERT_TRUE(second->item().Success) << second->item().Err.Message();
  EXPECT_EQ(calls(Op::UploadPart), 4);
  EXPECT_TRUE(remote->HasContent(md5(data)));
  auto rec = store->GetUpload(abs, NewPath("r"));
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->S3UploadId.empty());
  EXPECT_TRUE(store->GetEtags(abs, NewPath("r"))->empty());
}

// A network failure of an upload that went on from an earlier attempt says
// nothing of the file (the service may be restarting): it does not count
// towards the file's blacklist, while that of a first attempt does.
TEST_F(TransferJobTest, ANetworkFailureOfAResumedUploadIsNotCounted) {
  const std::string data = "abcdefghijklmnopqrstuvwx";  // six 4-byte parts
  ASSERT_FALSE(local->Put("r", data));
  auto item = upItem("r", data);
  auto tries = [&] {
    auto record = store->GetJob(NewPath("r"));
    EXPECT_TRUE(record);
    return record ? record->TryCount : -1;
  };
  for (int parts : {2, 1, 1}) {
    remote->Inject(Op::Upload, At("r"), Fault{Fault::CutAfterParts, fakeremote::ErrKind::Network, parts},
                   fakeremote::Once());
    auto job = Job(item);
    job->Run();
    ASSERT_FALSE(job->item().Success);
  }
  EXPECT_EQ(tries(), 1) << "only the first, fresh attempt counts";
  auto done = Job(item);
  done->Run();
  EXPECT_TRUE(done->item().Success) << done->item().Err.Message();
  EXPECT_TRUE(remote->HasContent(md5(data)));
}

// Protecting a file on upload: the service gets the plain bytes, the local
// file becomes the protected copy afterwards, in a read of its own, also
// when the service already had the bytes and read nothing.
TEST_F(TransferJobTest, UploadThatProtectsTheFileConvertsItAfterwards) {
  for (bool instant : {false, true}) {
    SCOPED_TRACE(instant ? "instant" : "multipart");
    Remote(instant ? "known = \"plain text!\"" : "");
    ASSERT_FALSE(local->Put("p", "plain text!"));
    auto item = upItem("p", "plain text!");
    item.SecondInstruction = structs::SecondInstructionEncrypt;
    item.CallServerEncryptApi = true;
    auto job = Job(item);
    uploadFileJob(*job);
    ASSERT_TRUE(job->item().Success) << job->item().Err.Message();
    auto unprotected = fakeremote::FakeInterceptor::Unprotect(readFile(local->Abs("p")));
    ASSERT_TRUE(unprotected) << "the local file is not protected";
    EXPECT_EQ(*unprotected, "plain text!");
    EXPECT_TRUE(job->item().RemoteExtraAttribute.Encrypted);
    // The record describes the file as it now is on the disk.
    auto st = localFs->GetFileInfo(NewPath(local->Abs("p")));
    ASSERT_TRUE(st);
    EXPECT_EQ(job->item().Inode, st->Inode);
    EXPECT_EQ(job->item().LocalTime.ModTimeNs, st->ModTimeNs);
    EXPECT_TRUE(leftovers(root).empty());
    ASSERT_FALSE(local->Remove("p"));
  }
}

TEST_F(TransferJobTest, ProtectingKeepsAnEditMadeDuringTheConversionAndAFailedMarkIsNotRecorded) {
  ASSERT_FALSE(local->Put("p", "plain text!"));
  auto item = upItem("p", "plain text!");
  item.SecondInstruction = structs::SecondInstructionEncrypt;
  item.CallServerEncryptApi = true;
  remote->Inject(Op::SetMark, {}, fakeremote::Fails(fakeremote::ErrKind::ServerError));
  // The user saves the file while the protected copy is being written.
  localFs->Before(LocalOp::Create, {}, [&](const std::string&) { ASSERT_FALSE(local->Edit("p", "user's edit")); });
  auto job = Job(item);
  uploadFileJob(*job);
  EXPECT_TRUE(job->item().Success) << job->item().Err.Message();  // the upload itself is right
  EXPECT_EQ(readFile(local->Abs("p")), "user's edit");
  EXPECT_TRUE(leftovers(root).empty());
  EXPECT_FALSE(job->item().RemoteExtraAttribute.Encrypted);
  EXPECT_EQ(calls(Op::SetMark), 3);
  auto dirty = store->GetAllDirtyRecords();
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->size(), 1u);
}

TEST_F(TransferJobTest, UploadOfAProtectedFileSendsItsPlainContentAndCanUnprotectIt) {
  const std::string protectedBytes = fakeremote::FakeInterceptor::Protect("secret");
  ASSERT_FALSE(local->Put("s", protectedBytes));
  auto item = upItem("s", "secret");
  item.LocalExtraAttribute.Encrypted = true;
  item.SecondInstruction = structs::SecondInstructionDecrypt;
  auto job = Job(item);
  uploadFileJob(*job);
  ASSERT_TRUE(job->item().Success) << job->item().Err.Message();
  EXPECT_TRUE(remote->HasContent(md5("secret")));
  EXPECT_EQ(readFile(local->Abs("s")), "secret");
  // No resume records for a stream that is not the file's own bytes.
  EXPECT_TRUE(store->GetUpload(NewPath(local->Abs("s")), NewPath("s"))->S3UploadId.empty());

  // "decrypt" of a file that is not protected changes nothing.
  auto plainItem = upItem("s", "secret");
  plainItem.SecondInstruction = structs::SecondInstructionDecrypt;
  auto refused = Job(plainItem);
  uploadFileJob(*refused);
  EXPECT_FALSE(refused->item().Success);
  EXPECT_EQ(refused->item().Err.Message(), "local file is not encrypted");
}

TEST_F(TransferJobTest, AnEntryInTheWayOnTheServiceGoesOnlyWhenNothingIsLostWithIt) {
  struct Case {
    const char* tree;
    bool success;
    const char* after;  // the remote tree afterwards
  };
  const std::vector<Case> cases = {
      {"x/", true, "x = \"local\""},
      {"x/; x/keep = \"theirs\"", false, "x/; x/keep = \"theirs\""},
      {"x = \"old\"", true, "x = \"local\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    Remote(c.tree);
    ASSERT_FALSE(local->Put("x", "local"));
    auto item = upItem("x", "local");
    item.Instruction = structs::InstructionChangeType;
    item.FileID = remote->IdOf("x");
    auto info = remote->GetFileInfo(Background(), item.FileID, {});
    ASSERT_TRUE(info);
    item.VersionID = info->VersionID;
    auto job = Job(item);
    uploadFileJob(*job);
    EXPECT_EQ(job->item().Success, c.success) << job->item().Err.Message();
    EXPECT_TREE(remote->Snapshot(), c.after);
    ASSERT_FALSE(local->Remove("x"));
  }
}

// A local file that wins over what the service holds at its name: the
// remote file goes aside under the copy's name first, and only while it is
// still the version the pass saw; the local file then goes up as a new one.
TEST_F(TransferJobTest, TheRemoteFileIsMovedAsideBeforeTheLocalOneGoesUp) {
  struct Case {
    const char* name;
    std::function<void(TransferJobTest&)> change;  // after the pass saw the remote file
    bool success;
    const char* after;    // the remote tree afterwards
    bool recordKept;      // the record of "x" is still there
  };
  const std::vector<Case> cases = {
      {"as the pass saw it", nullptr, true, "x = \"local\"; x.aside = \"theirs\"", false},
      {"edited again on the service", [](TransferJobTest& t) { ASSERT_FALSE(t.remote->Other().Edit("x", "newer")); },
       false, "x = \"newer\"", true},
      {"moved away on the service", [](TransferJobTest& t) { ASSERT_FALSE(t.remote->Other().Move("x", "y")); },
       false, "y = \"theirs\"", true},
      {"the move refused",
       [](TransferJobTest& t) {
         t.remote->Inject(Op::Move, At("x"), fakeremote::Fails(fakeremote::ErrKind::NoPermission));
       },
       false, "x = \"theirs\"", true},
      // The record of the name goes with the move: the next pass finds a new
      // local file and a new remote copy, and keeps both.
      {"the upload fails after the move",
       [](TransferJobTest& t) {
         t.remote->Inject(Op::Upload, At("x"), fakeremote::Fails(fakeremote::ErrKind::ServerError));
       },
       false, "x.aside = \"theirs\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remote("x = \"theirs\"");
    ASSERT_FALSE(local->Put("x", "local"));
    auto item = upItem("x", "local");
    item.Instruction = structs::InstructionUpdate;
    item.ConflictInstruction = structs::InstructionRename;
    item.ConflictFile = "x.aside";
    auto info = remote->GetFileInfo(Background(), remote->IdOf("x"), {});
    ASSERT_TRUE(info);
    item.FileID = info->FileID;
    item.VersionID = info->VersionID;
    structs::DbFileInfo record;
    record.Path = NewPath("x");
    record.Filename = "x";
    record.FileID = info->FileID;
    record.ParentFileID = remote->RootId();
    record.VersionID = info->VersionID - 1;
    record.RemoteModTime = info->ModTime;
    record.Inode = item.Inode;
    ASSERT_FALSE(store->SetRecord(record));
    remote->MarkAllReported();  // what the pass saw
    if (c.change) c.change(*this);

    auto job = Job(item);
    uploadFileJob(*job);
    EXPECT_EQ(job->item().Success, c.success) << job->item().Err.Message();
    EXPECT_TREE(remote->Snapshot(), c.after);
    EXPECT_TRUE(remote->StaleCalls().empty());
    auto kept = store->GetRecordByPath(NewPath("x"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->IsValid(), c.recordKept);
    ASSERT_FALSE(local->Remove("x"));
  }
}

// ---- download ----

TEST_F(TransferJobTest, DownloadPlacesTheFileAndRecordsWhatItPlaced) {
  Remote("d/; d/f = \"remote bytes\"");
  ASSERT_FALSE(local->Mkdir("d"));
  auto job = Job(downItem("d/f"));
  downloadFileJob(*job);
  ASSERT_TRUE(job->item().Success) << job->item().Err.Message();
  EXPECT_EQ(readFile(local->Abs("d/f")), "remote bytes");
  auto st = localFs->GetFileInfo(NewPath(local->Abs("d/f")));
  ASSERT_TRUE(st);
  EXPECT_EQ(job->item().Inode, st->Inode);
  EXPECT_EQ(job->item().LocalModTime, st->ModTime);
  EXPECT_EQ(job->item().LocalTime.ModTimeNs, st->ModTimeNs);
  EXPECT_TRUE(leftovers(local->Abs("d")).empty());
}

TEST_F(TransferJobTest, ADownloadCutTwiceContinuesAfterThePause) {
  Remote("f = \"0123456789abcdef\"");
  remote->Inject(Op::Download, At("f"), Fault{Fault::TruncateAt, fakeremote::ErrKind::Network, 5}, fakeremote::Once());
  remote->Inject(Op::Download, At("f"), Fault{Fault::TruncateAt, fakeremote::ErrKind::Network, 11},
                 fakeremote::Once(2));
  auto job = Job(downItem("f"));
  downloadWithPauses(*job);
  ASSERT_TRUE(job->item().Success) << job->item().Err.Message();
  EXPECT_EQ(readFile(local->Abs("f")), "0123456789abcdef");
  EXPECT_EQ(calls(Op::Download), 3);
  EXPECT_GE(clock->SleepCalls(), 2);  // paused before each further attempt
}

TEST_F(TransferJobTest, DownloadCutOnEveryAttemptFailsWithTheEarlyEndText) {
  Remote("f = \"0123456789\"");
  remote->Inject(Op::Download, At("f"), Fault{Fault::TruncateAt, fakeremote::ErrKind::Network, 3});
  auto job = Job(downItem("f"));
  downloadWithPauses(*job);
  EXPECT_FALSE(job->item().Success);
  EXPECT_EQ(job->item().Err.Message(), plugins::TranslateUnexpectedEOF(plugins::ErrUnexpectedEOF).Message());
  EXPECT_EQ(calls(Op::Download), 3);
  EXPECT_FALSE(exists(local->Abs("f")));
}

// Bytes left by an earlier download are continued only when they are known
// to be this content: same hash, same size.
TEST_F(TransferJobTest, ALeftoverDownloadIsContinuedOnlyForTheSameContent) {
  struct Case {
    const char* name;
    bool emptyHash;
    const char* storedHash;  // nullptr: the content's own
  };
  const std::vector<Case> cases = {
      {"no hash never resumes", true, ""},
      {"another hash restarts", false, "0123456789abcdef0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remote("f = \"fresh content!\"");
    auto item = downItem("f");
    if (c.emptyHash) item.Hash = structs::Hash{};
    { std::ofstream(local->Abs("f") + ".__download__", std::ios::binary) << "STALE BYTES"; }
    SyncDownloadTask t;
    t.SourcePath = view->GetRemoteAbsPath(structs::RemotePath(NewPath("f"), 0, 0)).path().String();
    t.DestPath = local->Abs("f");
    t.Download = Download{c.storedHash, item.Size, 11, 1, 1};
    ASSERT_FALSE(store->SetDownload(t));
    auto job = Job(item);
    downloadFileJob(*job);
    ASSERT_TRUE(job->item().Success) << job->item().Err.Message();
    EXPECT_EQ(readFile(local->Abs("f")), "fresh content!");
    ASSERT_FALSE(local->Remove("f"));
  }
}

TEST_F(TransferJobTest, DownloadKeepsALocalFileThePassDidNotSee) {
  struct Case {
    const char* name;
    bool seenLocal;
    std::function<void(TransferJobTest&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"edited during the download", true, [](TransferJobTest& t) { ASSERT_FALSE(t.local->Edit("f", "mine")); }},
      {"replaced during the download", true,
       [](TransferJobTest& t) { ASSERT_FALSE(t.local->Replace("f", "mine")); }},
      {"created where the pass saw nothing", false,
       [](TransferJobTest& t) { ASSERT_FALSE(t.local->Put("f", "mine")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remote("f = \"theirs\"");
    if (c.seenLocal) {
      ASSERT_FALSE(local->Put("f", "old"));
    }
    auto item = downItem("f", c.seenLocal);
    remote->Before(Op::Download, At("f"), [&](const fakeremote::Call&) { c.meanwhile(*this); });
    auto job = Job(item);
    downloadFileJob(*job);
    EXPECT_FALSE(job->item().Success);
    EXPECT_TRUE(Is(job->item().Err, ErrLocalFileChanged)) << job->item().Err.Message();
    EXPECT_EQ(readFile(local->Abs("f")), "mine");
    EXPECT_TRUE(leftovers(root).empty());
    ASSERT_FALSE(local->Remove("f"));
  }
}

// A folder without records stands where the file goes: it makes way only
// once the download arrived, and then whole under a conflict name.
TEST_F(TransferJobTest, WhatStandsInTheWayMakesWayOnlyOnceTheDownloadArrived) {
  Remote("x = \"file now\"");
  ASSERT_FALSE(local->Mkdir("x"));
  ASSERT_FALSE(local->Put("x/unsynced", "keep me"));
  auto dir = localFs->GetFileInfo(NewPath(local->Abs("x")));
  ASSERT_TRUE(dir);
  auto item = downItem("x");
  item.Instruction = structs::InstructionChangeType;

  remote->Inject(Op::Download, At("x"), fakeremote::Fails(fakeremote::ErrKind::ServerError), fakeremote::Once());
  auto failed = Job(item);
  downloadFileJob(*failed);
  EXPECT_FALSE(failed->item().Success);
  EXPECT_EQ(readFile(local->Abs("x/unsynced")), "keep me");

  auto job = Job(item);
  downloadFileJob(*job);
  ASSERT_TRUE(job->item().Success) << job->item().Err.Message();
  EXPECT_EQ(readFile(local->Abs("x")), "file now");
  EXPECT_EQ(readFile(local->Abs(createConflictName("x", "", dir->ModTime) + "/unsynced")), "keep me");
  EXPECT_TRUE(localFs->TrashTree().entries.empty());
}

TEST_F(TransferJobTest, DownloadThatProtectsWritesTheProtectedFormAndChecksTheContent) {
  Remote("e = \"plain remote\"");
  auto item = downItem("e");
  item.SecondInstruction = structs::SecondInstructionEncrypt;
  auto job = Job(item);
  downloadFileJob(*job);
  ASSERT_TRUE(job->item().Success) << job->item().Err.Message();
  auto plain = fakeremote::FakeInterceptor::Unprotect(readFile(local->Abs("e")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "plain remote");

  // Content that does not match the hash the pass saw never lands.
  ASSERT_FALSE(local->Remove("e"));
  item.Hash = structs::Hash{structs::HashMethodMd5, md5("something else")};
  auto wrong = Job(item);
  downloadFileJob(*wrong);
  EXPECT_FALSE(wrong->item().Success);
  EXPECT_FALSE(exists(local->Abs("e")));
  EXPECT_TRUE(leftovers(root).empty());
}

}  // namespace
}  // namespace orvane::sync
