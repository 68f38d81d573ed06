// The request scans and the upload and download runners.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/plugins/errortranslator/errortranslator.h"
#include "internal/pkg/plugins/etffile/etf_file.h"
#include "internal/pkg/sync/transfer/transfer_test_env.h"

namespace orvane::sync::transfertest {
namespace {

using namespace std::chrono_literals;
using Duration = fileTransferManagerImpl::Duration;
using win::testsupport::ReadFile;
using win::testsupport::WriteFile;
namespace fs = std::filesystem;
const structs::Direction kUp = structs::DirectionUp;
const structs::Direction kDown = structs::DirectionDown;

// Makes a session that a test hands straight to a scan, without going through the queue. RecordId
// stays 0, so no stored request belongs to it, and the scan starts at the first source.
std::shared_ptr<TransferSession> session(const structs::Direction& dir, FileTransferRequest req) {
  auto [ctx, cancel] = WithCancel(Background());
  return std::make_shared<TransferSession>(TransferSession{ctx, cancel, dir, std::move(req)});
}

// The version id is ten times the file id, so a test can tell from a task which entry it came
// from: file 5 gives version 50. Filename is taken from the path, and tests that need a hostile
// name overwrite it afterwards.
structs::RemoteFileInfo remoteEntry(int64_t id, int64_t parent, const std::string& path, structs::FileType type,
                                    int64_t size = 0) {
  structs::RemoteFileInfo r;
  r.FileID = id;
  r.ParentFileID = parent;
  r.Path = structs::NewPath(path);
  r.Filename = r.Path.GetFileName();
  r.FileType = type;
  r.Size = size;
  r.VersionID = id * 10;
  return r;
}

// ---- upload scans ----

TEST_F(TransferManagerTest, UploadScanMirrorsTheFolderTree) {
  // An Error is true when something failed, so ASSERT_FALSE means that the start succeeded.
  ASSERT_FALSE(Start());
  const std::string photos = dir_ / "data/photos";
  fs::create_directories(photos);
  WriteFile(photos + "/a.jpg", "jpeg");
  // The link points at the parent of `photos`; following it would lead back into `photos` without
  // end.
  fs::create_symlink(dir_ / "data", photos + "/up");  // a link is not followed
  ASSERT_EQ(::mkfifo((photos + "/pipe").c_str(), 0600), 0);
  remote_->files[77] = remoteEntry(77, 1, "/Docs", structs::FileTypeDirectory);

  FileTransferRequest req;
  req.Src = {TransferFileSource{photos, 0, 0, false}};
  req.Dest = TransferFileDest{"", 77, false};
  // The scan runs on the test's own thread and is finished when the call returns, so the list
  // below needs no waiting.
  m_->scanningUploadSession(session(kUp, req));

  std::vector<FileTransferEntity> tasks = List(kUp, TaskQueueUnfinished);
  // One task for the folder and one for a.jpg; the link and the FIFO produce none.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].LocalPath, photos);
  EXPECT_EQ(tasks[0].RemotePath, "/Docs/photos");
  EXPECT_EQ(tasks[0].FileType, structs::FileTypeDirectory);
  EXPECT_EQ(tasks[0].ParentTaskId, 0u);
  EXPECT_EQ(tasks[0].RemoteParentFileId, 77);
  EXPECT_EQ(tasks[1].LocalPath, photos + "/a.jpg");
  EXPECT_EQ(tasks[1].RemotePath, "/Docs/photos/a.jpg");
  // A child is tied to its folder by task id, while its remote parent is -1. Only the top folder
  // has a real remote parent, the requested destination 77.
  EXPECT_EQ(tasks[1].ParentTaskId, tasks[0].Id);
  EXPECT_EQ(tasks[1].RemoteParentFileId, -1);
  EXPECT_EQ(tasks[1].FileSize, 4);
  EXPECT_EQ(m_->livingData(kUp).AllFolders.Get(), 1);
  EXPECT_EQ(m_->livingData(kUp).TotalSize.Get(), 4);
}

TEST_F(TransferManagerTest, UploadScanOfEtfFolderIsOneTaskAndNeverLogsThePassword) {
  ASSERT_FALSE(Start());
  const std::string src = dir_ / "secret";
  fs::create_directories(src);
  WriteFile(src + "/one", std::string(10, '1'));
  WriteFile(src + "/two", std::string(20, '2'));
  // The expected size of an encrypted folder is, for each file, its length plus the length of its
  // full local path.
  const int64_t want = 10 + static_cast<int64_t>((src + "/one").size()) + 20 + static_cast<int64_t>((src + "/two").size());

  FileTransferRequest req;
  req.Src = {TransferFileSource{src, 0, 0, false}};
  req.Encrypt = TransferEncrypt{"ETF", "Pa55-word-9"};
  ::testing::internal::CaptureStderr();
  // UploadFiles goes through the manager's queue, unlike the direct scan calls, so the test must
  // wait for the scanning event before it ends the capture and lists the tasks.
  ASSERT_FALSE(m_->UploadFiles(req));
  events_.WaitFor(EventFileTransferScanning,
                  [](const Json& d) { return d.contains("TaskScanning") && d["TaskScanning"]["TaskCount"] == 1; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("Pa55-word-9"), std::string::npos);
  EXPECT_NE(log.find("create transfer session"), std::string::npos) << "the capture saw the session's log";

  std::vector<FileTransferEntity> tasks = List(kUp, TaskQueueUnfinished);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].FileType, structs::FileTypeDirectory);
  EXPECT_EQ(tasks[0].FileSize, want);
  EXPECT_EQ(tasks[0].EncryptScheme, "ETF");
  // The password is looked up by task id, apart from the task record, which holds only the scheme.
  EXPECT_EQ(m_->EtfPassword(tasks[0].Id), "Pa55-word-9");
  EXPECT_EQ(m_->livingData(kUp).AllFolders.Get(), 1);
  // The folder is counted but its bytes are not added to the batch total, although the task itself
  // carries a size.
  EXPECT_EQ(m_->livingData(kUp).TotalSize.Get(), 0);
}

TEST_F(TransferManagerTest, UploadScanGoesOnWithTheNextSourceAfterAFailure) {
  // Storing the task for bad/x fails. The walk is in name order, so the task for `bad` already
  // exists by then and bad/y is not reached.
  failCreate_ = [](const FileTransferEntity& t) { return t.LocalPath.ends_with("/bad/x"); };
  ASSERT_FALSE(Start());
  fs::create_directories(dir_ / "bad");
  WriteFile(dir_ / "bad/x", "x");
  WriteFile(dir_ / "bad/y", "y");
  WriteFile(dir_ / "good", "g");
  FileTransferRequest req;
  req.Src = {TransferFileSource{dir_ / "bad", 0, 0, false}, TransferFileSource{dir_ / "good", 0, 0, false}};
  m_->scanningUploadSession(session(kUp, req));

  std::vector<FileTransferEntity> tasks = List(kUp, TaskQueueUnfinished);
  ASSERT_EQ(tasks.size(), 2u) << "the first source stops at the failure; the next is scanned";
  EXPECT_EQ(tasks[0].LocalPath, dir_ / "bad");
  EXPECT_EQ(tasks[1].LocalPath, dir_ / "good");
  // Collects the scanning events marked as errors, to prove that the failed source is reported
  // exactly once.
  std::vector<Json> errors;
  for (const auto& e : events_.Of(EventFileTransferScanning)) {
    if (e.Detail.contains("TaskScanning") && e.Detail["TaskScanning"]["IsError"] == true) {
      errors.push_back(e.Detail["TaskScanning"]);
    }
  }
  ASSERT_EQ(errors.size(), 1u);
  // The count is 1 because the folder `bad` had its task before bad/x failed.
  EXPECT_EQ(errors[0]["TaskCount"], 1);
  EXPECT_EQ(errors[0]["Msg"], i18n::TrFmt("扫描上传文件失败: %v", "disk full"));
}

// ---- download scans ----

TEST_F(TransferManagerTest, DownloadScanPicksFreeNamesAndReservesThem) {
  ASSERT_FALSE(Start());
  const std::string dest = dir_ / "dest";
  fs::create_directories(dest);
  WriteFile(dest + "/report.pdf", "mine");
  WriteFile(dest + "/report (1).pdf", "mine too");
  remote_->files[5] = remoteEntry(5, 1, "/report.pdf", structs::FileTypeFile, 3);
  remote_->files[6] = remoteEntry(6, 1, "/notes.txt", structs::FileTypeFile, 3);

  FileTransferRequest req;
  req.Src = {TransferFileSource{"", 5, 0, false}};
  req.Dest.Path = dest;
  m_->scanningDownloadSession(session(kDown, req));
  req.Src = {TransferFileSource{"", 6, 0, false}};
  m_->scanningDownloadSession(session(kDown, req));
  // No notes.txt exists on disk at this point. The name is taken only by the unfinished task of
  // the previous scan, which is what makes this one choose "notes (1).txt".
  m_->scanningDownloadSession(session(kDown, req));  // the same file again, before the first exists

  std::vector<FileTransferEntity> tasks = List(kDown, TaskQueueUnfinished);
  ASSERT_EQ(tasks.size(), 3u);
  // "report.pdf" and "report (1).pdf" are both on disk, so 2 is the first free number.
  EXPECT_EQ(tasks[0].LocalPath, dest + "/report (2).pdf");
  EXPECT_EQ(tasks[1].LocalPath, dest + "/notes.txt");
  EXPECT_EQ(tasks[2].LocalPath, dest + "/notes (1).txt");
  // The request named version 0, and the task got the version of the remote entry, 5 * 10 = 50.
  EXPECT_EQ(tasks[0].VersionId, 50);
  EXPECT_EQ(tasks[0].RemoteParentFileId, 0);
}

TEST_F(TransferManagerTest, DownloadScanRefusesNamesThatLeaveTheFolder) {
  ASSERT_FALSE(Start());
  const std::string dest = dir_ / "dest";
  fs::create_directories(dest);
  remote_->files[5] = remoteEntry(5, 1, "/x", structs::FileTypeFile);
  // Path stays harmless while Filename is hostile, so the test fails if the scan checks only the
  // path.
  remote_->files[5].Filename = "../escape";
  remote_->files[7] = remoteEntry(7, 1, "/folder", structs::FileTypeDirectory);
  remote_->children[7] = {remoteEntry(8, 7, "/folder/ok.txt", structs::FileTypeFile, 2),
                          remoteEntry(9, 7, "/folder/bad", structs::FileTypeFile, 2),
                          remoteEntry(10, 7, "/folder/dots", structs::FileTypeDirectory)};
  remote_->children[7][1].Filename = "..";
  // Backslashes count as separators too, even though a local file name on this platform could
  // contain them.
  remote_->children[7][2].Filename = "a\\..\\..\\b";

  FileTransferRequest req;
  req.Src = {TransferFileSource{"", 5, 0, false}, TransferFileSource{"", 7, 0, false}};
  req.Dest.Path = dest;
  m_->scanningDownloadSession(session(kDown, req));

  std::vector<FileTransferEntity> tasks = List(kDown, TaskQueueUnfinished);
  ASSERT_EQ(tasks.size(), 2u) << "the bad source and the bad children are left out, the rest is scanned";
  EXPECT_EQ(tasks[0].LocalPath, dest + "/folder");
  EXPECT_EQ(tasks[1].LocalPath, dest + "/folder/ok.txt");
  int errors = 0;
  for (const auto& e : events_.Of(EventFileTransferScanning)) {
    if (e.Detail.contains("TaskScanning") && e.Detail["TaskScanning"]["IsError"] == true) ++errors;
  }
  // One error for source 5 and one for each of the two bad children of folder 7.
  EXPECT_EQ(errors, 3);
}

// A listing that names a folder inside itself (directly or further down)
// must not make the scan endless; entries that are neither file nor folder
// are left out.
TEST_F(TransferManagerTest, DownloadScanEndsOnListingsThatLoop) {
  ASSERT_FALSE(Start());
  const std::string dest = dir_ / "dest";
  fs::create_directories(dest);
  remote_->files[7] = remoteEntry(7, 1, "/top", structs::FileTypeDirectory);
  // Folder 7 lists itself directly, and its child 8 lists it again one level down, so both the
  // short and the long loop are covered.
  remote_->children[7] = {remoteEntry(8, 7, "/top/sub", structs::FileTypeDirectory),
                          remoteEntry(7, 7, "/top/top", structs::FileTypeDirectory),
                          remoteEntry(12, 7, "/top/depart", structs::FileTypeSkip)};
  remote_->children[8] = {remoteEntry(9, 8, "/top/sub/f.txt", structs::FileTypeFile, 2),
                          remoteEntry(7, 8, "/top/sub/top", structs::FileTypeDirectory)};

  FileTransferRequest req;
  req.Src = {TransferFileSource{"", 7, 0, false}};
  req.Dest.Path = dest;
  m_->scanningDownloadSession(session(kDown, req));

  std::vector<std::string> paths;
  for (const auto& t : List(kDown, TaskQueueUnfinished)) paths.push_back(t.LocalPath);
  // Each folder appears once: 7, then 8, then the file in 8. Both repeats of 7 and the entry of
  // type FileTypeSkip are gone.
  EXPECT_EQ(paths, (std::vector<std::string>{dest + "/top", dest + "/top/sub", dest + "/top/sub/f.txt"}));
}

// ---- download runner ----

class DownloadRunnerTest : public TransferManagerTest {
 protected:
  // The real runner works against a `remote_` whose download hook each test can replace.
  // realRunners_ is chosen before Start, and the target folder is created because tasks write into
  // "dest/".
  void SetUp() override {
    TransferManagerTest::SetUp();
    realRunners_ = true;
    ASSERT_FALSE(Start());
    fs::create_directories(dir_ / "dest");
  }
  // Each task made here uses remote id 5, so a later call overwrites the size recorded for an
  // earlier one. Run one task to its end before making the next if their sizes differ.
  FileTransferEntity Task(const std::string& name, int64_t size = 4, const std::string& scheme = "") {
    // The version the runner checks the file against.
    structs::RemoteFileInfo remote;
    remote.FileID = 5;
    remote.Size = size;
    remote.Hash = structs::Hash{structs::HashMethodMd5, "8d777f385d3dfec8815d20f7496026dc"};
    remote_->files[5] = remote;
    return Create(kDown, 0, size, structs::FileTypeFile, "dest/" + name, [&](FileTransferEntity& t) {
      t.RemoteFileId = 5;
      t.EncryptScheme = scheme;
    });
  }
  // Runs the task and waits for its outcome event. A runner leaves the
  // running table just after it reports; until then the task is refused.
  void RunTo(const FileTransferEntity& t, const std::string& state) {
    Duration d;
    while ((d = m_->doDownloadTask(t)) == 100ms) std::this_thread::yield();
    // Zero means that the runner took the task; its outcome arrives later as an event.
    ASSERT_EQ(d, Duration::zero());
    events_.WaitForTaskState(t.Id, state);
  }
};

TEST_F(DownloadRunnerTest, UnexpectedEndIsRetriedTwice) {
  int calls = 0;
  int failFirst = 2;
  // The hook captures the counters by reference, so resetting them below changes its behaviour
  // without installing it again. RunTo returns only after the outcome, so nothing reads them while
  // they are reset.
  remote_->download = [&](const Context&, const DownloadInput& in) -> Error {
    if (++calls <= failFirst) return plugins::ErrUnexpectedEOF;
    WriteFile(in.Local.String(), "data");
    return {};
  };
  FileTransferEntity ok = Task("ok");
  RunTo(ok, "success");
  // Calls 1 and 2 fail and call 3 succeeds: one first try plus two retries.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ReadFile(ok.LocalPath), "data");

  calls = 0;
  // Now the third call fails as well. The number of calls is still 3, which shows that no fourth
  // try is made.
  failFirst = 3;
  FileTransferEntity cut = Task("cut");
  RunTo(cut, "fail");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Unfinished(kDown, cut.Id).Msg, i18n::Tr("下载出错: 异常文件终止符"));
}

// The download's name was free when the task was made; a file the user
// puts there meanwhile is never replaced: the download takes the next free
// name.
TEST_F(DownloadRunnerTest, AFileThatAppearedAtTheTargetIsKept) {
  int calls = 0;
  remote_->download = [&](const Context&, const DownloadInput& in) -> Error {
    ++calls;
    const std::string temp = in.Local.String() + ".__download__";
    WriteFile(temp, "data");
    WriteFile(in.Local.String(), "mine");  // saved by the user meanwhile
    // The hook asks for the final name only after the data is written, as late as possible, so the
    // file that appeared in between is noticed and "report (1).pdf" comes back.
    Result<structs::Path> target = in.Callbacks.FinalTarget();
    if (!target) return target.error();
    fs::rename(temp, target->String());
    return {};
  };
  FileTransferEntity t = Task("report.pdf");
  RunTo(t, "success");
  EXPECT_EQ(calls, 1) << "fetched once";
  // `t` is the test's own copy and still holds the old name, where the user's file must be
  // untouched.
  EXPECT_EQ(ReadFile(t.LocalPath), "mine");
  const std::string moved = dir_ / "dest/report (1).pdf";
  EXPECT_EQ(ReadFile(moved), "data");
  // Without this flag the loop would pass silently if the task were not in the success list at
  // all.
  bool listed = false;
  for (const auto& done : List(kDown, TaskQueueSuccess)) {
    if (done.Id == t.Id) {
      listed = true;
      EXPECT_EQ(done.LocalPath, moved);
    }
  }
  EXPECT_TRUE(listed);
}

TEST_F(DownloadRunnerTest, MissingRemoteIdFails) {
  FileTransferEntity t = Task("none");
  // Only the copy handed to the runner is changed, and the message shows that the runner judges
  // the record it is given.
  t.RemoteFileId = 0;
  RunTo(t, "fail");
  EXPECT_EQ(Unfinished(kDown, t.Id).Msg, "下载目标未设置: file-id: 0");
}

TEST_F(DownloadRunnerTest, DeletedDownloadLeavesNoTemporaryFile) {
  std::promise<void> writing;
  remote_->download = [&](const Context& ctx, const DownloadInput& in) -> Error {
    WriteFile(in.Local.String() + ".__download__", "part");
    writing.set_value();
    // Holds the download open until the delete cancels it, then returns the context's error as a
    // cancelled transfer would.
    ctx.Wait();
    return ctx.Err();
  };
  FileTransferEntity t = Task("big");
  // RunTo cannot be used here, because it waits for an outcome and this download has none until it
  // is deleted.
  ASSERT_EQ(m_->doDownloadTask(t), Duration::zero());
  // Deleting before the partial file exists would let the checks below pass without any cleanup
  // having happened.
  writing.get_future().wait();
  ASSERT_FALSE(m_->DeleteTask(t.Id, kDown));
  events_.WaitForTaskState(t.Id, "deleted");
  EXPECT_FALSE(fs::exists(t.LocalPath + ".__download__"));
  EXPECT_FALSE(fs::exists(t.LocalPath));
}

TEST_F(DownloadRunnerTest, ResumeRecordEvery100MiB) {
  constexpr int64_t MiB = 1 << 20;
  Download resumedFrom;
  int run = 0;
  remote_->download = [&](const Context&, const DownloadInput& in) -> Error {
    if (++run == 1) {
      // Reports 50 MiB, just over 100 MiB, then 150 MiB. The second crosses the 100 MiB step and
      // is recorded; the third is only about 50 MiB further on, so it is kept because the run
      // ends.
      for (int64_t done : {50 * MiB, 100 * MiB + 1, 150 * MiB}) (void)in.Callbacks.CallbackBlockFinish(done);
      return Error("connection reset");
    }
    (void)in.Callbacks.ResumeLast(resumedFrom);
    return Error("still failing");
  };
  FileTransferEntity t = Task("huge", 400 * MiB);
  RunTo(t, "fail");
  Result<Download> stored = m_->db()->GetDownload(t.Id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->FinishSize, 150 * MiB) << "a record past 100 MiB, and the bytes kept when the run ended";
  EXPECT_EQ(stored->FileSize, 400 * MiB);
  EXPECT_EQ(stored->Hash, "8d777f385d3dfec8815d20f7496026dc");

  // The first run left a "fail" event for the same task id. If it stayed, the second RunTo would
  // be satisfied at once, before the second run had done anything.
  events_.Clear();
  ASSERT_FALSE(m_->StartTask(t.Id, kDown));
  // The record is read again after StartTask, since `t` still describes the task as it was before
  // the first run.
  RunTo(Unfinished(kDown, t.Id), "fail");
  EXPECT_EQ(resumedFrom.FinishSize, 150 * MiB) << "the next run resumes from the stored record";
}

TEST_F(DownloadRunnerTest, EtfUnpacksBesideWithoutReplacingAnything) {
  const std::string dest = dir_ / "dest";
  WriteFile(dest + "/a.txt", "mine");
  // The file to pack lies outside `dest`, so the "a.txt" already in `dest` is the user's alone and
  // clashes with the name inside the archive.
  const std::string packedSrc = dir_ / "a.txt";
  WriteFile(packedSrc, "from the archive");
  auto etf = etffile::CreateEncryptFile(
      "pw", dir_ / "packed.etf",
      {etffile::FileItem{"a.txt", packedSrc, false, 16, std::chrono::system_clock::now()}});
  ASSERT_TRUE(etf.has_value()) << etf.error().Message();
  (void)etf->File->Close();
  // Read after the archive is closed, so its complete contents are served by the hook.
  const std::string packed = ReadFile(dir_ / "packed.etf");
  remote_->download = [&](const Context&, const DownloadInput& in) -> Error {
    WriteFile(in.Local.String(), packed);
    return {};
  };
  FileTransferEntity t = Task("a.etf", 4, "ETF");
  // The password is stored under the task's id, so the task has to exist first.
  m_->SetEtfPassword(t.Id, "pw");
  RunTo(t, "success");
  EXPECT_EQ(ReadFile(dest + "/a.txt"), "mine");
  EXPECT_EQ(ReadFile(dest + "/a (1).txt"), "from the archive");
  EXPECT_FALSE(fs::exists(t.LocalPath)) << "the downloaded ETF file is removed after unpacking";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dest)) left.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a (1).txt", "a.txt"})) << "no work folder left behind";
  // The password is forgotten once the task has succeeded.
  EXPECT_EQ(m_->EtfPassword(t.Id), "");
}

// ---- upload runner ----

class UploadRunnerTest : public TransferManagerTest {
 protected:
  void SetUp() override {
    TransferManagerTest::SetUp();
    realRunners_ = true;
    ASSERT_FALSE(Start());
  }
  // Must be declared before tmpEnv_, which reads its path. Members are built in order and
  // destroyed in reverse, so TMPDIR is restored before the folder goes away. Both exist before
  // SetUp starts the manager.
  win::testsupport::TempDir tmp_;
  win::testsupport::ScopedEnv tmpEnv_{"TMPDIR", tmp_.path()};
};

TEST_F(UploadRunnerTest, ExistingRemoteFolderIsSuccess) {
  remote_->mkdir = [&](const Context&, int64_t, const std::string&) -> Result<structs::RemoteFileInfo> {
    // The "exists" error arrives wrapped in another one, so the runner has to recognise it through
    // the wrapping and not by comparing the outer error.
    return Fail(Error::Wrap(remote_->existErr, "mkdir"));
  };
  // mkdir returned no entry, so this listing is the only place from which the runner can learn the
  // id 55.
  remote_->children[100] = {remoteEntry(55, 100, "/d", structs::FileTypeDirectory)};
  FileTransferEntity t = Create(kUp, 0, 0, structs::FileTypeDirectory, "d");
  ASSERT_EQ(m_->doUploadTask(t), Duration::zero());
  events_.WaitForTaskState(t.Id, "success");
  std::vector<FileTransferEntity> log = List(kUp, TaskQueueSuccess);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].RemoteFileId, 55);
}

TEST_F(UploadRunnerTest, EtfIsBuiltPrivatelyAndNeverTouchesTheSourceFolder) {
  fs::create_directories(dir_ / "docs");
  const std::string src = dir_ / "docs/report.pdf";
  WriteFile(src, "the report");
  std::string uploadedName;
  std::string uploadedBytes;
  remote_->upload = [&](const Context&, const UploadInput& in) -> Result<structs::RemoteFileInfo> {
    uploadedName = in.Name;
    std::string buf(static_cast<size_t>(in.FileSize), '\0');
    // The buffer is sized from the announced FileSize, then cut to the bytes really read, so a
    // short read does not add NULs to the captured archive.
    auto n = in.File->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return Fail(n.error());
    uploadedBytes = buf.substr(0, *n);
    structs::RemoteFileInfo r;
    r.FileID = 9;
    r.VersionID = 1;
    return r;
  };
  FileTransferEntity t = Create(kUp, 0, 10, structs::FileTypeFile, "docs/report.pdf",
                                [](FileTransferEntity& e) { e.EncryptScheme = "ETF"; });
  // A file of the name the ETF file would have had beside the source.
  const std::string beside = dir_ / ("docs/report_" + std::to_string(t.Id) + ".etf");
  WriteFile(beside, "precious");
  m_->SetEtfPassword(t.Id, "pw");
  ASSERT_EQ(m_->doUploadTask(t), Duration::zero());
  events_.WaitForTaskState(t.Id, "success");

  EXPECT_EQ(ReadFile(beside), "precious");
  EXPECT_EQ(uploadedName, "report.etf");
  EXPECT_TRUE(fs::is_empty(tmp_.path())) << "the private work folder is gone";
  EXPECT_EQ(m_->EtfPassword(t.Id), "");
  // What went up is an ETF file holding the report.
  WriteFile(dir_ / "got.etf", uploadedBytes);
  fs::create_directories(dir_ / "out");
  etffile::LoggerSink sink(libs::NewLogger("test"));
  // Unpacks into a separate folder, so the report read afterwards can only have come from the
  // uploaded bytes and not from the source.
  auto created = etffile::Decrypt(sink, "pw", dir_ / "got.etf", dir_ / "out");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(ReadFile(dir_ / "out/report.pdf"), "the report");
  std::vector<FileTransferEntity> log = List(kUp, TaskQueueSuccess);
  ASSERT_EQ(log.size(), 1u);
  // The finished task lists the name that was uploaded, not that of the local source.
  EXPECT_EQ(log[0].FileName, "report.etf");
}

TEST_F(UploadRunnerTest, ProgressEventsAndBytesCountedOnce) {
  fs::create_directories(dir_ / "docs");
  WriteFile(dir_ / "docs/f", "0123456789");
  remote_->upload = [&](const Context&, const UploadInput& in) -> Result<structs::RemoteFileInfo> {
    // The arguments are the total, the position reached and the bytes of this step. The repeated
    // call with position 5 stands for a part that is sent twice.
    auto& io = in.Callbacks.CallbackIO;
    io(10, 0, 0);
    io(10, 5, 5);
    io(10, 5, 5);   // a part sent again counts once
    io(10, 10, 5);
    structs::RemoteFileInfo r;
    r.FileID = 3;
    return r;
  };
  FileTransferEntity t = Create(kUp, 0, 10, structs::FileTypeFile, "docs/f");
  ASSERT_EQ(m_->doUploadTask(t), Duration::zero());
  events_.WaitForTaskState(t.Id, "success");

  std::vector<std::pair<std::string, Json>> seen;
  for (const auto& e : events_.Of(EventFileTransfer)) {
    const Json& d = e.Detail["TaskDetail"];
    // Keeps the events of this task alone, with the state as text for the comparison and the whole
    // detail for the later checks.
    if (d["TaskId"] == t.Id) seen.emplace_back(d["TaskState"].get<std::string>(), d);
  }
  // The start, the hash (one piece), the upload at 0 and at the end (the
  // middle steps come within the same second), the outcome.
  std::vector<std::string> states;
  for (const auto& [s, d] : seen) states.push_back(s);
  // ASSERT and not EXPECT, because the checks below index into `seen` and rely on these five
  // entries.
  ASSERT_EQ(states, (std::vector<std::string>{"running", "compute-hash", "running", "running", "success"}));
  EXPECT_EQ(seen[2].second["Progress"], 0.0);
  const Json& last = seen[3].second;
  EXPECT_EQ(last["Progress"], 100.0);
  EXPECT_EQ(last["Msg"], i18n::TrFmt("上传中 -- %v%% %v", 100, "0 B"));
  // Hashing moves no bytes over the network, so its event reports a speed of 0.
  EXPECT_EQ(seen[1].second["Speed"], 0);
  EXPECT_EQ(m_->livingData(kUp).FinishedSize.Get(), 0) << "the batch ended and was cleared";
}

TEST_F(UploadRunnerTest, EtfWithoutPasswordFails) {
  fs::create_directories(dir_ / "docs");
  WriteFile(dir_ / "docs/x", "x");
  // The scheme asks for encryption, but no SetEtfPassword follows, so the runner finds nothing
  // under this task's id.
  FileTransferEntity t = Create(kUp, 0, 1, structs::FileTypeFile, "docs/x",
                                [](FileTransferEntity& e) { e.EncryptScheme = "ETF"; });
  ASSERT_EQ(m_->doUploadTask(t), Duration::zero());
  events_.WaitForTaskState(t.Id, "fail");
  // The failed task stays in the unfinished queue, with the reason as its message.
  EXPECT_EQ(Unfinished(kUp, t.Id).Msg, i18n::Tr("没有加密密码"));
}

}  // namespace
}  // namespace orvane::sync::transfertest
