// The bytes the transfer manager writes to its store while it scans one
// upload request of N sources (one small file each): every write of the
// store's engine (its log and tables) is counted at the file level, from
// the request to the end of its scan. Reported per source; a figure that
// stays flat as N grows means writing grows with the sources, one that
// grows with N means it grows with their square.
//
// The dispatchers run on a clock that never moves, so no task is started:
// only the scan writes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <leveldb/env.h>

#include "internal/pkg/sync/transfer/transfer_test_env.h"

namespace orvane::sync::transfertest {
namespace {

// Counts what is appended to every file the engine writes.
class countingEnv final : public leveldb::EnvWrapper {
 public:
  countingEnv() : EnvWrapper(leveldb::Env::Default()) {}
  std::atomic<int64_t> written{0};

  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    return wrap(target()->NewWritableFile(f, r), r);
  }
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    return wrap(target()->NewAppendableFile(f, r), r);
  }

 private:
  class file final : public leveldb::WritableFile {
   public:
    file(leveldb::WritableFile* inner, std::atomic<int64_t>& n) : inner_(inner), n_(n) {}
    ~file() override { delete inner_; }
    leveldb::Status Append(const leveldb::Slice& data) override {
      n_ += static_cast<int64_t>(data.size());
      return inner_->Append(data);
    }
    leveldb::Status Close() override { return inner_->Close(); }
    leveldb::Status Flush() override { return inner_->Flush(); }
    leveldb::Status Sync() override { return inner_->Sync(); }

   private:
    leveldb::WritableFile* inner_;
    std::atomic<int64_t>& n_;
  };
  leveldb::Status wrap(leveldb::Status s, leveldb::WritableFile** r) {
    if (s.ok()) *r = new file(*r, written);
    return s;
  }
};

void BM_ScanOfManySources(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    win::testsupport::TempDir dir;
    win::testsupport::ScopedEnv dataHome{"XDG_DATA_HOME", dir / "data"};
    FileTransferRequest req;
    std::filesystem::create_directories(dir / "src");
    for (int i = 0; i < sources; ++i) {
      const std::string p = dir / ("src/s" + std::to_string(i) + ".txt");
      win::testsupport::WriteFile(p, "source " + std::to_string(i));
      req.Src.push_back(TransferFileSource{p, 0, 0, false});
    }
    countingEnv env;
    RecordingEvents events;
    auto holder = std::make_shared<TestHolder>();
    holder->account = std::make_shared<TestAccount>(dir / "db/file_updown_1.db");
    holder->remote = std::make_shared<StubRemoteFs>();
    holder->local = newLocalFs();
    holder->checker = std::make_shared<FakeNetworkChecker>(Error("net"));
    holder->events = &events;
    FileTransferManagerOptions opt;
    auto clock = std::make_shared<libs::FakeClock>();
    opt.clock = clock;
    opt.nudgeDispatchers = false;
    opt.openDb = [&env](const std::string& path) -> Result<std::shared_ptr<FileTransferDB>> {
      auto db = db::newFileTransferDb(path, db::OpenOptions{&env});
      if (!db) return Fail(db.error());
      return std::shared_ptr<FileTransferDB>(*db);
    };
    auto [m, err] = newFileTransferManager(holder, nullptr, TransferTaskLimit{1, 1}, opt);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    // Both dispatchers and the keep-alive sender wait on the clock.
    clock->BlockUntilSleepers(3);
    state.ResumeTiming();
    const int64_t before = env.written.load();
    if (Error e = m->UploadFiles(req)) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    for (;;) {
      auto st = m->db()->GetUnfinishedStatistic(structs::DirectionUp);
      if (st && st->RemainFiles >= sources) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The stop waits for the scan's last step.
    auto q = libs::NewQueue<std::string>();
    m->Stop(q);
    q->Read();
    bytes = env.written.load() - before;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["bytes_per_source"] = static_cast<double>(bytes) / sources;
}
BENCHMARK(BM_ScanOfManySources)->Arg(100)->Arg(1000)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane::sync::transfertest
