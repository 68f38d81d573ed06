// One table of calls run against the real back end over the fake service
// and against FakeRemoteFs: both must give the same transcript, so that the
// in-memory fake cannot drift from what the service does.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "sdk/api/v3/test_env.h"
#include "sdk/digest.h"
#include "sdk/transport/stream.h"
#include "testing/fakecloud/download_routes.h"
#include "testing/fakecloud/upload_routes.h"
#include "testing/fakeremote/fake_remote_fs.h"
#include "testing/fakeremote/faulty_local_fs.h"
#include "testing/fakeremote/mem_file.h"

namespace orvane::fakeremote {
namespace {

namespace fs = std::filesystem;
using structs::NewPath;

// 13 bytes. The expected transcript names this size, and the resumed download starts 4 bytes into
// it.
const std::string kAlpha = "alpha-content";
const std::string kBravo = "bravo";

// What a transcript needs of a back end: the RemoteFs, the synced folder
// and the ids of the seeded entries.
struct Side {
  // Ids differ between the two sides, so they are kept here and the transcript only says whether a
  // reply carries the right one.
  std::shared_ptr<sync::RemoteFs> fs;
  int64_t root = 0, A = 0, a1 = 0, b = 0;
  std::string localDir;
};

// Reduces an error to its class, since the two sides need not word their messages alike. The first
// matching class wins, so the order of the tests is part of the result.
std::string kind(sync::RemoteFs& fs, const Error& e) {
  if (!e) return "ok";
  if (fs.IsCanceledError(e)) return "canceled";
  if (fs.IsExistError(e)) return "exists";
  if (fs.IsParentNotExist(e)) return "parent-gone";
  if (fs.IsNoSuchFileError(e)) return "no-such-file";
  if (fs.IsNoPermissionError(e)) return "no-permission";
  if (fs.IsNetworkError(e)) return "network";
  return "other";
}
template <typename T>
std::string kind(sync::RemoteFs& fs, const Result<T>& r) {
  return r ? "ok" : kind(fs, r.error());
}

// Runs the calls in a fixed order, each on the state the earlier ones left: C is made, then
// filled, and A is removed last because the downloads need a1. A failed call becomes a line of the
// transcript instead of ending the run, so the two sides can be compared to the end.
std::vector<std::string> transcript(Side& s) {
  sync::RemoteFs& fs = *s.fs;
  const Context bg = Background();
  std::vector<std::string> out;
  auto say = [&](std::string line) { out.push_back(std::move(line)); };

  auto list = fs.List(bg, s.root, nullptr, {});
  std::vector<std::string> names;
  if (list) {
    for (const auto& e : *list) {
      // Folders end in a slash and files show their size. The parent is mentioned only when it is
      // wrong, which then shows as a difference from the expected line.
      names.push_back(e.Path.String() + (e.IsDir() ? "/" : " " + std::to_string(e.Size)) +
                      (e.ParentFileID == s.root ? "" : " wrong-parent"));
    }
  }
  // The order of a listing is not part of the comparison.
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& n : names) joined += " " + n;
  say("list root: " + kind(fs, list) + joined);

  // Single-entry replies are compared by name and parent: the fake service
  // builds their path stack without the entry itself, so the back end over
  // it reports the parent's path there, while the fake gives the entry's.
  auto a1 = fs.GetFileInfo(bg, s.a1, {});
  say("info a1: " + kind(fs, a1) +
      (a1 ? " " + a1->Filename + " size " + std::to_string(a1->Size) + " hash " +
                (a1->Hash.hash == sdk::Md5Hex(kAlpha) ? "right" : "wrong:" + a1->Hash.hash) +
                (a1->ParentFileID == s.A ? " parent A" : " parent?") + (a1->IsDir() ? " dir" : " file")
          : ""));
  auto byPath = fs.GetFileInfoWithRelativePath(bg, s.root, NewPath("A/a1"), {});
  say("info A/a1 by path: " + kind(fs, byPath) + (byPath && byPath->FileID == s.a1 ? " same id" : ""));
  // An id that was not handed out by the seeding of either side.
  say("info unknown id: " + kind(fs, fs.GetFileInfo(bg, 987654, {})));
  say("info unknown path: " + kind(fs, fs.GetFileInfoWithRelativePath(bg, s.root, NewPath("A/zz"), {})));

  auto c = fs.Mkdir(bg, s.root, "C", {});
  say("mkdir C: " + kind(fs, c) + (c ? (c->IsDir() ? " dir" : " file") + std::string(c->ParentFileID == s.root ? " under root" : "") : ""));
  say("mkdir C again: " + kind(fs, fs.Mkdir(bg, s.root, "C", {})));
  // 0 if the folder could not be made; the calls below still run and show their own results.
  const int64_t C = c ? c->FileID : 0;

  // Moves and renames in one call; the entry has to keep its id.
  auto moved = fs.Move(bg, s.b, C, "b2");
  say("move b to C/b2: " + kind(fs, moved) +
      (moved ? " " + moved->Filename + (moved->FileID == s.b ? " same id" : "") +
                   (moved->ParentFileID == C ? " parent C" : "")
             : ""));
  say("move unknown: " + kind(fs, fs.Move(bg, 987654, C, "zz")));

  // A new content goes up in parts; the caller's resume callbacks see each.
  std::vector<std::string> steps;
  int reads = 0;
  auto upload = [&](const std::string& content, const std::string& name) {
    sync::UploadInput in;
    // The counter goes along with the file, so that the line for known content can tell whether
    // the bytes were read.
    in.File = std::make_shared<memFile>(content, true, &reads);
    in.FileSize = static_cast<int64_t>(content.size());
    in.Hash = structs::Hash{structs::HashMethodMd5, sdk::Md5Hex(content)};
    in.RemoteParentFileId = C;
    in.Name = name;
    // Leaves the upload state untouched, so each upload starts from its first part.
    in.Callbacks.S3Storage.resumeLast = [](sync::Upload&, std::vector<sync::S3etag>&) { return Error(); };
    in.Callbacks.S3Storage.callbackCreate = [&](const std::string&, const std::string&, const std::string&,
                                                const std::string&) {
      steps.push_back("create");
      return Error();
    };
    in.Callbacks.S3Storage.callbackBlockFinish = [&](const std::string&, int64_t n, const std::string&, int64_t len) {
      steps.push_back("part " + std::to_string(n) + ":" + std::to_string(len));
      return Error();
    };
    in.Callbacks.S3Storage.callbackComplete = [&](const std::string&) {
      steps.push_back("complete");
      return Error();
    };
    return fs.Upload(bg, in);
  };
  // With parts of 4 bytes on both sides, these 10 bytes go up as 4, 4 and 2.
  auto up = upload("0123456789", "new");
  std::string stepText;
  for (const auto& st : steps) stepText += " " + st;
  say("upload C/new: " + kind(fs, up) + (up ? " size " + std::to_string(up->Size) : "") + stepText);
  // Both are reset so that the next line shows only what its own upload did.
  steps.clear();
  reads = 0;
  // Each side already holds this content under its hash, so the upload should finish without
  // reading the file or calling back.
  auto instant = upload(kAlpha, "copy");
  say("upload known content as C/copy: " + kind(fs, instant) + (reads == 0 ? " unread" : " read") +
      (steps.empty() ? "" : " callbacks"));
  // The name is taken by now: the upload must keep the file's id and give it a higher version.
  auto again = upload("abcdefgh", "new");
  say("upload over C/new: " + kind(fs, again) +
      (again && up ? std::string(again->FileID == up->FileID ? " same id" : " new id") +
                         (again->VersionID > up->VersionID ? " newer version" : " same version")
                   : ""));

  // Downloads: whole, then resumed from a temporary file holding 4 bytes.
  if (a1) {
    sync::DownloadInput in;
    in.Remote = structs::NewRemotePathWithVersion(a1->Path, a1->FileID, a1->VersionID);
    in.FileSize = a1->Size;
    in.Hash = a1->Hash;
    in.Local = NewPath(s.localDir + "/a1");
    Error whole = fs.Download(bg, in);
    // Gives an empty string if there is no file, which then counts as wrong bytes.
    auto read = [&] {
      std::ifstream f(s.localDir + "/a1", std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(f), {});
    };
    say("download a1: " + kind(fs, whole) + (read() == kAlpha ? " bytes right" : " bytes wrong"));
    // Without this, the file of the first download could pass for the result of the second.
    fs::remove(s.localDir + "/a1");
    std::ofstream(s.localDir + "/a1.__download__", std::ios::binary) << kAlpha.substr(0, 4);
    std::vector<int64_t> starts;
    in.Callbacks.ResumeLast = [&](sync::Download& d) {
      // Claims the same 4 bytes that the temporary file holds. Hash and size are those of the
      // remote file, so the saved state belongs to this content.
      d = sync::Download{a1->Hash.hash, a1->Size, 4};
      return Error();
    };
    in.Callbacks.CallbackIO = [&](int64_t, int64_t done, int64_t delta) {
      // The total equals the step only in a first report. A resumed download first reports the 4
      // bytes it already had; one that started over would first report a piece of its own.
      if (done == delta) starts.push_back(done);
    };
    Error resumed = fs.Download(bg, in);
    say("download a1 resumed: " + kind(fs, resumed) + (read() == kAlpha ? " bytes right" : " bytes wrong") +
        (!starts.empty() && starts.front() == 4 ? " from 4" : " from start"));
  }

  // The path given here fits no entry, so a removal that succeeds must have gone by the id.
  say("remove A: " + kind(fs, fs.Remove(bg, structs::NewRemotePath(NewPath("/ignored"), s.A))));
  // a1 was not removed itself; it has to be gone because its folder is.
  say("info a1 after: " + kind(fs, fs.GetFileInfo(bg, s.a1, {})));
  say("list A after: " + kind(fs, fs.List(bg, s.A, nullptr, {})));
  say("remove A again: " + kind(fs, fs.Remove(bg, structs::NewRemotePath(NewPath("/ignored"), s.A))));
  return out;
}

class RemoteContract : public sdk::v3::ServiceTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fakeremote-contract-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/real");
    fs::create_directories(dir_ + "/fake");
    ServiceTest::SetUp();
  }
  void ReleaseClients() override { real_.fs.reset(); }
  void TearDown() override {
    // The base class shuts down first, while the directory that the back end's local files live in
    // still exists.
    ServiceTest::TearDown();
    fs::remove_all(dir_);
  }
  std::string dir_;
  Side real_;
};

TEST_F(RemoteContract, FakeAnswersLikeTheBackEndOverTheService) {
  // The real back end over the fake service.
  fakecloud::Uploads uploads(*cloud_, *service_);
  fakecloud::Downloads downloads(*cloud_, *service_);
  real_.root = service_->AddFolder(fakecloud::Service::kRootId, "sync");
  real_.A = service_->AddFolder(real_.root, "A");
  real_.a1 = downloads.AddFile(real_.A, "a1", kAlpha);
  real_.b = downloads.AddFile(real_.root, "b", kBravo);
  // Adding the files for download is followed by registering their contents by hash, which the
  // line "upload known content" relies on.
  uploads.AddContent(sdk::Md5Hex(kAlpha), kAlpha);
  uploads.AddContent(sdk::Md5Hex(kBravo), kBravo);
  auto realLocal = std::make_shared<FaultyLocalFs>(dir_ + "/real", dir_ + "/real-trash");
  sync::BackendConfig cfg;
  cfg.FileOverwrite = 1;
  // Must equal multipartSize of the fake below, or the part lines would differ.
  cfg.Upload.S3MultipartSize = 4;
  real_.fs = std::make_shared<sync::remoteFsImpl>(realLocal, TokenClient(), cfg, sync::kStorageStandardOss,
                                                  sync::RemoteFsOptions{});
  real_.localDir = dir_ + "/real";

  // The in-memory fake with the same tree.
  auto fakeLocal = std::make_shared<FaultyLocalFs>(dir_ + "/fake", dir_ + "/fake-trash");
  FakeRemoteOptions opt;
  opt.multipartSize = 4;
  opt.localFs = fakeLocal;
  // The same names, nesting and contents as the tree seeded above; a change to one has to be made
  // to the other.
  auto tree = ParseTree("A/a1 = \"" + kAlpha + "\"; b = \"" + kBravo + "\"");
  ASSERT_TRUE(tree);
  auto fake = std::make_shared<FakeRemoteFs>(*tree, opt);
  Side fakeSide{fake, fake->RootId(), fake->IdOf("A"), fake->IdOf("A/a1"), fake->IdOf("b"), dir_ + "/fake"};

  // Each side has its own tree and its own local directory, so neither run can affect the other.
  std::vector<std::string> fromReal = transcript(real_);
  std::vector<std::string> fromFake = transcript(fakeSide);
  // Written out in full because comparing the two sides only with each other would pass if both
  // were wrong in the same way. A step added to the transcript needs its line here.
  const std::vector<std::string> expected = {
      "list root: ok /sync/A/ /sync/b 5",
      "info a1: ok a1 size 13 hash right parent A file",
      "info A/a1 by path: ok same id",
      "info unknown id: no-such-file",
      "info unknown path: no-such-file",
      "mkdir C: ok dir under root",
      "mkdir C again: exists",
      "move b to C/b2: ok b2 same id parent C",
      "move unknown: no-such-file",
      "upload C/new: ok size 10 create part 1:4 part 2:4 part 3:2 complete",
      "upload known content as C/copy: ok unread",
      "upload over C/new: ok same id newer version",
      "download a1: ok bytes right",
      "download a1 resumed: ok bytes right from 4",
      "remove A: ok",
      "info a1 after: no-such-file",
      "list A after: no-such-file",
      "remove A again: no-such-file",
  };
  // If only this comparison fails, both sides moved together; if only the next one fails, the fake
  // has left the back end.
  EXPECT_EQ(fromReal, expected);
  EXPECT_EQ(fromFake, fromReal);
  // Neither left a temporary file behind.
  EXPECT_TREE(*ReadDirTree(dir_ + "/real"), "a1 = \"" + kAlpha + "\"");
  // Only the finished second download may remain, not the temporary file it was resumed from.
  EXPECT_TREE(*ReadDirTree(dir_ + "/fake"), "a1 = \"" + kAlpha + "\"");
}

}  // namespace
}  // namespace orvane::fakeremote
