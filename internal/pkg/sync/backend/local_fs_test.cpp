/*
 * Runs localFsImpl against a real temporary folder in three modes: paths outside any registered
 * root, below a root, and below a root with the component walk forced. SetUp installs a platform
 * that fakes two conditions by file name, redirects the trash into the temporary folder and
 * registers the work folder where the mode asks for it; TearDown takes this back. Tests hand P
 * paths to the code under test and use Abs strings to prepare and inspect the disk directly. An
 * Error is true when something failed and a Result is true when it succeeded, so EXPECT_FALSE
 * means success on one and failure on the other.
 */
#include "internal/pkg/sync/backend/local_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/pkg/sync/errors.h"
#include "internal/pkg/win/linux_platform.h"
#include "internal/pkg/win/sys.h"
#include "internal/pkg/win/test_support.h"

namespace orvane::sync {
namespace {

using structs::NewPath;
using structs::Path;
using win::testsupport::Exists;
using win::testsupport::ReadFile;
using win::testsupport::ScopedEnv;
using win::testsupport::TempDir;
using win::testsupport::WriteFile;

// The real platform, except that chosen names cannot be opened or are held
// by another program.
class TestPlatform : public win::LinuxPlatform {
 public:
  // The failure is made up from the name instead of from permission bits, because a test run as
  // root could open the file whatever its mode. EACCES also differs from the errors that mean a
  // missing entry, which the tests rely on.
  Result<win::FileId> GetListedFileId(const std::string& path, uint64_t device, uint64_t inode) override {
    if (path.ends_with("/unreadable")) return Fail(win::ErrnoError("open", path, EACCES));
    return LinuxPlatform::GetListedFileId(path, device, inode);
  }
  // Answers from the name alone, without looking at the disk, so it says yes even for a folder or
  // a missing entry called held.
  bool IsOpenExclusively(const std::string& path) override { return path.ends_with("/held"); }
};

// Every behaviour holds for paths outside any synced folder and below the
// root of one, whichever way the root's paths are resolved.
enum class Where { Plain, BelowRoot, BelowRootByWalk };

class LocalFsTest : public ::testing::TestWithParam<Where> {
 protected:
  // The order matters: the work folder has to exist before it is registered, since registering a
  // missing folder fails. A failed ASSERT here keeps the test body from running, but TearDown
  // still runs.
  void SetUp() override {
    previous_ = win::SetPlatform(std::make_shared<TestPlatform>());
    mkdir((dir_ / "work").c_str(), 0755);
    // The trash is found through XDG_DATA_HOME, so this keeps removed test files out of the real
    // user's trash and lets Trash() find them.
    data_.emplace("XDG_DATA_HOME", dir_ / "data");
    if (GetParam() != Where::Plain) {
      // The switch is process-wide, so it is set to a definite value in both root modes. With
      // false, a kernel that lacks openat2 walks the components all the same.
      useComponentWalk(GetParam() == Where::BelowRootByWalk);
      auto root = fs_.RegisterSyncRoot(NewPath(dir_ / "work"));
      ASSERT_TRUE(root) << root.error().Message();
      root_ = *root;
    }
  }
  // Roots, the walk switch and the platform are all shared by the whole process, so anything left
  // behind here would change how later tests resolve their paths.
  void TearDown() override {
    root_.reset();
    useComponentWalk(false);
    win::SetPlatform(previous_);
  }
  // An empty rel gives the work folder itself with a slash at the end; the listing tests use that.
  Path P(const std::string& rel) const { return NewPath(dir_ / ("work/" + rel)); }
  std::string Abs(const std::string& rel) const { return dir_ / ("work/" + rel); }
  std::string Trash(const std::string& sub) const { return dir_ / ("data/Trash/" + sub); }

  TempDir dir_;
  std::shared_ptr<win::Platform> previous_;
  // Optional so that SetUp can set it late and a test can swap the value halfway, as the one for a
  // failing trash does.
  std::optional<ScopedEnv> data_;
  localFsImpl fs_;
  // Keeps the registration alive: once the handle is dropped, the folder is no longer a root. It
  // stays empty in Plain mode.
  SyncRootHandle root_;
};

// Runs each TEST_P once per mode. The mode's name ends the test's name, as in
// Paths/LocalFsTest.RemoveGoesToTheTrash/BelowRoot, so the names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, LocalFsTest,
                         ::testing::Values(Where::Plain, Where::BelowRoot, Where::BelowRootByWalk),
                         [](const ::testing::TestParamInfo<Where>& i) {
                           switch (i.param) {
                             case Where::Plain: return "Plain";
                             case Where::BelowRoot: return "BelowRoot";
                             case Where::BelowRootByWalk: return "BelowRootByWalk";
                           }
                           return "Unknown";
                         });

TEST_P(LocalFsTest, FileInfoOfFilesFoldersLinksAndMissingEntries) {
  WriteFile(Abs("a.txt"), "hello");
  mkdir(Abs("sub").c_str(), 0755);
  // The target is an existing file that is not empty, so following the link would show up below as
  // a regular file with a size.
  ASSERT_EQ(symlink("/etc/passwd", Abs("link").c_str()), 0);
  WriteFile(Abs("old.txt"), "x");
  timespec times[2] = {{-100, 0}, {-100, 0}};  // 1969
  ASSERT_EQ(utimensat(AT_FDCWD, Abs("old.txt").c_str(), times, 0), 0);

  auto file = fs_.GetFileInfo(P("a.txt"));
  ASSERT_TRUE(file) << file.error().Message();
  struct stat st;
  ASSERT_EQ(lstat(Abs("a.txt").c_str(), &st), 0);
  EXPECT_EQ(file->Path, P("a.txt"));
  EXPECT_EQ(file->Filename, "a.txt");
  EXPECT_EQ(file->FileType, structs::FileTypeFile);
  EXPECT_EQ(file->Size, 5);
  EXPECT_EQ(file->Inode, static_cast<uint64_t>(st.st_ino));  // the whole inode number
  EXPECT_EQ(file->ModTime, static_cast<int64_t>(st.st_mtime));
  // ModTime holds whole seconds and ModTimeNs the same moment in nanoseconds: 1700000000 s and 5
  // ns give 1700000000000000005. The cast keeps the product in 64 bits, whose limit is about
  // 9.2e18.
  EXPECT_EQ(file->ModTimeNs, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(file->ChangeTimeNs, static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
  EXPECT_EQ(file->Device, static_cast<uint64_t>(st.st_dev));

  auto folder = fs_.GetFileInfo(P("sub"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->FileType, structs::FileTypeDirectory);
  EXPECT_EQ(folder->Size, 0);

  auto link = fs_.GetFileInfo(P("link"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->FileType, structs::FileTypeSkip) << "a link is not followed";
  EXPECT_EQ(link->Size, 0);

  // A time before 1970 is reported as 0, not as the -100 set above.
  EXPECT_EQ(fs_.GetFileInfo(P("old.txt"))->ModTime, 0);

  // These fail in different ways: for a name below a regular file the system reports ENOTDIR, not
  // ENOENT. All three must still count as missing.
  for (const char* missing : {"missing", "a.txt/below-a-file", "nope/deeper"}) {
    auto r = fs_.GetFileInfo(P(missing));
    ASSERT_FALSE(r) << missing;
    EXPECT_TRUE(fs_.IsNoSuchFileError(r.error())) << r.error().Message();
    // The fallback is the opposite of the expected answer, so a call that fails with an error
    // fails the check too instead of passing by accident.
    EXPECT_EQ(fs_.FileExist(P(missing)).value_or(!false), false);
  }
  EXPECT_EQ(fs_.FileExist(P("a.txt")).value_or(!true), true);
  EXPECT_EQ(fs_.FileExist(P("link")).value_or(!true), true);
  // The kind of error decides, not the wording of its message.
  EXPECT_FALSE(fs_.IsNoSuchFileError(Error("missing")));
  WriteFile(Abs("unreadable"), "");
  // An entry that exists but cannot be read must not pass for a missing one.
  EXPECT_FALSE(fs_.IsNoSuchFileError(fs_.GetFileInfo(P("unreadable")).error()));
}

TEST_P(LocalFsTest, ListReadsInBatchesAndKeepsWhatItCannotRead) {
  for (int i = 0; i < 2500; ++i) WriteFile(Abs("f" + std::to_string(i)), "");
  mkdir(Abs("sub").c_str(), 0755);
  ASSERT_EQ(symlink("..", Abs("up").c_str()), 0);
  WriteFile(Abs("back\\slash"), "");
  WriteFile(Abs("unreadable"), "");

  std::vector<int64_t> progress;
  auto list = fs_.List(P(""), [&](int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(list) << list.error().Message();
  // The numbers are running totals, reported after each batch of kListBatch entries and once more
  // for the rest. 2500 files, a folder, a link and the two odd names make 2504, so the last batch
  // holds 504.
  EXPECT_EQ(progress, (std::vector<int64_t>{1000, 2000, 2504}));
  ASSERT_EQ(list->size(), 2504u);

  std::map<std::string, structs::LocalFileInfo> byName;
  for (const auto& e : *list) byName[e.Filename] = e;
  // As many names as list entries means that none came twice. This has to be checked before the
  // lookups below, because operator[] adds an empty record for a name that is not there.
  EXPECT_EQ(byName.size(), 2504u);
  EXPECT_EQ(byName["f42"].Path, P("f42"));
  EXPECT_EQ(byName["sub"].FileType, structs::FileTypeDirectory);
  EXPECT_EQ(byName["up"].FileType, structs::FileTypeSkip);
  EXPECT_EQ(byName["up"].Path, P("up"));
  // Not one name here, and not readable: kept with only the name.
  for (const char* name : {"back\\slash", "unreadable"}) {
    EXPECT_EQ(byName[name].FileType, structs::FileTypeSkip) << name;
    EXPECT_TRUE(byName[name].Path.IsEmpty()) << name;
  }
}

TEST_P(LocalFsTest, ListStopsOnCancelAndNeverGoesThroughALink) {
  for (int i = 0; i < 10; ++i) WriteFile(Abs("f" + std::to_string(i)), "");
  int asked = 0;
  // Says no three times and yes on the fourth call. All ten files fit into one batch, so a count
  // of exactly 4 shows that List asks within a batch and stops at the first yes.
  auto canceled = fs_.List(P(""), nullptr, [&] { return ++asked > 3; });
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled));
  EXPECT_EQ(asked, 4);

  mkdir((dir_ / "outside").c_str(), 0755);
  WriteFile(dir_ / "outside/secret", "");
  // The link leads to a real, readable folder, so listing it can only fail because links are
  // refused, not because the target is missing.
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), Abs("escape").c_str()), 0);
  EXPECT_FALSE(fs_.List(P("escape"), nullptr));
  auto missing = fs_.List(P("missing"), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs_.IsNoSuchFileError(missing.error()));
}

TEST_P(LocalFsTest, FilenameLengthWeighsMultiByteCharactersTwice) {
  const std::string han = "\xe6\x96\x87";  // one CJK character: weight 2
  const std::string e2 = "\xc3\xa9";  // a two-byte character: weight 2
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // An ASCII character weighs 1 and any other character 2, however many bytes it takes. Bytes that
  // form no valid UTF-8 are weighed one by one, so the three bytes of the surrogate give 3 x 2 =
  // 6, while the four bytes of one valid character give 2.
  EXPECT_EQ(filenameWeight("abc"), 3);
  EXPECT_EQ(filenameWeight(han), 2);
  EXPECT_EQ(filenameWeight("\xf0\x9f\x98\x80"), 2);      // four bytes, one character
  EXPECT_EQ(filenameWeight("\xff\xfe"), 4);               // each invalid byte is one U+FFFD
  EXPECT_EQ(filenameWeight("\xe6\x96"), 4);               // a cut-off character
  EXPECT_EQ(filenameWeight("\xed\xa0\x80"), 6);           // a surrogate is not valid UTF-8
  EXPECT_EQ(filenameWeight("\xc0\xaf"), 4);               // nor is an overlong form

  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/" + repeat("a", 240), true},                                  // weight 241 passes whatever its parts
      // Two-byte characters, so that the names stay within 255 bytes.
      {"/" + repeat("d", 57) + "/" + repeat(e2, 121), true},           // 300, the name weighs 242
      {"/" + repeat("d", 55) + "/" + repeat(e2, 122), false},          // the name weighs 244
      {"/" + repeat(e2, 122) + "/" + repeat("b", 10), false},          // a folder's name counts too
      {"/" + repeat("d", 200) + "/" + repeat("e", 200) + "/f", true},  // long path, short names
      {repeat("a", 243), false},                                       // a bare name
  };
  // The limit of 242 holds for a single name, not for the path: two names of 200 pass together, a
  // name of 242 still passes and one of 243 fails. A path that weighs no more than the limit as a
  // whole cannot hold a name that breaks it.
  for (const Case& c : cases) {
    Error err = fs_.CheckFilenameLength(c.path, true);
    EXPECT_EQ(!err, c.ok) << c.path.size();
    if (err) {
      EXPECT_EQ(err.Message(), "文件名长度不能超过242个字节长度");
    }
    EXPECT_EQ(!fs_.CheckFilenameLength(c.path, false), c.ok) << "the is-file flag changes nothing";
  }
  // A name of 244 bytes weighs 164 and is stored; one of 258 bytes weighs
  // only 172 but no local file system stores it.
  EXPECT_FALSE(fs_.CheckFilenameLength("d/" + repeat(han, 80) + ".txt", true));
  // The second limit counts plain bytes, 86 x 3 = 258 here, and has its own message, which shows
  // which of the two checks refused the name.
  Error tooLong = fs_.CheckFilenameLength("d/" + repeat(han, 86), true);
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong.Message(), "文件名长度不能超过255个字节长度");
}

TEST_P(LocalFsTest, CreateOpenMoveMkdirAndChmod) {
  auto created = fs_.Create(P("new.txt"));
  ASSERT_TRUE(created) << created.error().Message();
  std::string text = "content";
  ASSERT_TRUE((*created)->Write(text));
  ASSERT_FALSE((*created)->Close());
  struct stat st;
  ASSERT_EQ(stat(Abs("new.txt").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. Files made
  // between the two calls would get too wide a mode.
  const mode_t mask = umask(0);
  umask(mask);
  // Create asks for 0666 and the umask takes its bits away: with a umask of 022 the file ends up
  // as 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~static_cast<unsigned>(mask));

  WriteFile(Abs("target.txt"), "old");
  ASSERT_FALSE(fs_.Move(P("new.txt"), P("target.txt")));
  EXPECT_EQ(ReadFile(Abs("target.txt")), "content") << "an existing target is replaced";
  EXPECT_FALSE(Exists(Abs("new.txt")));
  EXPECT_TRUE(fs_.IsNoSuchFileError(fs_.Move(P("new.txt"), P("x"))));

  auto opened = fs_.Open(P("target.txt"));
  ASSERT_TRUE(opened);
  char buf[16];
  EXPECT_EQ((*opened)->Read(buf).value(), 7u);

  // Neither a nor a/b exists yet, so Mkdir has to make the missing parents as well.
  ASSERT_FALSE(fs_.Mkdir(P("a/b/c")));
  ASSERT_EQ(stat(Abs("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(fs_.Mkdir(P("a/b/c"))) << "an existing folder is fine";
  EXPECT_TRUE(fs_.Mkdir(P("target.txt"))) << "a file is not a folder";

  ASSERT_FALSE(fs_.Chmod(P("target.txt"), 0444));
  ASSERT_EQ(stat(Abs("target.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  // Nothing is written, read or changed through a link.
  WriteFile(dir_ / "outside.txt", "keep");
  // Sets the mode explicitly, whatever the umask, so that a Chmod to 0600 through the link would
  // be noticed below.
  chmod((dir_ / "outside.txt").c_str(), 0644);
  ASSERT_EQ(symlink((dir_ / "outside.txt").c_str(), Abs("link").c_str()), 0);
  EXPECT_FALSE(fs_.Create(P("link")));
  EXPECT_FALSE(fs_.Open(P("link")));
  EXPECT_TRUE(fs_.Chmod(P("link"), 0600));
  EXPECT_EQ(ReadFile(dir_ / "outside.txt"), "keep");
  ASSERT_EQ(stat((dir_ / "outside.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Whatever stands at the target stays as it is, the moved file too; a
// free target is moved onto.
TEST_P(LocalFsTest, MoveNoReplaceKeepsWhatStandsAtTheTarget) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> place;  // puts an entry at the target
  };
  // The link points nowhere on purpose: a check that followed it would find nothing and take the
  // name for free. The empty file has to hold its place just like a full one.
  const std::vector<Case> taken = {
      {"file", [](const std::string& p) { WriteFile(p, "theirs"); }},
      {"empty file", [](const std::string& p) { WriteFile(p, ""); }},
      {"folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }},
      {"link", [](const std::string& p) { ASSERT_EQ(symlink("/nowhere", p.c_str()), 0); }},
  };
  for (const Case& c : taken) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("t-") + c.what;
    WriteFile(Abs("src"), "mine");
    c.place(Abs(name));
    struct stat before {};
    ASSERT_EQ(lstat(Abs(name).c_str(), &before), 0);
    Result<bool> moved = fs_.MoveNoReplace(P("src"), P(name));
    ASSERT_TRUE(moved) << moved.error().Message();
    // A taken target is a normal answer, the value false; an error is kept for a move that could
    // not be tried or failed, such as one with no source.
    EXPECT_FALSE(*moved);
    EXPECT_EQ(ReadFile(Abs("src")), "mine");
    struct stat after {};
    ASSERT_EQ(lstat(Abs(name).c_str(), &after), 0);
    // The same inode shows that the entry was left alone and not replaced by a similar one. lstat
    // is used so that the link itself is compared.
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (S_ISREG(before.st_mode)) EXPECT_NE(ReadFile(Abs(name)), "mine");
  }

  // The source is still there from the last round, because every move in the loop was turned down.
  Result<bool> moved = fs_.MoveNoReplace(P("src"), P("free"));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_TRUE(*moved);
  EXPECT_EQ(ReadFile(Abs("free")), "mine");
  EXPECT_FALSE(Exists(Abs("src")));
  moved = fs_.MoveNoReplace(P("src"), P("other"));
  ASSERT_FALSE(moved) << "nothing to move";
  EXPECT_TRUE(fs_.IsNoSuchFileError(moved.error())) << moved.error().Message();
}

TEST_P(LocalFsTest, RemoveGoesToTheTrash) {
  WriteFile(Abs("doc.txt"), "mine");
  mkdir(Abs("folder").c_str(), 0755);
  WriteFile(Abs("folder/inner.txt"), "deep");
  // Remove returns an Error, so false means that the entry was moved. The folder goes as one entry
  // with its contents.
  ASSERT_FALSE(fs_.Remove(P("doc.txt")));
  ASSERT_FALSE(fs_.Remove(P("folder")));
  EXPECT_FALSE(Exists(Abs("doc.txt")));
  EXPECT_FALSE(Exists(Abs("folder")));
  EXPECT_EQ(ReadFile(Trash("files/doc.txt")), "mine");
  EXPECT_EQ(ReadFile(Trash("files/folder/inner.txt")), "deep");
  // The trash keeps the entry under files and a record of the same name plus .trashinfo under
  // info. Its Path line holds the place the entry came from, which a restore needs.
  EXPECT_NE(ReadFile(Trash("info/doc.txt.trashinfo")).find("Path=" + Abs("doc.txt")), std::string::npos);
  EXPECT_TRUE(Exists(Trash("info/folder.trashinfo")));

  EXPECT_FALSE(fs_.Remove(P("missing"))) << "a missing path is no error";
  // Here the parent is missing as well, and that also counts as already removed.
  EXPECT_FALSE(fs_.Remove(P("missing/deeper")));
}

TEST_P(LocalFsTest, WhenTheTrashFailsOnlyOurTemporaryFilesAreDeleted) {
  // The trash cannot be made below a file.
  WriteFile(dir_ / "not-a-folder", "");
  data_.reset();
  data_.emplace("XDG_DATA_HOME", dir_ / "not-a-folder");
  WriteFile(Abs("user.txt"), "precious");
  mkdir(Abs("userdir").c_str(), 0755);
  WriteFile(Abs("movie.mkv.__download__"), "partial");
  WriteFile(Abs("a.txt.__tmp__"), "partial");

  // With no trash to go to, the user's file and folder stay where they are and the caller gets an
  // error, so nothing is lost for good.
  EXPECT_TRUE(fs_.Remove(P("user.txt")));
  EXPECT_TRUE(fs_.Remove(P("userdir")));
  EXPECT_EQ(ReadFile(Abs("user.txt")), "precious");
  EXPECT_TRUE(Exists(Abs("userdir")));

  // The name decides: entries ending in .__download__ or .__tmp__ are deleted outright when the
  // trash fails, and the call then reports success. Widening these endings would expose user files
  // to permanent deletion.
  EXPECT_FALSE(fs_.Remove(P("movie.mkv.__download__")));
  EXPECT_FALSE(fs_.Remove(P("a.txt.__tmp__")));
  EXPECT_FALSE(Exists(Abs("movie.mkv.__download__")));
  EXPECT_FALSE(Exists(Abs("a.txt.__tmp__")));
}

TEST_P(LocalFsTest, ExclusiveOpenOnlyForFiles) {
  WriteFile(Abs("held"), "x");
  WriteFile(Abs("free"), "x");
  mkdir(Abs("dir").c_str(), 0755);
  mkdir(Abs("dir/held").c_str(), 0755);
  EXPECT_TRUE(fs_.IsOpenInExclusiveMode(P("held")));
  EXPECT_FALSE(fs_.IsOpenInExclusiveMode(P("free")));
  // The platform would say yes to this name, so the no shows that the entry's type is checked as
  // well. The missing path below likewise gives false, as the method has no way to return an
  // error.
  EXPECT_FALSE(fs_.IsOpenInExclusiveMode(P("dir/held")));
  EXPECT_FALSE(fs_.IsOpenInExclusiveMode(P("missing/held")));
}

// A linked folder inside a synced folder: nothing is read, written, made,
// moved, removed or changed through it, wherever it sits on the path.
TEST_P(LocalFsTest, NothingBelowARootGoesThroughALink) {
  // Outside a root, paths go to the system as given, and it follows links in the middle of a path.
  if (GetParam() == Where::Plain) GTEST_SKIP() << "only below the root of a synced folder";
  const std::string outside = dir_ / "outside";
  mkdir(outside.c_str(), 0755);
  WriteFile(outside + "/secret", "theirs");
  chmod((outside + "/secret").c_str(), 0644);
  ASSERT_EQ(symlink(outside.c_str(), Abs("linked").c_str()), 0);
  mkdir(Abs("d").c_str(), 0755);
  ASSERT_EQ(symlink(outside.c_str(), Abs("d/deeper").c_str()), 0);
  WriteFile(Abs("mine.txt"), "mine");

  // A refusal must be an error and must not look like a missing file, or a caller that asks
  // IsNoSuchFileError would take the file for gone.
  auto expectRefused = [&](const Error& e, const char* what) {
    EXPECT_TRUE(e) << what;
    if (e) {
      EXPECT_FALSE(fs_.IsNoSuchFileError(e)) << what << ": " << e.Message();
    }
  };
  // Brings Results of different value types down to a plain Error. A call that succeeded gives an
  // empty Error, which expectRefused then reports as a failure.
  auto errorOf = [](const auto& result) { return result ? Error() : result.error(); };
  for (const std::string via : {"linked", "d/deeper"}) {
    SCOPED_TRACE(via);
    expectRefused(errorOf(fs_.GetFileInfo(P(via + "/secret"))), "stat");
    expectRefused(errorOf(fs_.FileExist(P(via + "/secret"))), "exists");
    expectRefused(errorOf(fs_.Open(P(via + "/secret"))), "open");
    expectRefused(errorOf(fs_.Create(P(via + "/new"))), "create");
    // O_TRUNC empties a file as it is opened, so refusing after the open would be too late; the
    // content check below would notice it.
    expectRefused(errorOf(fs_.OpenFile(P(via + "/secret"), O_WRONLY | O_TRUNC, 0)), "truncate");
    // A slash at the end normally makes the system follow a link in last place, so this form needs
    // its own check.
    expectRefused(errorOf(fs_.List(P(via + "/"), nullptr)), "list");
    expectRefused(fs_.Mkdir(P(via + "/made/below")), "mkdir");
    expectRefused(fs_.Move(P("mine.txt"), P(via + "/moved")), "move in");
    expectRefused(fs_.Move(P(via + "/secret"), P("stolen")), "move out");
    expectRefused(errorOf(fs_.MoveNoReplace(P("mine.txt"), P(via + "/moved"))), "move in, no replace");
    expectRefused(fs_.Remove(P(via + "/secret")), "remove");
    expectRefused(fs_.Chmod(P(via + "/secret"), 0600), "chmod");
    EXPECT_FALSE(fs_.IsOpenInExclusiveMode(P(via + "/secret")));
  }
  // ".." in a path taken as it is never climbs out either.
  expectRefused(errorOf(fs_.Open(structs::RawPath(Abs("d/../../outside/secret")))), "climb");

  // One look covers several calls: a file created, a folder made or a file moved in would add a
  // name here, and a removal or a move out would take secret away.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(outside)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"secret"});
  EXPECT_EQ(ReadFile(outside + "/secret"), "theirs");
  struct stat st;
  ASSERT_EQ(stat((outside + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadFile(Abs("mine.txt")), "mine");
  EXPECT_FALSE(Exists(Abs("stolen")));
  // The links themselves are entries like any other.
  EXPECT_EQ(fs_.GetFileInfo(P("d/deeper"))->FileType, structs::FileTypeSkip);
  // A link inside d does not close d itself: only paths that pass through the link are refused.
  EXPECT_FALSE(fs_.Mkdir(P("d/real/below")));
  EXPECT_TRUE(Exists(Abs("d/real/below")));
}

// A folder above a synced folder that became a link after the folder was
// registered is followed, as it was when the root was registered: only the
// links at or below the root are refused.
TEST_P(LocalFsTest, ALinkAboveTheRootIsFollowed) {
  if (GetParam() == Where::Plain) GTEST_SKIP() << "only below the root of a synced folder";
  mkdir((dir_ / "above").c_str(), 0755);
  mkdir((dir_ / "above/root").c_str(), 0755);
  mkdir((dir_ / "above/root/d").c_str(), 0755);
  WriteFile(dir_ / "above/root/d/a.txt", "a");
  // Registered while above is still a real folder; the swap that follows must come later, or the
  // test would only cover a link that was there from the start.
  auto handle = fs_.RegisterSyncRoot(NewPath(dir_ / "above/root"));
  ASSERT_TRUE(handle) << handle.error().Message();
  // After these two steps the registered path leads to the same folder as before, but through a
  // link above the root.
  ASSERT_EQ(rename((dir_ / "above").c_str(), (dir_ / "moved").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "moved").c_str(), (dir_ / "above").c_str()), 0);

  const Path a = NewPath(dir_ / "above/root/d/a.txt");
  auto info = fs_.GetFileInfo(a);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Size, 1);
  ASSERT_FALSE(fs_.Move(a, NewPath(dir_ / "above/root/b.txt")));
  // Checked under the folder's new name, which shows that the move reached the real folder and did
  // not just succeed on paper.
  EXPECT_TRUE(Exists(dir_ / "moved/root/b.txt"));
  // Below the root a link is still refused.
  ASSERT_EQ(symlink((dir_ / "moved/root/d").c_str(), (dir_ / "moved/root/link").c_str()), 0);
  EXPECT_FALSE(fs_.GetFileInfo(NewPath(dir_ / "above/root/link/b.txt")));
}

// A synced folder configured through a link: the folder it points to is
// listed and used, and the links inside it are still not followed.
TEST_P(LocalFsTest, ARootThatIsALinkStandsForTheFolderItPointsTo) {
  if (GetParam() == Where::Plain) GTEST_SKIP() << "only below the root of a synced folder";
  const std::string real = dir_ / "real";
  mkdir(real.c_str(), 0755);
  mkdir((dir_ / "outside").c_str(), 0755);
  WriteFile(real + "/a.txt", "a");
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (real + "/escape").c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), (dir_ / "root").c_str()), 0);
  const Path root = NewPath(dir_ / "root");

  // The same call on the same link succeeds after the registration below, so the registration
  // alone makes the difference.
  EXPECT_FALSE(fs_.List(root, nullptr)) << "a link is not followed unless it is a registered root";
  auto handle = fs_.RegisterSyncRoot(root);
  ASSERT_TRUE(handle) << handle.error().Message();

  auto list = fs_.List(root, nullptr);
  ASSERT_TRUE(list) << list.error().Message();
  std::map<std::string, structs::LocalFileInfo> byName;
  for (const auto& e : *list) byName[e.Filename] = e;
  ASSERT_EQ(byName.size(), 2u);
  // Entries carry the path of the root as it was configured, not that of the folder behind the
  // link, so they can be handed straight back to the other methods.
  EXPECT_EQ(byName["a.txt"].Path, root.NewChild("a.txt"));
  EXPECT_EQ(byName["a.txt"].Size, 1);
  EXPECT_EQ(byName["escape"].FileType, structs::FileTypeSkip);
  // The root reports as a folder although its own entry on disk is a link; the escape link inside
  // it still reports as a link.
  EXPECT_EQ(fs_.GetFileInfo(root)->FileType, structs::FileTypeDirectory);

  ASSERT_FALSE(fs_.Mkdir(root.NewChild("new/deeper")));
  EXPECT_TRUE(Exists(real + "/new/deeper"));
  auto created = fs_.Create(root.NewChild("new/b.txt"));
  ASSERT_TRUE(created);
  ASSERT_FALSE((*created)->Close());
  EXPECT_TRUE(Exists(real + "/new/b.txt"));
  ASSERT_FALSE(fs_.Move(root.NewChild("new/b.txt"), root.NewChild("b.txt")));
  EXPECT_TRUE(Exists(real + "/b.txt"));
  EXPECT_FALSE(fs_.Create(root.NewChild("escape/c.txt")));
  // Looks at the link's target directly, since a refused Create must not leave an empty file
  // behind.
  EXPECT_FALSE(Exists(dir_ / "outside/c.txt"));

  // Dropped: the path is a plain link again.
  handle->reset();
  EXPECT_FALSE(fs_.List(root, nullptr));

  // A root has to be an existing folder given by an absolute path: a missing entry, a regular file
  // and a relative path are turned down.
  for (const std::string& bad : {std::string(dir_ / "missing"), real + "/a.txt", std::string("relative")}) {
    EXPECT_FALSE(fs_.RegisterSyncRoot(NewPath(bad))) << bad;
  }
}

}  // namespace
}  // namespace orvane::sync
