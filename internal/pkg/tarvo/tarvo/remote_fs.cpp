/*
 * Maps the sync engine's file operations onto the second service's API. Metadata calls convert the
 * service's records with fromFileInfo and, where a path is wanted, build it by walking up the
 * parents or from the listed folder. Moves to another folder and deletions start a task on the
 * service and wait for its end. An upload hashes the file, creates the upload, sends the parts in
 * order and commits. Remove and Upload share one set of busy keys, guarded by a mutex, to keep
 * conflicting work from overlapping.
 */
#include "internal/pkg/tarvo/tarvo/remote_fs.h"

#include <charconv>

#include "internal/pkg/i18n/i18n.h"
#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "internal/pkg/sync/errors.h"
#include "internal/pkg/sync/local_fs.h"
#include "internal/pkg/tarvo/tarvoapi/md5.h"
#include "libs/fmtv/fmtv.h"
#include "sdk/api/v3/download.h"
#include "sdk/errors.h"

namespace orvane::tarvo {

namespace {

using tarvoapi::TaskTypeDelete;
using tarvoapi::TaskTypeMove;

constexpr int32_t kSource = 1;
// List also uses this to find the end: a page with fewer entries than this is the last one.
constexpr int64_t kPageSize = 1000;
constexpr int kPartTries = 3;
// Unix seconds of 1 January of year 1, 00:00 UTC.
constexpr int64_t kZeroDate = -62135596800;
// Subtracted from a time read as China time to get UTC: 08:00 there is 00:00 UTC.
constexpr int64_t kChinaOffset = 8 * 3600;

const Error kImplementMe = Error::Sentinel("implement me");

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day is the last day of its year and the month formula
  // needs no special case. January and February therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For months after February the unsigned sum with -3 wraps round to the right value, so March is
  // month 0 and February month 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy
  // 306 and doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The digits of `text` as a number; false unless all of it is digits.
bool digits(std::string_view text, int64_t& out) {
  // The explicit character test also refuses a minus sign, which from_chars would accept. A number
  // too large for int64_t is refused by the ec check below.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Unix seconds of a date and time read as China time; nullopt when a field
// is out of range.
std::optional<int64_t> chinaTime(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  // Hours, minutes and seconds have no lower bound here because the callers pass numbers read from
  // digits alone, which cannot be negative. Second 60 is let through and counts as the first
  // second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // 2024-01-01 08:00:00 is day 19723, so 19723 * 86400 + 28800 - 28800 gives 1704067200.
  return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s -
         kChinaOffset;
}

// Turns a task that did not succeed into an error; callers test for success first. Status 4
// arrives here when nothing was counted as done: with failures counted it gives failedText,
// without any it gives emptyText.
Error taskFailed(const tarvoapi::TaskInfo& t, const char* failedText, const char* emptyText) {
  switch (t.taskStatus) {
    case 4:
      if (t.failedCount > 0) return Error(failedText);
      return Error(emptyText);
    case 5:
      return Error("task is canceled");
    case 6:
      return Error("task is fail");
    default:
      return Error(libs::Sprintf("task ended with unknown status %v", t.taskStatus));
  }
}

// The bytes [offset, offset+length) of the progress-reporting reader; it
// can start again from its first byte when the transport sends once more.
class partReader final : public sdk::ReadSeeker {
 public:
  // Does not move the file. The caller must place it at `offset` before the first Read, as Upload
  // does. Since the file position is shared, two readers over the same file must not be in use at
  // once.
  partReader(std::shared_ptr<sync::wrapFileImpl> file, int64_t offset, int64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ >= length_) return size_t{0};
    // Stops the read at the end of the part, so bytes of the next part are not sent. With length
    // 10 and pos_ 8, a buffer of 4096 asks for 2 bytes.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length_ - pos_));
    auto n = file_->Read(buf.first(want));
    if (n) pos_ += static_cast<int64_t>(*n);
    return n;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    // Offsets count from the start of the part, and length_ itself is allowed as the end position.
    // Other seek origins are refused.
    if (whence != SEEK_SET || offset < 0 || offset > length_) return Fail("partReader: unsupported seek");
    // The file is moved first and pos_ follows on success only, so a failed seek does not make
    // pos_ claim a position the file never reached.
    auto at = file_->Seek(offset_ + offset, SEEK_SET);
    if (!at) return Fail(at.error());
    pos_ = offset;
    return pos_;
  }

 private:
  std::shared_ptr<sync::wrapFileImpl> file_;
  int64_t offset_;
  int64_t length_;
  int64_t pos_ = 0;
};

class dummyWhiteList final : public sync::DravikProjectWhiteListAPI {
 public:
  bool Available() override { return false; }
  Result<structs::DravikProjectWhileList> GetWhileList(int64_t) override { return structs::DravikProjectWhileList{}; }
};

// Error classes are told apart by message text, so a changed wording changes the class. An empty
// error contains nothing.
bool contains(const Error& err, std::string_view what) {
  return err && err.Message().find(what) != std::string::npos;
}

}  // namespace

// The length alone selects the format: 10 digits are seconds, 13 are milliseconds and 19
// characters are "YYYY-MM-DD hh:mm:ss" in China time. Unreadable input gives a fallback and no
// error, and the fallback differs by case: 0 for the digit forms, the start of year 1 in China
// time for the 19-character form, and the same date in UTC for other lengths, including empty
// text.
int64_t parseLastOpTime(std::string_view text) {
  int64_t v = 0;
  switch (text.size()) {
    case 10:
      return digits(text, v) ? v : 0;
    case 13:
      // Milliseconds are cut off, not rounded: 1704067200999 gives 1704067200.
      return digits(text, v) ? v / 1000 : 0;
    case 19: {
      int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
      // Separators are tested at fixed positions, then each field must be all digits. The fixed
      // indexes are valid because this case has exactly 19 characters.
      bool ok = text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' && text[16] == ':' &&
                digits(text.substr(0, 4), y) && digits(text.substr(5, 2), mo) && digits(text.substr(8, 2), d) &&
                digits(text.substr(11, 2), h) && digits(text.substr(14, 2), mi) && digits(text.substr(17, 2), s);
      std::optional<int64_t> t = ok ? chinaTime(y, mo, d, h, mi, s) : std::nullopt;
      return t ? *t : kZeroDate - kChinaOffset;
    }
    default:
      return kZeroDate;
  }
}

// Reads text such as "Jan 1, 2024 8:00:00 AM" as China time, which gives 1704067200. The scan runs
// left to right through `at`, which the helpers below share. Text that does not fit gives the
// start of year 1 in China time.
int64_t parseCommitDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto fail = [] { return kZeroDate - kChinaOffset; };
  if (text.size() < 3) return fail();
  int64_t mo = 0;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(0, 3) == kMonths[i]) mo = i + 1;
  }
  if (mo == 0) return fail();
  size_t at = 3;
  // Moves on only when the character matches, so the order of the calls in the condition below is
  // the grammar itself.
  auto expect = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  // Takes at most maxLen digits and leaves the rest. A day written "123" is read as 12, and the
  // comma expected next then meets the 3 and fails.
  auto number = [&](size_t minLen, size_t maxLen, int64_t& out) {
    size_t start = at;
    while (at < text.size() && at - start < maxLen && text[at] >= '0' && text[at] <= '9') ++at;
    return at - start >= minLen && digits(text.substr(start, at - start), out);
  };
  int64_t d = 0, y = 0, h = 0, mi = 0, s = 0;
  if (!expect(' ')) return fail();
  if (at < text.size() && text[at] == ' ') ++at;  // a blank in front of a one-digit day
  if (!number(1, 2, d) || !expect(',') || !expect(' ') || !number(4, 4, y) || !expect(' ') || !number(1, 2, h) ||
      !expect(':') || !number(2, 2, mi) || !expect(':') || !number(2, 2, s) || !expect(' ')) {
    return fail();
  }
  // Everything left must be exactly the half-day mark, so trailing text makes the date unreadable.
  std::string_view half = text.substr(at);
  if ((half != "AM" && half != "PM") || h < 1 || h > 12) return fail();
  // 12 AM is hour 0 and 12 PM stays 12; other afternoon hours get 12 added, so 3 PM becomes 15.
  if (half == "AM" && h == 12) h = 0;
  if (half == "PM" && h < 12) h += 12;
  auto t = chinaTime(y, mo, d, h, mi, s);
  return t ? *t : fail();
}

// The common conversion for records from the service. Path is left unset, because a record carries
// just its name and parent id; callers that need a path fill it in.
structs::RemoteFileInfo fromFileInfo(const tarvoapi::FileInfo& info) {
  structs::RemoteFileInfo r;
  // An empty MD5 is the sign of a folder. rename and commit use the same test.
  r.FileType = info.md5.empty() ? structs::FileTypeDirectory : structs::FileTypeFile;
  r.Filename = info.name;
  r.FileID = info.id.Int64();
  r.VersionID = info.rev.Int64();
  r.ParentFileID = info.parentId.Int64();
  r.Size = info.size;
  r.Hash = structs::ParseHash(info.md5);
  r.ModTime = parseLastOpTime(info.lastOpTime);
  return r;
}

remoteFs::remoteFs(std::shared_ptr<tarvoapi::Api> api, std::shared_ptr<sync::LocalFs> localFs, std::string userId,
                   RemoteFsOptions options)
    : api_(std::move(api)),
      localFs_(std::move(localFs)),
      userId_(std::move(userId)),
      options_(std::move(options)),
      logger_(options_.logger) {}

// ---- what this back end does not offer ---------------------------------------

std::shared_ptr<sync::DravikProjectWhiteListAPI> remoteFs::DravikProjectWhiteListAPI() {
  return std::make_shared<dummyWhiteList>();
}
Error remoteFs::BindFileWithEncryptKey(const Context&, int64_t, const structs::EncryptKeyPair&) { return kImplementMe; }
Result<structs::EncryptKeyPair> remoteFs::DecryptKey(const Context&, int64_t, const structs::EncryptKeyPair&) {
  return Fail(kImplementMe);
}
Result<std::shared_ptr<sync::FileInfoTree>> remoteFs::FileListBatch(const Context&, int64_t, sync::ListProgress) {
  return Fail("not implement");
}
Result<structs::EncryptKeyPair> remoteFs::GetEncryptKeyPair(const Context&) { return Fail(kImplementMe); }
Result<structs::RemoteFileInfo> remoteFs::GetFileVersionInfo(const Context&, int64_t, int64_t, sync::LibraryFile) {
  return Fail(kImplementMe);
}
Result<std::vector<structs::RemoteFileInfo>> remoteFs::OrganizationFileList(const Context&, int64_t, int64_t,
                                                                            sync::CancelCheck) {
  return Fail("not support");
}
Error remoteFs::SetEncryptMark(const Context&, int64_t) { return kImplementMe; }

// ---- error classes -------------------------------------------------------------

bool remoteFs::IsCanceledError(const Error& err) {
  // A cancel can come from the SDK, the sync layer or the context, each with its own error value,
  // so all three are checked.
  return sdk::IsCanceledError(err) || Is(err, sync::ErrCanceled) || Is(err, ErrContextCanceled);
}
bool remoteFs::IsExistError(const Error& err) { return contains(err, "已存在"); }
bool remoteFs::IsNetworkError(const Error& err) {
  // Decided by the error's type, not its text: an error that is no SdkError, or has no network
  // part, does not count.
  const sdk::SdkError* e = sdk::AsSdkError(err);
  return e != nullptr && e->Network() != nullptr;
}
bool remoteFs::IsNoPermissionError(const Error& err) { return contains(err, "权限不足"); }
bool remoteFs::IsNoSuchFileError(const Error& err) {
  // The last text is also what GetFileInfoWithRelativePath returns for a missing component, so the
  // two must stay the same.
  return contains(err, "文件或文件夹不存在") || contains(err, "FileNotFound") || contains(err, "file not found");
}

// ---- metadata ------------------------------------------------------------------

Result<tarvoapi::FileInfo> remoteFs::readItem(const Context& ctx, int64_t fileId, int32_t type) {
  return api_->FileInfo(ctx, tarvoapi::FileInfoInput{fileId, "", kSource, 0, type});
}

Result<structs::Path> remoteFs::climb(const Context& ctx, const std::string& name, int64_t folderId) {
  // Every name must be one path component: a name such as ".." would
  // otherwise move the path somewhere else.
  if (Error e = structs::ValidateName(name)) return Fail(Error::Wrap(e, "invalid remote name"));
  std::vector<std::string> names{name};
  std::set<int64_t> seen;
  // A parent chain that loops or never reaches the root must end.
  while (folderId != kRootId) {
    // Checked before the request for the folder. A non-positive id cannot be followed, a repeated
    // id means a loop, and maxDepth bounds chains that are merely too long.
    if (folderId <= 0 || !seen.insert(folderId).second || static_cast<int>(seen.size()) > options_.maxDepth) {
      return Fail(libs::Sprintf("the parents of '%v' do not lead to the root (stopped at folder %v)", name, folderId));
    }
    auto folder = readItem(ctx, folderId, 0);
    if (!folder) return Fail(folder.error());
    // The root can also be recognized by the id in the answer. Its own name must not become part
    // of the path.
    if (folder->id.Int64() == kRootId) break;
    if (Error e = structs::ValidateName(folder->name)) return Fail(Error::Wrap(e, "invalid remote name"));
    names.push_back(folder->name);
    folderId = folder->parentId.Int64();
  }
  std::string path;
  // Names were gathered from the item upwards, so they are joined in reverse: "c", "b", "a" gives
  // "/a/b/c".
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
  return structs::NewPath(path);
}

Result<structs::RemoteFileInfo> remoteFs::GetFileInfo(const Context& ctx, int64_t fileId, sync::LibraryFile) {
  auto item = readItem(ctx, fileId, 0);
  if (!item) return Fail(item.error());
  structs::RemoteFileInfo info = fromFileInfo(*item);
  // An item with a positive parent needs the climb, which costs a request per ancestor. A direct
  // child of the root gets its path without one. Any other parent value leaves Path unset.
  if (info.ParentFileID > 0) {
    auto path = climb(ctx, info.Filename, info.ParentFileID);
    if (!path) return Fail(path.error());
    info.Path = *path;
  } else if (info.ParentFileID == kRootId) {
    auto path = structs::NewPath("/").SafeChild(info.Filename);
    if (!path) return Fail(Error::Wrap(path.error(), "invalid remote name"));
    info.Path = *path;
  }
  return info;
}

Result<sync::RemoteFs::VerboseInfo> remoteFs::GetFileInfoVerbose(const Context& ctx, int64_t fileId) {
  auto info = GetFileInfo(ctx, fileId);
  if (!info) return Fail(info.error());
  return VerboseInfo{*info, {}};
}

// Descends from parentId by listing one folder per component. For "a/b" it lists the start folder,
// finds "a", lists that and finds "b". Names must match exactly, including case, and the first
// match wins. An empty relative path counts as not found.
Result<structs::RemoteFileInfo> remoteFs::GetFileInfoWithRelativePath(const Context& ctx, int64_t parentId,
                                                                      const structs::Path& relative,
                                                                      sync::LibraryFile) {
  std::vector<std::string> parts = relative.Components();
  if (parts.empty()) return Fail("file not found");
  int64_t current = folderOrRoot(parentId);
  structs::RemoteFileInfo found;
  for (const std::string& part : parts) {
    auto entries = List(ctx, current, nullptr);
    if (!entries) return Fail(entries.error());
    auto it = std::find_if(entries->begin(), entries->end(),
                           [&](const structs::RemoteFileInfo& e) { return e.Filename == part; });
    if (it == entries->end()) return Fail("file not found");
    found = *it;
    current = it->FileID;
  }
  return found;
}

Result<std::vector<structs::RemoteFileInfo>> remoteFs::List(const Context& ctx, int64_t folderId,
                                                            sync::ListProgress, sync::LibraryFile) {
  folderId = folderOrRoot(folderId);
  structs::Path base = structs::NewPath("/");
  // The folder's own path is needed once, as the base for all its entries. The root needs no
  // request for it.
  if (folderId != kRootId) {
    auto folder = GetFileInfo(ctx, folderId);
    if (!folder) return Fail(folder.error());
    base = folder->Path;
  }
  std::vector<structs::RemoteFileInfo> out;
  for (int32_t page = 1;; ++page) {
    if (ctx.Done()) return Fail(ctx.Err());
    tarvoapi::ListInput in{false, 0, folderId, page, static_cast<int32_t>(kPageSize), "", kSource, "", 0};
    auto got = api_->List(ctx, in);
    if (!got) return Fail(got.error());
    const tarvoapi::FileListAO& ao = got->fileListAO;
    auto add = [&](const tarvoapi::FileInfo& raw, bool file) {
      structs::RemoteFileInfo e = fromFileInfo(raw);
      auto path = base.SafeChild(e.Filename);
      if (!path) {
        // Never turned into a local path: the entry is left out and said so.
        logger_.Errorf("skipping remote entry %v of folder %v: invalid name: %v", e.FileID, folderId, path.error());
        return;
      }
      e.Path = *path;
      // Files are given the listed folder as parent, whatever their record says; folders keep the
      // parent id from their record.
      if (file) e.ParentFileID = folderId;
      out.push_back(std::move(e));
    };
    for (const auto& f : ao.fileList) add(f, true);
    for (const auto& f : ao.folderList) add(f, false);
    // Counts what the service sent, not what was kept in `out`: a full page with one skipped entry
    // must not end the listing early. 2500 entries take three pages; with exactly 2000 the third
    // page is empty and ends the loop.
    if (static_cast<int64_t>(ao.fileList.size() + ao.folderList.size()) < kPageSize) break;
  }
  return out;
}

Result<structs::RemoteFileInfo> remoteFs::Mkdir(const Context& ctx, int64_t parentId, const std::string& name,
                                                sync::LibraryFile) {
  // The name is checked before the request, so an invalid one creates nothing on the service. The
  // result carries no Path.
  if (Error e = structs::ValidateName(name)) return Fail(e);
  auto made = api_->Mkdir(ctx, tarvoapi::MkdirInput{folderOrRoot(parentId), "", name, kSource, ""});
  if (!made) return Fail(made.error());
  return fromFileInfo(*made);
}

// ---- batch tasks -----------------------------------------------------------------

Result<tarvoapi::TaskInfo> remoteFs::waitTask(const Context& ctx, const tarvoapi::TaskType& type,
                                              const tarvoapi::TaskResult& started) {
  // Without an id there is nothing to poll, and this guards the front() below. If several ids came
  // back, only the first is followed.
  if (started.taskIdList.empty()) return Fail("invalid state: no task id found");
  tarvoapi::CheckTaskInput check{type, started.taskIdList.front(), 1};
  return tarvoapi::WaitTask(ctx, *api_, check, *options_.clock, std::chrono::seconds(1), options_.taskLimit);
}

Result<structs::RemoteFileInfo> remoteFs::rename(const Context& ctx, const tarvoapi::FileInfo& item,
                                                 const std::string& name) {
  // Files and folders have separate rename calls, chosen by the MD5 that a folder does not have.
  Result<tarvoapi::FileInfo> r =
      item.md5.empty() ? api_->RenameFolder(ctx, tarvoapi::RenameFolderInput{item.id.Int64(), name, 0, kSource, 0})
                       : api_->RenameFile(ctx, tarvoapi::RenameFileInput{item.id.Int64(), name, 0, kSource, 0});
  if (!r) return Fail(r.error());
  return fromFileInfo(*r);
}

Result<structs::RemoteFileInfo> remoteFs::Move(const Context& ctx, int64_t fileId, int64_t newParentId,
                                               const std::string& newName) {
  if (Error e = structs::ValidateName(newName)) return Fail(e);
  auto item = readItem(ctx, fileId, 1);
  if (!item) return Fail(item.error());
  // Within the same folder a rename is enough, and with an unchanged name too there is nothing to
  // send. Otherwise a task moves the item under its old name first and a rename follows if needed.
  if (item->parentId.Int64() == newParentId) {
    if (item->name != newName) {
      if (auto r = rename(ctx, *item, newName); !r) return Fail(r.error());
    }
  } else {
    tarvoapi::TaskInput in{userId_, kSource, TaskTypeMove, kSource, userId_, 1, newParentId,
                           {tarvoapi::TaskDetail{2, fileId, item->name}}};
    auto started = api_->AddTask(ctx, in);
    if (!started) return Fail(started.error());
    auto done = waitTask(ctx, TaskTypeMove, *started);
    if (!done) return Fail(done.error());
    // Status 4 alone is not enough: the task can end that way without having moved anything, so
    // the success count is checked too.
    if (done->taskStatus != 4 || done->successedCount <= 0) {
      return Fail(taskFailed(*done, "重命名失败", "move task ended without moving anything"));
    }
    if (item->name != newName) {
      // An error here comes after the move has taken effect: the item is then in the new folder
      // under its old name.
      if (auto r = rename(ctx, *item, newName); !r) return Fail(r.error());
    }
  }
  // Read again so that the result shows the state after both steps. The parent is then set to the
  // requested one, whatever this record says.
  auto again = readItem(ctx, fileId, 1);
  if (!again) return Fail(again.error());
  structs::RemoteFileInfo out = fromFileInfo(*again);
  out.ParentFileID = newParentId;
  return out;
}

// Waits until the key is free and takes it. True means the caller must call unlock with the same
// key; false means the context ended while waiting and nothing is held. A free key is taken
// without looking at the context.
bool remoteFs::lock(const Context& ctx, const std::string& key) {
  std::unique_lock lk(mu_);
  while (busy_.contains(key)) {
    if (ctx.Done()) return false;
    // The time limit is there for cancellation, which does not signal this condition variable: a
    // cancelled caller notices within about 200 ms.
    released_.wait_for(lk, std::chrono::milliseconds(200));
  }
  busy_.insert(key);
  return true;
}

void remoteFs::unlock(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    busy_.erase(key);
  }
  // Waiters may be waiting for different keys on one condition variable, so waking a single one
  // could wake the wrong one.
  released_.notify_all();
}

Error remoteFs::Remove(const Context& ctx, const structs::RemotePath& path) {
  // Deletions within one folder run one at a time.
  const std::string key = path.Parent().String();
  if (!lock(ctx, key)) return ctx.Err();
  // Declared after the lock was taken, so its destructor frees the key on each return below. The
  // key stays busy until the task has ended, not just until it was started.
  struct release {
    remoteFs* fs;
    std::string key;
    ~release() { fs->unlock(key); }
  } onReturn{this, key};

  auto started = api_->Delete(ctx, tarvoapi::DeleteInput{1, kSource, 0, tarvoapi::DeleteTaskInfo{path.FileID, 0, 0, 0}});
  if (!started) return started.error();
  auto done = waitTask(ctx, TaskTypeDelete, *started);
  if (!done) return done.error();
  if (done->taskStatus == 4 && done->successedCount > 0) return {};
  return taskFailed(*done, "删除任务失败", "任务结束,但删除任务失败");
}

// ---- transfers -------------------------------------------------------------------

Result<structs::RemoteFileInfo> remoteFs::commit(const Context& ctx, const std::string& uploadFileId,
                                                 int64_t parentId) {
  // The service finishes the upload with this call. An error from the climb below therefore means
  // that the path could not be built, not that the file is absent from the service.
  auto done = api_->MultipartCommit(ctx, tarvoapi::S3MultipartCommitInput{kSource, "3", uploadFileId, "Orvane"});
  if (!done) return Fail(done.error());
  auto path = climb(ctx, done->fileName, parentId);
  if (!path) return Fail(path.error());
  structs::RemoteFileInfo r;
  r.Path = *path;
  r.FileType = done->fileMd5.empty() ? structs::FileTypeDirectory : structs::FileTypeFile;
  r.Filename = done->fileName;
  r.FileID = done->userFileId.Int64();
  r.VersionID = done->rev.Int64();
  r.Size = done->fileSize.Int64();
  r.Hash = structs::ParseHash(done->fileMd5);
  r.ParentFileID = parentId;
  // This answer writes its date with a month name and AM or PM, unlike lastOpTime in file records,
  // hence the other parser.
  r.ModTime = parseCommitDate(done->createDate);
  return r;
}

Result<structs::RemoteFileInfo> remoteFs::Upload(const Context& ctx, const sync::UploadInput& in) {
  if (!in.File) return Fail("upload: no file");
  if (Error e = structs::ValidateName(in.Name)) return Fail(e);
  // The whole file is read once before anything is sent, because creating the upload needs its
  // MD5, the combined slice MD5 and the part size.
  auto hashed = tarvoapi::ComputeMd5(ctx, *in.File, in.FileSize);
  if (!hashed) return Fail(hashed.error());

  // Uploads of identical content run one at a time.
  if (!lock(ctx, hashed->fileMd5)) return Fail(ctx.Err());
  struct release {
    remoteFs* fs;
    std::string key;
    ~release() { fs->unlock(key); }
  } onReturn{this, hashed->fileMd5};

  tarvoapi::S3InitInput init{in.RemoteParentFileId, in.Name, hashed->fileMd5, in.FileSize, hashed->concatSliceMd5,
                             hashed->partSize, "", "", kSource, 0};
  auto created = api_->CreateUpload(ctx, init);
  if (!created) return Fail(created.error());
  // The service already has this content, so no part is sent and the commit follows directly.
  // Progress then jumps to the full size in one call, and only if the commit succeeded.
  if (created->IsDataExist()) {
    auto r = commit(ctx, created->uploadFileId, in.RemoteParentFileId);
    if (r && in.Callbacks.CallbackIO) in.Callbacks.CallbackIO(in.FileSize, in.FileSize, in.FileSize);
    return r;
  }

  auto urls = api_->GetUploadUrl(
      ctx, tarvoapi::S3GetUploadUrlInput{kSource, 0, created->uploadFileId, hashed->ToPartInfo(), ""});
  if (!urls) return Fail(urls.error());
  const size_t parts = hashed->sliceMd5s.size();
  // The loop indexes the URLs by part number, so fewer URLs than parts would read past the end.
  // Surplus URLs are ignored.
  if (urls->size() < parts) {
    return Fail(libs::Sprintf("the service gave %v part URLs for %v parts", urls->size(), parts));
  }
  if (auto pos = in.File->Seek(0, SEEK_SET); !pos) return Fail(pos.error());
  auto wrapped = sync::ReaderWithIOCallback(in.File, in.FileSize, in.Callbacks.CallbackIO);
  for (size_t i = 0; i < parts; ++i) {
    const int64_t offset = static_cast<int64_t>(i) * hashed->partSize;
    // The last part takes what is left: 25 bytes with a part size of 10 give offsets 0, 10 and 20
    // and lengths 10, 10 and 5.
    const int64_t length = std::min(hashed->partSize, in.FileSize - offset);
    Error last;
    for (int attempt = 0; attempt < kPartTries; ++attempt) {
      if (ctx.Done()) return Fail(ctx.Err());
      // Done before every try, since a failed one may have left the file anywhere inside the part.
      // Each try also gets a new partReader that starts at its first byte.
      if (auto pos = wrapped->Seek(offset, SEEK_SET); !pos) return Fail(pos.error());
      last = api_->UploadBlock(ctx, (*urls)[i], std::make_shared<partReader>(wrapped, offset, length), length);
      if (!last) break;
      logger_.Warningf("part %v of '%v' failed (try %v of %v): %v", i + 1, in.Name, attempt + 1, kPartTries, last);
    }
    // Still set only when all tries failed. The upload is then given up without a commit.
    if (last) return Fail(last);
  }
  return commit(ctx, created->uploadFileId, in.RemoteParentFileId);
}

Error remoteFs::Download(const Context& ctx, const sync::DownloadInput& in) {
  // The lambda adapts the shared download routine to this service: it translates the file id and
  // byte range of each request and passes back just the body and its length.
  return sync::DownloadThroughTemp(
      ctx, in, *localFs_, logger_,
      [this](const Context& c, const sdk::v3::DownloadInput& req) -> Result<sdk::v3::DownloadOutput> {
        tarvoapi::DownloadInput d{req.FileId, false, 0, kSource, 0, req.RangeStart, req.RangeEnd};
        auto got = api_->Download(c, d);
        if (!got) return Fail(got.error());
        sdk::v3::DownloadOutput out;
        out.Body = got->Body;
        out.ContentLength = got->ContentLength;
        return out;
      });
}

}  // namespace orvane::tarvo
