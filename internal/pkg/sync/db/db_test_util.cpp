/*
 * Gives the store tests their surroundings: a directory that goes away by itself, a LevelDB
 * environment held in memory whose appends fail on demand, and a dump of a store made by another
 * process. All files written through one environment share its countdown, so a fault strikes
 * whichever file appends next.
 */
#include "internal/pkg/sync/db/db_test_util.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <leveldb/helpers/memenv.h>

#include "internal/pkg/win/spawn.h"

namespace orvane::sync::db::testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvane-db-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

class faultFile : public leveldb::WritableFile {
 public:
  faultFile(FaultEnv* env, leveldb::WritableFile* f) : env_(env), f_(f) {}
  leveldb::Status Append(const leveldb::Slice& data) override {
    if (env_->takeAppend()) return leveldb::Status::IOError("injected write fault");
    return f_->Append(data);
  }
  leveldb::Status Close() override { return f_->Close(); }
  leveldb::Status Flush() override { return f_->Flush(); }
  leveldb::Status Sync() override { return f_->Sync(); }

 private:
  // Borrowed: the environment has to outlive its files.
  FaultEnv* env_;
  std::unique_ptr<leveldb::WritableFile> f_;
};

}  // namespace

// Bases are built in the order declared, so mem exists before EnvWrapper takes its pointer; as a
// plain member it would not yet.
FaultEnv::FaultEnv()
    : memEnvHolder{std::unique_ptr<leveldb::Env>(leveldb::NewMemEnv(leveldb::Env::Default()))},
      leveldb::EnvWrapper(mem.get()) {}

FaultEnv::~FaultEnv() = default;

// Armed with 3, two appends pass (3 to 2, 2 to 1) and the third fails. At 0 nothing fails.
bool FaultEnv::takeAppend() {
  int n = countdown_.load();
  while (n > 0) {
    int next = n == 1 ? 1 : n - 1;  // stays at 1: every later append fails too
    // A lost race reloads n, so a Disarm in between is seen and ends the loop.
    if (countdown_.compare_exchange_weak(n, next)) {
      if (n == 1) {
        failures_.fetch_add(1);
        return true;
      }
      return false;
    }
  }
  return false;
}

// Everything goes to the in-memory environment; only the writable files are
// wrapped.
leveldb::Status FaultEnv::NewWritableFile(const std::string& f, leveldb::WritableFile** r) {
  leveldb::WritableFile* inner = nullptr;
  leveldb::Status s = target()->NewWritableFile(f, &inner);
  if (s.ok()) *r = new faultFile(this, inner);
  return s;
}

// Wrapped as well, or appends to a reopened file would bypass the countdown.
leveldb::Status FaultEnv::NewAppendableFile(const std::string& f, leveldb::WritableFile** r) {
  leveldb::WritableFile* inner = nullptr;
  leveldb::Status s = target()->NewAppendableFile(f, &inner);
  if (s.ok()) *r = new faultFile(this, inner);
  return s;
}

namespace {

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DumpWithStockReader(const std::string& dir) {
  std::string out = dir + ".dump";
  auto pid = win::Spawn(ORVANE_LEVELDB_DUMP, {ORVANE_LEVELDB_DUMP, dir, out});
  if (!pid) throw std::runtime_error("spawn: " + pid.error().Message());
  int status = 0;
  waitpid(*pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the stock reader failed");
  std::vector<std::pair<std::string, std::string>> entries;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Keys and values come as hex, as they may hold spaces or line breaks; an empty value leaves
    // nothing after the space.
    size_t sp = line.find(' ');
    entries.emplace_back(unhex(line.substr(0, sp)), unhex(line.substr(sp + 1)));
  }
  std::filesystem::remove(out);
  return entries;
}

}  // namespace orvane::sync::db::testutil
