// Taking the next task from the SQLite task file of a large session: a tree
// of folders with their files, taken and finished one after the other as the
// one-way engine does. The cost of one take should not grow with the number
// of tasks in the file.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/pkg/sync/db/sqlite_task_repo.h"

namespace {

using orvane::sync::TaskMetadata;

TaskMetadata task(const std::string& path, int fileType) {
  TaskMetadata m;
  m.Path = path;
  m.Name = path.substr(path.rfind('/') + 1);
  m.FileType = fileType;
  m.Status = orvane::sync::TaskStatusWait;
  return m;
}

// Folders of 200 files each, every folder's task before its files'.
void fill(orvane::sync::db::taskRepoImpl& repo, int64_t total) {
  for (int64_t n = 0, dir = 0; n < total; ++dir) {
    std::string d = "top/d" + std::to_string(dir);
    (void)repo.CreateTask(task(d, 1));
    ++n;
    for (int f = 0; f < 200 && n < total; ++f, ++n) (void)repo.CreateTask(task(d + "/f" + std::to_string(f), 0));
  }
}

void BM_TakeAndFinish(benchmark::State& state) {
  char dir[] = "/tmp/orvane-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  auto repo = orvane::sync::db::newTaskRepo(std::string(dir) + "/tasks.db");
  if (!repo) {
    state.SkipWithError("open");
    return;
  }
  fill(**repo, state.range(0));
  for (auto _ : state) {
    auto t = (*repo)->GetOneTask(orvane::Background());
    if (!t || !t->IsValid()) {
      state.PauseTiming();
      (void)(*repo)->DeleteAllTask();
      fill(**repo, state.range(0));
      state.ResumeTiming();
      continue;
    }
    (void)(*repo)->TaskSuccess(t->Id, {});
  }
  (*repo)->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TakeAndFinish)->Arg(2000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMicrosecond);

}  // namespace
