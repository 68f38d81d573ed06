// Taking the next task from the SQLite task file of a large session: a tree
// of folders with their files, taken and finished one after the other as the
// one-way engine does. The cost of one take should not grow with the number
// of tasks in the file.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include "internal/pkg/sync/db/sqlite_task_repo.h"

namespace {

// Folders of 200 files each, every folder's task before its files', written
// in one transaction straight into the file.
void fill(const std::string& file, int64_t total) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  SQLite::Transaction tx(db);
  db.exec("DELETE FROM task");
  SQLite::Statement ins(db, "INSERT INTO task (path, name, file_type, status) VALUES (?, ?, ?, 'wait')");
  auto add = [&](const std::string& path, int type) {
    ins.reset();
    ins.bind(1, path);
    ins.bind(2, path.substr(path.rfind('/') + 1));
    ins.bind(3, type);
    ins.exec();
  };
  for (int64_t n = 0, dir = 0; n < total; ++dir) {
    std::string d = "top/d" + std::to_string(dir);
    add(d, 1);
    ++n;
    for (int f = 0; f < 200 && n < total; ++f, ++n) add(d + "/f" + std::to_string(f), 0);
  }
  tx.commit();
}

void BM_TakeAndFinish(benchmark::State& state) {
  // In memory where there is such a folder: the search is measured, not the disk.
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string dirName = base + "/orvane-bench-XXXXXX";
  char* dir = dirName.data();
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string file = std::string(dir) + "/tasks.db";
  auto repo = orvane::sync::db::newTaskRepo(file);
  if (!repo) {
    state.SkipWithError("open");
    return;
  }
  fill(file, state.range(0));
  for (auto _ : state) {
    auto t = (*repo)->GetOneTask(orvane::Background());
    if (!t || !t->IsValid()) {
      state.PauseTiming();
      fill(file, state.range(0));
      state.ResumeTiming();
      continue;
    }
    state.PauseTiming();
    (void)(*repo)->TaskSuccess(t->Id, {});
    state.ResumeTiming();
  }
  (*repo)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TakeAndFinish)->Arg(2000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMicrosecond);

}  // namespace
