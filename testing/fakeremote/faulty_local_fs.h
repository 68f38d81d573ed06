// FaultyLocalFs: the platform's LocalFs with faults on cue, hooks, a call
// log, emulated exclusive opens, an inode-0 switch and a trash of its own
// that tests can inspect.
//
// Paths in the test API are relative to the synced folder's root; calls on
// paths outside it are logged with their absolute path.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/pkg/sync/local_fs.h"
#include "testing/fakeremote/fake_remote_fs.h"
#include "testing/fakeremote/tree.h"

namespace orvane::fakeremote {

enum class LocalOp { GetFileInfo, List, Mkdir, Move, Remove, Open, Create, Chmod, FileExist, AnyMutating, Any };
const char* LocalOpName(LocalOp op);

struct LocalCall {
  uint64_t seq = 0;
  LocalOp op = LocalOp::Any;
  std::string path;  // relative to the root, or absolute when outside it
  std::string args;  // "-> target" for a move
  orvane::Error result;
};

class FaultyLocalFs final : public sync::LocalFs {
 public:
  // `root` is the synced folder; removed entries go below `trashDir`.
  FaultyLocalFs(std::string root, std::string trashDir, std::shared_ptr<sync::LocalFs> real = nullptr);
  ~FaultyLocalFs() override;

  using RuleId = int;
  // Matching calls fail with the system error `err` (ENOSPC, EACCES,
  // EXDEV...), before any effect.
  RuleId Inject(LocalOp op, Where where, int err, Nth nth = Always());
  // Runs `fn` (with the relative path) inside a matching call, before its
  // effect.
  RuleId Before(LocalOp op, Where where, std::function<void(const std::string&)> fn, Nth nth = Always());
  bool Fired(RuleId id) const;
  std::vector<std::string> Unfired() const;
  void ClearFaults();
  void ExpectRulesFire(bool on) { checkUnfired_ = on; }

  // Every entry reports inode 0, as some file systems do.
  void SetInodeZero(bool on);
  // Another program holds the file so that it cannot be opened, moved or
  // removed.
  void HoldExclusive(const std::string& rel, bool on);

  // What went to the trash, by the relative path it had (a second removal
  // of the same path is listed as "path~2").
  Tree TrashTree() const;
  std::vector<LocalCall> Calls() const;
  // The successful changes: "Mkdir A; Move A/x -> B/x; Remove A".
  std::string MutationLog() const;
  std::string Abs(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  // ---- LocalFs ----
  orvane::Error CheckFilenameLength(std::string_view path, bool isFile) override;
  orvane::Error Chmod(const structs::Path& path, uint32_t mode) override;
  Result<std::unique_ptr<interceptor::File>> Create(const structs::Path& path) override;
  Result<bool> FileExist(const structs::Path& path) override;
  Result<structs::LocalFileInfo> GetFileInfo(const structs::Path& path) override;
  bool IsNoSuchFileError(const orvane::Error& err) override;
  bool IsOpenInExclusiveMode(const structs::Path& path) override;
  Result<std::vector<structs::LocalFileInfo>> List(const structs::Path& folder, sync::ListProgress progress,
                                                   sync::CancelCheck cancel = nullptr) override;
  orvane::Error Mkdir(const structs::Path& path) override;
  orvane::Error Move(const structs::Path& from, const structs::Path& to) override;
  Result<std::unique_ptr<interceptor::File>> Open(const structs::Path& path) override;
  Result<std::unique_ptr<interceptor::File>> OpenFile(const structs::Path& path, int flags, uint32_t mode) override;
  orvane::Error Remove(const structs::Path& path) override;

 private:
  struct Rule {
    int id = 0;
    LocalOp op;
    Where where;
    int err = 0;  // 0 for a hook
    std::function<void(const std::string&)> fn;
    Nth nth;
    int seen = 0;
    int fired = 0;
  };
  std::string rel(const std::string& abs) const;
  // Logs the start of a call; runs hooks; the injected error, if any.
  orvane::Error enter(LocalOp op, const std::string& abs, const std::string& abs2);
  void log(LocalOp op, const std::string& abs, std::string args, const orvane::Error& result);
  bool held(const std::string& abs) const;

  std::string root_;
  std::string trashDir_;
  std::shared_ptr<sync::LocalFs> real_;

  mutable std::mutex mu_;  // guards everything below; never held while a hook runs
  std::vector<Rule> rules_;
  int nextRule_ = 1;
  bool checkUnfired_ = true;
  bool inodeZero_ = false;
  std::set<std::string> exclusive_;  // absolute paths
  struct trashed {
    std::string rel;
    std::string where;
  };
  std::vector<trashed> trash_;
  int trashSlots_ = 0;
  std::vector<LocalCall> calls_;
  uint64_t seq_ = 0;
};

}  // namespace orvane::fakeremote
