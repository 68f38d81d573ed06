// The cost of a two-way pass over a large folder, against the bare cost of
// looking at its files.
//
// A tree of N files (100 per folder, folders nested ten wide) is written to
// a temporary directory and synced once against the in-memory remote. Then,
// in one run:
//   - a bare walk that reads every folder and stats every entry: the floor
//     no pass can beat;
//   - a pass over the unchanged folder;
//   - a pass after 1 % of the files were rewritten (they are uploaded);
// and, in a pass of its own that is not timed, the heap the pass needs on
// top of what was in use before it, per tracked file. The summary at the
// end prints the times, the ratio of the unchanged pass to the walk and the
// bytes per file, the processor time of the walk and of the unchanged pass
// (less swayed than wall time when the machine is busy), the first sync
// that made the baseline (files per second, processor time per file), and
// how many folders an unchanged pass left unread as settled, with the
// memory kept to remember them.
//
//   bench_sync_pass [--files=N] [--baseline=sync|seed] [--no_list_batch] [--dir=PATH] [--profile=FILE]
//                   [benchmark flags]
//
// --baseline=sync (the default) makes the baseline with a real first sync
// into an empty remote; --baseline=seed fills the remote and writes the
// records directly, as a first sync would leave them. --no_list_batch
// makes the remote list folder by folder instead of handing out the whole
// tree at once. --profile writes a CPU profile of the timed unchanged passes
// (gperftools; read it with pprof).
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gperftools/profiler.h>

#include "internal/pkg/sync/backend/local_fs.h"
#include "internal/pkg/sync/db/common_db_leveldb.h"
#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/twoway/local_root_guard.h"
#include "internal/pkg/sync/twoway/merge_engine.h"
#include "libs/flags/flags.h"
#include "libs/log/log.h"
#include "testing/fakeremote/baseline.h"
#include "testing/fakeremote/fake_remote_fs.h"

// ---- heap accounting ----
//
// Every allocation of the process goes through these and carries a small
// header with its size and whether it was made while `tracking` was set.
// Only those count: `live` is what the tracked window allocated and still
// holds, `peak` its highest value. Memory freed in the window that was
// allocated before it does not lower the count, so the peak is what the
// window needed on top of what was already there.

namespace heap {
// Under AddressSanitizer the allocator is the sanitizer's: no heap figures.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAvailable = false;
#else
constexpr bool kAvailable = true;
#endif
std::atomic<bool> tracking{false};
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

constexpr size_t kHeader = 16;
struct header {
  size_t size;
  size_t counted;
};

inline void* finish(void* base, size_t offset, size_t n) {
  auto* h = reinterpret_cast<header*>(static_cast<char*>(base) + offset - kHeader);
  h->size = n;
  h->counted = tracking.load(std::memory_order_relaxed) ? 1 : 0;
  if (h->counted) {
    const int64_t now = live.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
    int64_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  return static_cast<char*>(base) + offset;
}
void* allocate(size_t n) {
  void* base = std::malloc(n + kHeader);
  if (base == nullptr) throw std::bad_alloc();
  return finish(base, kHeader, n);
}
// The header sits right before the aligned block; `align` is at least 16
// for these calls.
void* allocateAligned(size_t n, std::align_val_t a) {
  const size_t align = std::max(kHeader, static_cast<size_t>(a));
  void* base = nullptr;
  if (posix_memalign(&base, align, n + align) != 0) throw std::bad_alloc();
  return finish(base, align, n);
}
inline header* headerOf(void* p) { return reinterpret_cast<header*>(static_cast<char*>(p) - kHeader); }
void release(void* p) {
  if (p == nullptr) return;
  header* h = headerOf(p);
  if (h->counted) live.fetch_sub(static_cast<int64_t>(h->size));
  std::free(h);
}
void releaseAligned(void* p, std::align_val_t a) {
  if (p == nullptr) return;
  header* h = headerOf(p);
  if (h->counted) live.fetch_sub(static_cast<int64_t>(h->size));
  std::free(static_cast<char*>(p) - std::max(kHeader, static_cast<size_t>(a)));
}
}  // namespace heap

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(size_t n) { return heap::allocate(n); }
void* operator new[](size_t n) { return heap::allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return heap::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return heap::allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t n, std::align_val_t a) { return heap::allocateAligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return heap::allocateAligned(n, a); }
void operator delete(void* p) noexcept { heap::release(p); }
void operator delete[](void* p) noexcept { heap::release(p); }
void operator delete(void* p, size_t) noexcept { heap::release(p); }
void operator delete[](void* p, size_t) noexcept { heap::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap::release(p); }
void operator delete(void* p, std::align_val_t a) noexcept { heap::releaseAligned(p, a); }
void operator delete[](void* p, std::align_val_t a) noexcept { heap::releaseAligned(p, a); }
void operator delete(void* p, size_t, std::align_val_t a) noexcept { heap::releaseAligned(p, a); }
void operator delete[](void* p, size_t, std::align_val_t a) noexcept { heap::releaseAligned(p, a); }
#endif

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The processor time the whole process has used (every thread, user and
// system). On a busy machine the wall time of a step grows with the load;
// its processor time much less, so both are reported.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The resident set of the process, and its high-water mark, in bytes.
int64_t statusField(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t len = std::strlen(name);
  while (std::getline(in, line)) {
    if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':') {
      return std::atoll(line.c_str() + len + 1) * 1024;
    }
  }
  return -1;
}
// Starts a new high-water mark of the resident set.
void resetRssPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct options {
  int64_t files = 100000;
  bool seed = false;
  bool listBatch = true;
  std::string dir;
  std::string profile;
};

// The folder of file i: 100 files per folder, folders ten wide and as deep
// as the count needs ("d3/d7/d1").
std::string folderOf(int64_t i, int depth) {
  int64_t leaf = i / 100;
  std::string out(static_cast<size_t>(depth) * 3 - 1, '/');
  for (int level = depth - 1; level >= 0; --level, leaf /= 10) {
    out[static_cast<size_t>(level) * 3] = 'd';
    out[static_cast<size_t>(level) * 3 + 1] = static_cast<char>('0' + leaf % 10);
  }
  return out;
}

std::string contentOf(int64_t i, int generation) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "file %09lld generation %04d ", static_cast<long long>(i), generation);
  std::string s(buf);
  s.resize(128, '.');
  return s;
}

// The floor: every folder read and every entry stat-ed, nothing else.
int64_t bareWalk(int dirFd) {
  int64_t n = 0;
  DIR* d = fdopendir(dirFd);
  if (d == nullptr) {
    close(dirFd);
    return 0;
  }
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) n += bareWalk(sub);
    }
  }
  closedir(d);
  return n;
}

class droppingSender final : public sync::EventSender {
 public:
  void Send(sync::Event) override { sent.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int64_t> sent{0};
};

struct passResult {
  double seconds = 0;
  double cpu = 0;  // processor seconds
  int64_t failed = 0;
  int64_t errors = 0;
  int64_t decided = 0;  // items planned with something to do
};

class world {
 public:
  explicit world(options opt) : opt_(std::move(opt)) {}
  ~world() {
    if (store_) store_->Close();
    if (common_) common_->Close();
    std::error_code ec;
    if (!base_.empty()) std::filesystem::remove_all(base_, ec);
  }

  bool setUp() {
    std::string parent = opt_.dir.empty() ? std::filesystem::temp_directory_path().string() : opt_.dir;
    std::string tmpl = parent + "/orvane-sync-pass-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return fail("mkdtemp in " + parent);
    base_ = tmpl;
    // The log goes to a file, as the program's does.
    std::filesystem::create_directories(base_ + "/log");
    libs::Logging();
    if (Error e = libs::flags::CommandLine().Parse(std::vector<std::string>{"-log_dir=" + base_ + "/log"})) {
      return fail("log: " + e.Message());
    }
    root_ = base_ + "/local";
    std::filesystem::create_directories(root_);

    depth_ = 1;
    for (int64_t leaves = (opt_.files + 99) / 100; leaves > 10; leaves = (leaves + 9) / 10) ++depth_;
    auto started = Clock::now();
    fakeremote::Tree remoteTree;
    for (int64_t i = 0; i < opt_.files; ++i) {
      const std::string rel = folderOf(i, depth_) + "/f" + std::to_string(i % 100);
      paths_.push_back(rel);
      std::filesystem::create_directories(root_ + "/" + folderOf(i, depth_));
      if (!write(rel, contentOf(i, 0))) return fail("write " + rel);
      if (opt_.seed) remoteTree.PutFile(rel, contentOf(i, 0));
    }
    std::printf("tree: %lld files in %d levels of folders, written in %.1f s (%s)\n",
                static_cast<long long>(opt_.files), depth_, seconds(Clock::now() - started), root_.c_str());

    fakeremote::FakeRemoteOptions ro;
    ro.multipartSize = 8 << 20;
    ro.hasListBatch = opt_.listBatch;
    remote_ = std::make_shared<fakeremote::FakeRemoteFs>(remoteTree, ro);
    remoteTree.entries.clear();
    localFs_ = sync::newLocalFs();
    auto opened = sync::db::newMetadataDbUsingLevelDb(base_ + "/meta");
    if (!opened) return fail("metadata store: " + opened.error().Message());
    store_ = *opened;
    auto common = sync::db::NewCommonDbLevelDb(base_ + "/common");
    if (!common) return fail("common store: " + common.error().Message());
    common_ = *common;

    structs::SyncConfig cfg;
    cfg.FolderId = 1;
    cfg.LocalPath = structs::NewPath(root_);
    cfg.RemotePath = remote_->RootPath();
    cfg.RemotePermission = structs::RemotePermissionReadWriteDelete;
    if (auto stored = common_->SetSyncConfig(cfg); !stored) return fail("config: " + stored.error().Message());
    sync::folderHelperInput in;
    in.config = cfg;
    in.db = store_;
    in.commonDb = common_;
    in.remoteFs = remote_;
    view_ = sync::newFolderHelper(std::move(in));
    engine_ = sync::newMergeEngine(view_, localFs_, remote_, nullptr, &events_, nullptr, nullptr, nullptr,
                                   [this](const Error& e) {
                                     if (e) errors_.fetch_add(1);
                                   });

    started = Clock::now();
    if (opt_.seed) {
      if (Error e = fakeremote::SeedSyncedRecords(*remote_, *localFs_, root_, *store_)) return fail(e.Message());
      auto rootList = localFs_->List(structs::NewPath(root_), nullptr);
      if (!rootList) return fail("list root: " + rootList.error().Message());
      if (Error e = sync::checkLocalRootMarker(*view_, *localFs_, *rootList, false, libs::NewLogger("bench"))) {
        return fail("root marker: " + e.Message());
      }
      std::printf("baseline: records written directly in %.1f s\n", seconds(Clock::now() - started));
    } else {
      passResult first = pass();
      firstSync_ = first;
      std::printf("baseline: first sync in %.1f s (processor %.1f s), %lld failed jobs, %lld errors\n", first.seconds,
                  first.cpu, static_cast<long long>(first.failed), static_cast<long long>(first.errors));
      int64_t onRemote = 0;
      for (const auto& [path, e] : remote_->Snapshot().entries) onRemote += e.dir ? 0 : 1;
      if (first.failed > 0 || onRemote < opt_.files) {
        return fail("the first sync did not bring the folder in step (" + std::to_string(onRemote) +
                    " files on the remote); --baseline=seed builds it without transfers");
      }
    }
    // One pass to settle what a first pass leaves (folder times, markers).
    passResult settle = pass();
    std::printf("settling pass: %.1f s, %lld items planned, %lld failed jobs\n", settle.seconds,
                static_cast<long long>(settle.decided), static_cast<long long>(settle.failed));
    return true;
  }

  passResult pass() {
    errors_.store(0);
    remote_->ClearCalls();
    const auto started = Clock::now();
    const double cpuStarted = cpuSeconds();
    engine_->StartMerge({}, true);
    engine_->WaitPass();
    passResult r;
    r.seconds = seconds(Clock::now() - started);
    r.cpu = cpuSeconds() - cpuStarted;
    r.failed = view_->GetStatistic().FailTaskCount;
    r.errors = errors_.load();
    if (auto phrase = engine_->LastDiscoveryPhrase()) {
      for (const auto& item : phrase->GetSyncItems()) {
        if (item.Instruction != structs::InstructionNone) ++r.decided;
      }
    }
    return r;
  }

  // Rewrites one file in a hundred (a different hundredth each round).
  void changeOnePercent() {
    ++generation_;
    const int64_t offset = generation_ % 100;
    for (int64_t i = offset; i < opt_.files; i += 100) (void)write(paths_[i], contentOf(i, generation_));
  }
  int64_t changedPerRound() const { return (opt_.files + 99) / 100; }

  int64_t walk() const {
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? 0 : bareWalk(fd);
  }

  int64_t files() const { return opt_.files; }
  // Folders taken as settled so far, and (count, bytes) of those remembered.
  uint64_t settledTaken() const { return view_->SettledFolders()->Taken(); }
  std::pair<int64_t, int64_t> settled() const {
    return {static_cast<int64_t>(view_->SettledFolders()->Size()), static_cast<int64_t>(view_->SettledFolders()->Bytes())};
  }
  const std::string& error() const { return error_; }
  // The first sync of the set-up; nullopt with --baseline=seed.
  const std::optional<passResult>& firstSync() const { return firstSync_; }

 private:
  bool fail(std::string what) {
    error_ = std::move(what);
    return false;
  }
  bool write(const std::string& rel, const std::string& content) {
    int fd = open((root_ + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    return close(fd) == 0 && ok;
  }

  options opt_;
  std::string base_, root_, error_;
  int depth_ = 1;
  int generation_ = 0;
  std::vector<std::string> paths_;
  std::shared_ptr<fakeremote::FakeRemoteFs> remote_;
  std::shared_ptr<sync::LocalFs> localFs_;
  std::shared_ptr<sync::MetadataDb> store_;
  std::shared_ptr<sync::db::commonDbLevelDbImpl> common_;
  std::shared_ptr<sync::folderHelperImpl> view_;
  droppingSender events_;
  std::shared_ptr<sync::mergeEngineImpl> engine_;
  std::atomic<int64_t> errors_{0};
  std::optional<passResult> firstSync_;
};

world* theWorld = nullptr;

struct timings {
  std::vector<double> walk, unchanged, changed;
  std::vector<double> walkCpu, unchangedCpu;
  int64_t changedFailed = 0;
  int64_t unchangedFailed = 0;
  int64_t unchangedDecided = 0;
  double settledTaken = 0;
  std::pair<int64_t, int64_t> settledKept;  // after the unchanged passes
} measured;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_BareWalk(benchmark::State& state) {
  int64_t entries = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    const double cpuStarted = cpuSeconds();
    entries = theWorld->walk();
    measured.walkCpu.push_back(cpuSeconds() - cpuStarted);
    const double s = seconds(Clock::now() - started);
    state.SetIterationTime(s);
    measured.walk.push_back(s);
  }
  state.counters["entries"] = static_cast<double>(entries);
}

std::string profileFile;

void BM_UnchangedPass(benchmark::State& state) {
  const uint64_t takenBefore = theWorld->settledTaken();
  if (!profileFile.empty()) ProfilerStart(profileFile.c_str());
  for (auto _ : state) {
    passResult r = theWorld->pass();
    state.SetIterationTime(r.seconds);
    measured.unchanged.push_back(r.seconds);
    measured.unchangedCpu.push_back(r.cpu);
    measured.unchangedFailed += r.failed;
    measured.unchangedDecided = std::max(measured.unchangedDecided, r.decided);
  }
  if (!profileFile.empty()) ProfilerStop();
  measured.settledTaken += static_cast<double>(theWorld->settledTaken() - takenBefore);
  measured.settledKept = theWorld->settled();
  state.counters["files"] = static_cast<double>(theWorld->files());
}

void BM_OnePercentChangedPass(benchmark::State& state) {
  for (auto _ : state) {
    theWorld->changeOnePercent();
    passResult r = theWorld->pass();
    state.SetIterationTime(r.seconds);
    measured.changed.push_back(r.seconds);
    measured.changedFailed += r.failed;
  }
  state.counters["changed"] = static_cast<double>(theWorld->changedPerRound());
}

// The heap an unchanged pass needs above what was in use when it started.
int64_t passHeapPeak() {
  heap::live.store(0);
  heap::peak.store(0);
  heap::tracking.store(true);
  theWorld->pass();
  heap::tracking.store(false);
  return heap::peak.load();
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--files=", 0) == 0) {
      opt.files = std::max<int64_t>(1, std::atoll(a.c_str() + 8));
    } else if (a == "--baseline=seed") {
      opt.seed = true;
    } else if (a == "--baseline=sync") {
      opt.seed = false;
    } else if (a == "--no_list_batch") {
      opt.listBatch = false;
    } else if (a.rfind("--dir=", 0) == 0) {
      opt.dir = a.substr(6);
    } else if (a.rfind("--profile=", 0) == 0) {
      profileFile = a.substr(10);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 2;

  world w(opt);
  theWorld = &w;
  if (!w.setUp()) {
    std::fprintf(stderr, "set-up failed: %s\n", w.error().c_str());
    return 1;
  }

  const int64_t rssBefore = statusField("VmRSS");
  resetRssPeak();
  const int64_t heapPeak = passHeapPeak();
  const int64_t rssPeak = statusField("VmHWM");
  const int64_t rssAfter = statusField("VmRSS");

  benchmark::RegisterBenchmark("BareWalk", BM_BareWalk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("UnchangedPass", BM_UnchangedPass)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5);
  benchmark::RegisterBenchmark("OnePercentChangedPass", BM_OnePercentChangedPass)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double walk = median(measured.walk), unchanged = median(measured.unchanged),
               changed = median(measured.changed);
  std::printf("\nsummary for %lld files (medians):\n", static_cast<long long>(w.files()));
  std::printf("  bare walk (readdir + stat of every entry): %9.1f ms\n", walk * 1e3);
  std::printf("  unchanged pass:                            %9.1f ms\n", unchanged * 1e3);
  std::printf("  pass with 1 %% of files changed:            %9.1f ms%s\n", changed * 1e3,
              measured.changedFailed > 0 ? "  (some jobs failed: see below)" : "");
  if (walk > 0) std::printf("  unchanged pass / bare walk:                %9.2f x   (goal: at most 2)\n", unchanged / walk);
  const double walkCpu = median(measured.walkCpu), unchangedCpu = median(measured.unchangedCpu);
  if (walkCpu > 0) {
    std::printf("  processor time: bare walk %.1f ms, unchanged pass %.1f ms, ratio %.2f x\n", walkCpu * 1e3,
                unchangedCpu * 1e3, unchangedCpu / walkCpu);
  }
  if (const auto& first = w.firstSync(); first && first->seconds > 0) {
    const double n = static_cast<double>(w.files());
    std::printf("  first sync (every file uploaded):         %9.1f ms = %.0f files/s, processor %.3f ms per file\n",
                first->seconds * 1e3, n / first->seconds, first->cpu * 1e3 / n);
  }
  if (heap::kAvailable) {
    std::printf("  heap peak of an unchanged pass:            %9.1f MiB = %.0f bytes per tracked file   (goal: under 500)\n",
                heapPeak / 1048576.0, static_cast<double>(heapPeak) / static_cast<double>(w.files()));
  }
  std::printf("  resident-set growth during that pass:      %9.1f MiB = %.0f bytes per tracked file\n",
              std::max<int64_t>(0, rssPeak - rssBefore) / 1048576.0,
              static_cast<double>(std::max<int64_t>(0, rssPeak - rssBefore)) / static_cast<double>(w.files()));
  std::printf("  resident set before / after that pass:      %9.1f / %.1f MiB\n", rssBefore / 1048576.0,
              rssAfter / 1048576.0);
  const auto settled = measured.settledKept;
  std::printf("  folders left unread as settled:            %9.1f per unchanged pass, of %lld remembered "
              "then (%.0f bytes per tracked file kept for them)\n",
              measured.settledTaken / std::max<double>(1, static_cast<double>(measured.unchanged.size())),
              static_cast<long long>(settled.first),
              static_cast<double>(settled.second) / static_cast<double>(w.files()));
  if (measured.unchangedDecided > 0) {
    std::printf("  an unchanged pass still planned %lld items\n", static_cast<long long>(measured.unchangedDecided));
  }
  if (measured.unchangedFailed > 0 || measured.changedFailed > 0) {
    std::printf("  failed jobs: %lld in unchanged passes, %lld in changed passes\n",
                static_cast<long long>(measured.unchangedFailed), static_cast<long long>(measured.changedFailed));
  }
  return 0;
}
