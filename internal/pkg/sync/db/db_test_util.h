// Helpers of the store tests: temporary directories, a LevelDB environment
// that fails writes on demand, and the outside reader of a store.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <leveldb/env.h>

namespace orvane::sync::db::testutil {

// A fresh directory (0700), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Fails appends to files the engine writes, from the n-th append after
// arming on (1 = the very next one), until disarmed. Files are kept in
// memory, so a "crashed" store can be opened again in the same test.
struct memEnvHolder {
  std::unique_ptr<leveldb::Env> mem;
};
class FaultEnv : private memEnvHolder, public leveldb::EnvWrapper {
 public:
  FaultEnv();
  ~FaultEnv() override;

  void FailAppendsFrom(int n) { countdown_.store(n); }
  void Disarm() { countdown_.store(0); }
  int failures() const { return failures_.load(); }

  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override;
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override;

  // Called by the wrapped files: whether this append must fail.
  bool takeAppend();

 private:
  std::atomic<int> countdown_{0};
  std::atomic<int> failures_{0};
};

// Every entry of the store at `dir`, read by the separate program built on
// the plain LevelDB C interface. The store must not be open.
std::vector<std::pair<std::string, std::string>> DumpWithStockReader(const std::string& dir);

}  // namespace orvane::sync::db::testutil
