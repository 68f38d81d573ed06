/*
 * Wraps a real local file system so that tests can make chosen calls fail, run code in the middle
 * of them and look at what changed. A call that rules can match first goes through enter, which
 * picks the errors and hooks that are due; if no error comes back the call takes effect, and calls
 * that change something are then recorded by log. Remove does not delegate: it renames the entry
 * into a numbered trash slot, which TrashTree later reads back. Rules, held paths, trash list and
 * call log share one non-recursive mutex, released before hooks or file operations run.
 */
#include "testing/fakeremote/faulty_local_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/pkg/sync/backend/local_fs.h"
#include "internal/pkg/win/sys.h"

namespace orvane::fakeremote {

const char* LocalOpName(LocalOp op) {
  switch (op) {
    case LocalOp::GetFileInfo: return "GetFileInfo";
    case LocalOp::List: return "List";
    case LocalOp::Mkdir: return "Mkdir";
    case LocalOp::Move: return "Move";
    case LocalOp::Remove: return "Remove";
    case LocalOp::Open: return "Open";
    case LocalOp::Create: return "Create";
    case LocalOp::Chmod: return "Chmod";
    case LocalOp::FileExist: return "FileExist";
    case LocalOp::AnyMutating: return "AnyMutating";
    case LocalOp::Any: return "Any";
  }
  return "?";
}

namespace {
bool mutatingOp(LocalOp op) {
  return op == LocalOp::Mkdir || op == LocalOp::Move || op == LocalOp::Remove || op == LocalOp::Create ||
         op == LocalOp::Chmod;
}
bool opMatches(LocalOp rule, LocalOp call) {
  return rule == call || rule == LocalOp::Any || (rule == LocalOp::AnyMutating && mutatingOp(call));
}
// An open that may change the file counts as a change.
LocalOp openKind(int flags) {
  // O_RDONLY has no bit that could be tested, so the writing flags are looked for instead: O_RDWR
  // | O_CREAT | O_TRUNC gives Create, plain O_RDONLY gives Open.
  return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0 ? LocalOp::Create : LocalOp::Open;
}
}  // namespace

FaultyLocalFs::FaultyLocalFs(std::string root, std::string trashDir, std::shared_ptr<sync::LocalFs> real)
    : root_(std::move(root)), trashDir_(std::move(trashDir)), real_(real ? std::move(real) : sync::newLocalFs()) {}

// Turns each rule that has not fired into a non-fatal test failure, so the object has to be
// destroyed while its test is still running.
FaultyLocalFs::~FaultyLocalFs() {
  if (!checkUnfired_) return;
  for (const std::string& r : Unfired()) ADD_FAILURE() << "local rule never fired: " << r;
}

// The slash is part of the prefix so that a sibling is not taken for a child: with root /t/root,
// /t/root/A/a1 becomes A/a1, but /t/root2/f stays absolute.
std::string FaultyLocalFs::rel(const std::string& abs) const {
  if (abs == root_) return "";
  if (abs.starts_with(root_ + "/")) return abs.substr(root_.size() + 1);
  return abs;
}

// err must not be 0, because enter takes a zero as the mark of a hook and would call the empty
// function stored here.
FaultyLocalFs::RuleId FaultyLocalFs::Inject(LocalOp op, Where where, int err, Nth nth) {
  std::lock_guard lk(mu_);
  rules_.push_back(Rule{nextRule_, op, std::move(where), err, nullptr, nth});
  return nextRule_++;
}

FaultyLocalFs::RuleId FaultyLocalFs::Before(LocalOp op, Where where, std::function<void(const std::string&)> fn,
                                            Nth nth) {
  std::lock_guard lk(mu_);
  rules_.push_back(Rule{nextRule_, op, std::move(where), 0, std::move(fn), nth});
  return nextRule_++;
}

bool FaultyLocalFs::Fired(RuleId id) const {
  std::lock_guard lk(mu_);
  for (const Rule& r : rules_) {
    if (r.id == id) return r.fired > 0;
  }
  return false;
}

std::vector<std::string> FaultyLocalFs::Unfired() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const Rule& r : rules_) {
    if (r.fired != 0) continue;
    out.push_back(std::string(r.err != 0 ? "errno " + std::to_string(r.err) : "hook") + " on " + LocalOpName(r.op) +
                  (r.where.subtree ? " below '" : " at '") + r.where.path + "'");
  }
  return out;
}

// Dropped rules are no longer reported as unfired, and Fired answers false for their ids. The id
// counter runs on, so an old id cannot come to mean a new rule.
void FaultyLocalFs::ClearFaults() {
  std::lock_guard lk(mu_);
  rules_.clear();
}

void FaultyLocalFs::SetInodeZero(bool on) {
  std::lock_guard lk(mu_);
  inodeZero_ = on;
}

void FaultyLocalFs::HoldExclusive(const std::string& r, bool on) {
  std::lock_guard lk(mu_);
  if (on) exclusive_.insert(Abs(r));
  else exclusive_.erase(Abs(r));
}

// Takes the mutex itself, so callers must not hold it. The match is on the exact absolute path.
bool FaultyLocalFs::held(const std::string& abs) const {
  std::lock_guard lk(mu_);
  return exclusive_.count(abs) != 0;
}

orvane::Error FaultyLocalFs::enter(LocalOp op, const std::string& abs, const std::string& abs2) {
  std::vector<std::function<void(const std::string&)>> hooks;
  int err = 0;
  std::string r = rel(abs), r2 = abs2.empty() ? "" : rel(abs2);
  {
    std::lock_guard lk(mu_);
    for (Rule& rule : rules_) {
      if (!opMatches(rule.op, op) || !Matches(rule.where, r, r2, 0)) continue;
      // seen goes up for a matching call even when the window is closed; that count is what the
      // window is measured against.
      if (!InWindow(rule.nth, ++rule.seen)) continue;
      if (rule.err != 0) {
        // The first due error wins. A later error rule has counted the call as seen but not as
        // fired, so it can still turn up in Unfired.
        if (err != 0) continue;
        err = rule.err;
      } else {
        hooks.push_back(rule.fn);
      }
      ++rule.fired;
    }
  }
  // Hooks run after the lock is released, on copies of the functions, so a hook may call back into
  // this object or change the rules. They run even when an error is about to be returned.
  for (const auto& h : hooks) h(r);
  if (err != 0) return win::ErrnoError(LocalOpName(op), abs, err);
  return {};
}

void FaultyLocalFs::log(LocalOp op, const std::string& abs, std::string args, const orvane::Error& result) {
  // The sequence number is taken here, after the operation, so it gives the order in which calls
  // finished rather than started.
  std::lock_guard lk(mu_);
  calls_.push_back(LocalCall{++seq_, op, rel(abs), std::move(args), result});
}

std::vector<LocalCall> FaultyLocalFs::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::string FaultyLocalFs::MutationLog() const {
  std::string out;
  for (const LocalCall& c : Calls()) {
    // An Error is true when it holds a failure, so this drops failed changes as well as calls that
    // change nothing.
    if (!mutatingOp(c.op) || c.result) continue;
    if (!out.empty()) out += "; ";
    out += std::string(LocalOpName(c.op)) + " " + c.path + (c.args.empty() ? "" : " " + c.args);
  }
  return out;
}

Tree FaultyLocalFs::TrashTree() const {
  std::vector<trashed> list;
  {
    std::lock_guard lk(mu_);
    list = trash_;
  }
  Tree out;
  std::map<std::string, int> seen;
  for (const trashed& t : list) {
    // Numbers repeated removals of one path in the order they happened: the first c stays c, the
    // second becomes c~2.
    int n = ++seen[t.rel];
    std::string name = n == 1 ? t.rel : t.rel + "~" + std::to_string(n);
    struct stat st;
    if (lstat(t.where.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      // A slot holds one entry, so reading the slot folder yields just this file, and its content
      // is filed under the numbered name.
      auto one = ReadDirTree(std::filesystem::path(t.where).parent_path().string());
      if (!one) continue;
      for (auto& [p, e] : one->entries) out.PutFile(name, e.content);
      continue;
    }
    out.PutDir(name);
    auto sub = ReadDirTree(t.where);
    if (!sub) continue;
    for (auto& [p, e] : sub->entries) {
      if (e.dir) out.PutDir(name + "/" + p);
      else out.PutFile(name + "/" + p, e.content);
    }
  }
  return out;
}

// ---- LocalFs ----

orvane::Error FaultyLocalFs::CheckFilenameLength(std::string_view path, bool isFile) {
  return real_->CheckFilenameLength(path, isFile);
}

orvane::Error FaultyLocalFs::Chmod(const structs::Path& path, uint32_t mode) {
  orvane::Error err = enter(LocalOp::Chmod, path.String(), "");
  if (!err) err = real_->Chmod(path, mode);
  log(LocalOp::Chmod, path.String(), "", err);
  return err;
}

Result<std::unique_ptr<interceptor::File>> FaultyLocalFs::Create(const structs::Path& path) {
  return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

Result<bool> FaultyLocalFs::FileExist(const structs::Path& path) {
  if (orvane::Error err = enter(LocalOp::FileExist, path.String(), "")) return Fail(err);
  return real_->FileExist(path);
}

Result<structs::LocalFileInfo> FaultyLocalFs::GetFileInfo(const structs::Path& path) {
  if (orvane::Error err = enter(LocalOp::GetFileInfo, path.String(), "")) return Fail(err);
  auto info = real_->GetFileInfo(path);
  if (info && inodeZero_) info->Inode = 0;
  return info;
}

bool FaultyLocalFs::IsNoSuchFileError(const orvane::Error& err) { return real_->IsNoSuchFileError(err); }

bool FaultyLocalFs::IsOpenInExclusiveMode(const structs::Path& path) {
  if (held(path.String())) {
    // Asks the real file system directly, so no rule sees or counts this lookup. A held path that
    // is missing or is a folder answers false.
    auto info = real_->GetFileInfo(path);
    return info && info->FileType == structs::FileTypeFile;
  }
  return real_->IsOpenInExclusiveMode(path);
}

Result<std::vector<structs::LocalFileInfo>> FaultyLocalFs::List(const structs::Path& folder,
                                                                sync::ListProgress progress,
                                                                sync::CancelCheck cancel) {
  if (orvane::Error err = enter(LocalOp::List, folder.String(), "")) return Fail(err);
  auto list = real_->List(folder, std::move(progress), std::move(cancel));
  if (list && inodeZero_) {
    for (auto& e : *list) e.Inode = 0;
  }
  return list;
}

orvane::Error FaultyLocalFs::Mkdir(const structs::Path& path) {
  orvane::Error err = enter(LocalOp::Mkdir, path.String(), "");
  if (!err) err = real_->Mkdir(path);
  log(LocalOp::Mkdir, path.String(), "", err);
  return err;
}

orvane::Error FaultyLocalFs::Move(const structs::Path& from, const structs::Path& to) {
  orvane::Error err = enter(LocalOp::Move, from.String(), to.String());
  // Either end being held blocks the move. An injected error comes first and is kept.
  if (!err && (held(from.String()) || held(to.String()))) err = win::ErrnoError("rename", from.String(), EBUSY);
  if (!err) err = real_->Move(from, to);
  log(LocalOp::Move, from.String(), "-> " + rel(to.String()), err);
  return err;
}

Result<std::unique_ptr<interceptor::File>> FaultyLocalFs::Open(const structs::Path& path) {
  return OpenFile(path, O_RDONLY, 0);
}

Result<std::unique_ptr<interceptor::File>> FaultyLocalFs::OpenFile(const structs::Path& path, int flags,
                                                                   uint32_t mode) {
  LocalOp op = openKind(flags);
  orvane::Error err = enter(op, path.String(), "");
  if (!err && held(path.String())) err = win::ErrnoError("open", path.String(), EBUSY);
  Result<std::unique_ptr<interceptor::File>> out = Fail(err);
  if (!err) out = real_->OpenFile(path, flags, mode);
  // Opens that only read leave no entry in the call log, whether they succeed or fail.
  if (op == LocalOp::Create) log(op, path.String(), "", out ? orvane::Error() : out.error());
  return out;
}

orvane::Error FaultyLocalFs::Remove(const structs::Path& path) {
  const std::string& abs = path.String();
  orvane::Error err = enter(LocalOp::Remove, abs, "");
  if (!err && held(abs)) err = win::ErrnoError("remove", abs, EBUSY);
  struct stat st;
  bool exists = !err && lstat(abs.c_str(), &st) == 0;
  // A missing entry, or a parent that is not a folder, is no error: the call then succeeds without
  // doing anything.
  if (!err && !exists && errno != ENOENT && errno != ENOTDIR) err = win::ErrnoError("stat", abs, errno);
  if (!err && exists) {
    // Into a slot of its own in the trash, keeping its name.
    std::string slot;
    {
      std::lock_guard lk(mu_);
      // A fresh slot for each removal keeps entries of the same name from colliding in the trash.
      slot = trashDir_ + "/" + std::to_string(++trashSlots_);
    }
    std::error_code ec;
    std::filesystem::create_directories(slot, ec);
    std::string where = slot + "/" + path.GetFileName();
    if (ec) {
      err = orvane::Error("trash " + slot + ": " + ec.message());
    } else if (std::rename(abs.c_str(), where.c_str()) != 0) {
      // rename does not work across file systems, so the trash folder has to be on the same one as
      // the root.
      err = win::ErrnoError("trash", abs, errno);
    } else {
      std::lock_guard lk(mu_);
      trash_.push_back(trashed{rel(abs), where});
    }
  }
  // Removing something that was not there is left out of the log; a failure is logged even when
  // the entry was never looked up.
  if (exists || err) log(LocalOp::Remove, abs, "", err);
  return err;
}

}  // namespace orvane::fakeremote
