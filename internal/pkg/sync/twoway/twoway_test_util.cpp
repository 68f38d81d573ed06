/*
 * Keeps the doubles' state in memory, so a test can look at it while other threads write. The
 * store and recorder methods here lock their object's mutex, and the getters hand out copies. An
 * error set through failWrites makes the three configuration writes return before they change
 * anything. Send wakes the threads blocked in waitUntil.
 */
#include "internal/pkg/sync/twoway/twoway_test_util.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace orvane::sync::testutil {

Result<std::string> memCommonDb::GetClientSpecialFolderConfig(uint64_t folderId) {
  std::lock_guard lk(mu_);
  auto it = special_.find(folderId);
  return it == special_.end() ? std::string() : it->second;
}

Error memCommonDb::ClearFolderFailLog(uint64_t) {
  std::lock_guard lk(mu_);
  ++failLogClears_;
  return {};
}

void memCommonDb::SetSyncLog(structs::AutoBackupLog& entry) {
  std::lock_guard lk(mu_);
  // The number goes into the caller's entry before the copy is stored, so both carry it: with two
  // entries kept, the next gets 3.
  entry.ID = static_cast<int64_t>(syncLogs_.size()) + 1;
  syncLogs_.push_back(entry);
}

std::vector<structs::AutoBackupLog> memCommonDb::syncLogs() const {
  std::lock_guard lk(mu_);
  return syncLogs_;
}

int memCommonDb::failLogClears() const {
  std::lock_guard lk(mu_);
  return failLogClears_;
}

Result<structs::SyncConfig> memCommonDb::GetSyncConfig(const Path& localRoot) {
  std::lock_guard lk(mu_);
  auto it = configs_.find(localRoot.String());
  // An unknown root gives a default config as a success, not an error.
  return it == configs_.end() ? structs::SyncConfig{} : it->second;
}

Error memCommonDb::ResetExcludePath(const Path& localRoot, const Path&, const std::vector<Path>& paths) {
  std::lock_guard lk(mu_);
  if (writeError_) return writeError_;
  auto& stored = excludes_[localRoot.String()];
  // The new list replaces the old one; empty `paths` leaves an empty list.
  stored.clear();
  for (const auto& p : paths) stored.push_back(p.String());
  return {};
}

Error memCommonDb::SetClientSpecialFolderConfig(uint64_t folderId, const std::string& text) {
  std::lock_guard lk(mu_);
  if (writeError_) return writeError_;
  special_[folderId] = text;
  return {};
}

Result<uint64_t> memCommonDb::SetSyncConfig(const structs::SyncConfig& config) {
  std::lock_guard lk(mu_);
  if (writeError_) return Fail(writeError_);
  // Counted after the error check, so refused writes don't show.
  ++syncConfigWrites_;
  configs_[config.LocalPath.String()] = config;
  return config.FolderId;
}

// Stays in force until the next call; an empty Error lets writes through again.
void memCommonDb::failWrites(Error err) {
  std::lock_guard lk(mu_);
  writeError_ = std::move(err);
}

int memCommonDb::syncConfigWrites() const {
  std::lock_guard lk(mu_);
  return syncConfigWrites_;
}

std::vector<std::string> memCommonDb::storedExcludes(const std::string& localRoot) const {
  std::lock_guard lk(mu_);
  auto it = excludes_.find(localRoot);
  return it == excludes_.end() ? std::vector<std::string>{} : it->second;
}

std::string memCommonDb::specialText(uint64_t folderId) const {
  std::lock_guard lk(mu_);
  auto it = special_.find(folderId);
  return it == special_.end() ? std::string() : it->second;
}

void eventRecorder::Send(Event event) {
  {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(event));
  }
  sent_.notify_all();
}

void eventRecorder::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

void eventRecorder::waitUntil(const std::function<bool(const std::vector<Event>&)>& done) const {
  std::unique_lock lk(mu_);
  // `done` runs with mu_ held, so it must not call this recorder's methods: the mutex is not
  // recursive. There is no timeout.
  sent_.wait(lk, [&] { return done(events_); });
}

std::vector<Event> eventRecorder::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<Event> eventRecorder::ofType(const std::string& type) const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.EventType == type) out.push_back(e);
  }
  return out;
}

tempDir::tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-twoway-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so tmpl then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

tempDir::~tempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orvane::sync::testutil
