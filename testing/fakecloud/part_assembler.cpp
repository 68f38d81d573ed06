#include "testing/fakecloud/part_assembler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "testing/fakecloud/util.h"

namespace orvane::fakecloud {

// How far the file of one body has grown, told by the connection's thread
// to the worker that follows it. The sender only counts; it never waits.
class PartAssembler::liveTap : public BodyTap {
 public:
  liveTap(int64_t part, int fd) : part_(part), fd_(fd) {}
  ~liveTap() override { ::close(fd_); }
  int64_t part() const { return part_; }
  int fd() const { return fd_; }

  void Bytes(const char*, size_t n) override {
    std::lock_guard lk(mu_);
    written_ += static_cast<int64_t>(n);
    // Waking the follower for every few kilobytes would cost more than the
    // bytes; it is woken per mebibyte and at the end.
    if (written_ - told_ >= kWake) {
      told_ = written_;
      cv_.notify_all();
    }
  }
  void End(bool complete) override {
    std::lock_guard lk(mu_);
    ended_ = true;
    complete_ = complete;
    cv_.notify_all();
  }
  // Waits until the file holds more than `done` bytes of the body; how many
  // it holds, or `done` once the body has ended (or the tap was dropped).
  int64_t Grown(int64_t done) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return dropped_ || ended_ || written_ > done; });
    return dropped_ ? done : written_;
  }
  void Drop() {
    std::lock_guard lk(mu_);
    dropped_ = true;
    cv_.notify_all();
  }
  // Whether the whole body came, `done` bytes of it, and was followed.
  bool Complete(int64_t done) {
    std::lock_guard lk(mu_);
    return ended_ && complete_ && !dropped_ && done == written_;
  }

 private:
  static constexpr int64_t kWake = 1 << 20;
  const int64_t part_;
  const int fd_;  // the body's file, open for reading
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t written_ = 0, told_ = 0;
  bool ended_ = false, complete_ = false, dropped_ = false;
};

PartAssembler::upload_::~upload_() {
  if (fd >= 0) ::close(fd);
  if (!path.empty()) ::unlink(path.c_str());
}

PartAssembler::PartAssembler(std::string dir) : dir_(std::move(dir)) {
  for (worker_& w : workers_) w.thread = std::jthread([this, &w](std::stop_token stop) { run(stop, w); });
}

PartAssembler::~PartAssembler() {
  {
    // A follower must not wait for bytes of a body nobody will finish.
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (worker_& w : workers_) {
      if (w.following) w.following->Drop();
      w.thread.request_stop();
    }
  }
  for (worker_& w : workers_) w.thread.join();
}

PartAssembler::worker_& PartAssembler::workerOf(const std::string& uploadId) {
  return workers_[std::hash<std::string>{}(uploadId) % kWorkers];
}

void PartAssembler::push(job_ j) {
  if (!j.uploadId.empty()) ++uploads_[j.uploadId].queued;
  workerOf(j.uploadId).jobs.push_back(std::move(j));
  cv_.notify_all();
}

std::shared_ptr<BodyTap> PartAssembler::Tap(const std::string& uploadId, int64_t part, const std::string& method,
                                            const std::string& bodyPath) {
  int fd = ::open(bodyPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto t = std::make_shared<liveTap>(part, fd);
  std::lock_guard lk(mu_);
  if (stopping_) return nullptr;
  push(job_{uploadId, part, "", method, {}, nullptr, t});
  return t;
}

void PartAssembler::Add(const std::string& uploadId, int64_t part, const std::string& path,
                        const std::string& method, const std::shared_ptr<BodyTap>& tap) {
  std::lock_guard lk(mu_);
  job_ j{uploadId, part, path, method, {}, tap, nullptr};
  // The first part of an upload nothing else is under way for is only noted
  // (an object of one part is that part's file): noted here, at once, rather
  // than by a worker woken for it. Most uploads of small files are that one
  // part.
  if (auto it = uploads_.find(uploadId); it == uploads_.end() || it->second.queued == 0) {
    upload_& u = uploads_[uploadId];
    if (!tap && !u.pending && u.joined.empty() && u.waiting.empty()) return place(u, j);
  }
  push(std::move(j));
}

std::optional<PartAssembler::Joined> PartAssembler::Take(const std::string& uploadId,
                                                         const std::vector<std::pair<int64_t, std::string>>& parts,
                                                         const std::string& method) {
  std::unique_lock lk(mu_);
  auto it = uploads_.find(uploadId);
  if (it == uploads_.end()) return std::nullopt;
  cv_.wait(lk, [&] { return it->second.queued == 0; });
  auto node = uploads_.extract(it);
  lk.unlock();
  upload_& u = node.mapped();
  if (u.pending) undoPending(u);
  if (u.spoiled || u.fd < 0 || u.method != method || u.joined != parts) return std::nullopt;
  ::close(u.fd);
  u.fd = -1;
  Joined out{u.path, u.digest->Hex()};
  u.path.clear();
  return out;
}

void PartAssembler::Forget(const std::string& uploadId) {
  std::unique_lock lk(mu_);
  auto it = uploads_.find(uploadId);
  if (it == uploads_.end()) return;
  cv_.wait(lk, [&] { return it->second.queued == 0; });
  auto node = uploads_.extract(it);
  lk.unlock();
}

void PartAssembler::Remove(std::vector<std::string> paths) {
  std::lock_guard lk(mu_);
  push(job_{"", 0, "", "", std::move(paths), nullptr, nullptr});
}

void PartAssembler::run(std::stop_token stop, worker_& w) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!cv_.wait(lk, stop, [&] { return !w.jobs.empty(); }) || stopping_) return;
    job_ j = std::move(w.jobs.front());
    w.jobs.pop_front();
    if (j.uploadId.empty()) {
      lk.unlock();
      for (const std::string& p : j.paths) ::unlink(p.c_str());
      lk.lock();
      continue;
    }
    // The upload stays in the map while it has a job queued.
    upload_& u = uploads_.at(j.uploadId);
    w.following = j.live;
    lk.unlock();
    if (j.live) {
      follow(u, j.live, j.method);
    } else {
      place(u, j);
    }
    lk.lock();
    w.following.reset();
    --u.queued;
    cv_.notify_all();
  }
}

bool PartAssembler::open(upload_& u, const std::string& dir) {
  if (u.fd >= 0) return true;
  u.fd = newTempFd(dir, u.path);
  if (u.fd < 0) return false;
  u.digest = std::make_unique<StreamDigest>(u.method);
  u.size = 0;
  return true;
}

void PartAssembler::spoil(upload_& u) {
  u.spoiled = true;
  if (u.fd >= 0) ::close(u.fd);
  u.fd = -1;
  if (!u.path.empty()) ::unlink(u.path.c_str());
  u.path.clear();
  u.digest.reset();
  u.pending.reset();
  u.before.reset();
}

void PartAssembler::undoPending(upload_& u) {
  if (::ftruncate(u.fd, u.pendingFrom) != 0) return spoil(u);
  u.size = u.pendingFrom;
  u.digest->Assign(*u.before);
  u.pending.reset();
  u.before.reset();
}

void PartAssembler::follow(upload_& u, const std::shared_ptr<liveTap>& tap, const std::string& method) {
  liveTap& t = *tap;
  if (u.pending) undoPending(u);
  if (u.method.empty()) u.method = method;
  // Taken only for the part next in line, with no part waiting for an
  // earlier one; otherwise the part is joined from its file when handed in.
  if (u.spoiled || u.next != t.part() || !u.waiting.empty() || u.method != method || !open(u, dir_)) return;
  auto before = std::make_unique<StreamDigest>(u.method);
  before->Assign(*u.digest);
  const int64_t from = u.size;
  std::vector<char> buf(1 << 20);
  int64_t done = 0;
  for (int64_t grown; (grown = t.Grown(done)) > done;) {
    while (done < grown) {
      size_t want = static_cast<size_t>(std::min<int64_t>(grown - done, static_cast<int64_t>(buf.size())));
      ssize_t n = ::pread(t.fd(), buf.data(), want, done);
      if (n <= 0 || !writeAll(u.fd, buf.data(), static_cast<size_t>(n))) return spoil(u);
      u.digest->Update(buf.data(), static_cast<size_t>(n));
      u.size += n;
      done += n;
    }
  }
  u.pending = tap;
  u.pendingFrom = from;
  u.before = std::move(before);
  if (!t.Complete(done)) undoPending(u);
}

void PartAssembler::place(upload_& u, const job_& j) {
  if (u.pending) {
    // The part whose bytes the tap joined is handed in: they stay.
    if (j.tap.get() == u.pending.get() && j.part == u.pending->part()) {
      u.joined.emplace_back(j.part, j.path);
      ++u.next;
      u.pending.reset();
      u.before.reset();
      return;
    }
    undoPending(u);
  }
  if (u.spoiled) return;
  if (u.method.empty()) u.method = j.method;
  // A part joined already and sent again, or another hash method.
  if (j.part < u.next || u.method != j.method) return spoil(u);
  u.waiting[j.part] = j.path;
  // An object of one part is that part's file; nothing to join for it.
  if (u.joined.size() + u.waiting.size() < 2) return;
  while (!u.waiting.empty() && u.waiting.begin()->first == u.next) {
    auto part = u.waiting.extract(u.waiting.begin());
    if (!open(u, dir_) || !appendRange(u.fd, part.mapped(), 0, -1, u.digest.get())) return spoil(u);
    struct stat st {};
    if (::fstat(u.fd, &st) != 0) return spoil(u);
    u.size = static_cast<int64_t>(st.st_size);
    u.joined.emplace_back(part.key(), part.mapped());
    ++u.next;
  }
}

}  // namespace orvane::fakecloud
