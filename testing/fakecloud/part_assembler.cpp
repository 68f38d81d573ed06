#include "testing/fakecloud/part_assembler.h"

#include <sys/stat.h>
#include <unistd.h>

#include "testing/fakecloud/util.h"

namespace orvane::fakecloud {

// The bytes of one body on their way from the connection's thread to the
// assembler's, held in pieces up to a bound: the sender waits while the
// bound is reached.
class PartAssembler::liveTap : public BodyTap {
 public:
  explicit liveTap(int64_t part) : part_(part) {}
  int64_t part() const { return part_; }

  void Bytes(const char* p, size_t n) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return dropped_ || buffered_ < kBound; });
    if (dropped_) return;
    if (pieces_.empty() || pieces_.back().size() >= kPiece) {
      if (!pieces_.empty()) cv_.notify_all();  // a full piece is ready
      pieces_.emplace_back();
      pieces_.back().reserve(kPiece);
    }
    pieces_.back().append(p, n);
    buffered_ += n;
  }
  void End(bool complete) override {
    std::lock_guard lk(mu_);
    ended_ = true;
    complete_ = complete;
    cv_.notify_all();
  }
  // The next piece of bytes; nothing once the body has ended (or the tap was
  // dropped) and every piece was taken.
  std::optional<std::string> Next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return dropped_ || ended_ || pieces_.size() > 1; });
    if (dropped_ || pieces_.empty()) return std::nullopt;
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    buffered_ -= piece.size();
    cv_.notify_all();
    return piece;
  }
  // From now on the bytes are let go; the sender never waits.
  void Drop() {
    std::lock_guard lk(mu_);
    dropped_ = true;
    pieces_.clear();
    buffered_ = 0;
    cv_.notify_all();
  }
  // Whether the whole body came and every byte went through.
  bool Complete() {
    std::lock_guard lk(mu_);
    return ended_ && complete_ && !dropped_;
  }

 private:
  static constexpr size_t kPiece = 256 * 1024;
  static constexpr size_t kBound = 4 * 1024 * 1024;
  const int64_t part_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  size_t buffered_ = 0;
  bool ended_ = false, complete_ = false, dropped_ = false;
};

PartAssembler::upload_::~upload_() {
  if (fd >= 0) ::close(fd);
  if (!path.empty()) ::unlink(path.c_str());
}

PartAssembler::PartAssembler(std::string dir)
    : dir_(std::move(dir)), thread_([this](std::stop_token stop) { run(stop); }) {}

PartAssembler::~PartAssembler() {
  {
    // A sender that still pushes bytes must not wait for a thread that is
    // going away.
    std::lock_guard lk(mu_);
    stopping_ = true;
    if (following_) following_->Drop();
    for (const job_& j : jobs_) {
      if (j.live) j.live->Drop();
    }
  }
  thread_.request_stop();
  thread_.join();
}

std::shared_ptr<BodyTap> PartAssembler::Tap(const std::string& uploadId, int64_t part, const std::string& method) {
  std::lock_guard lk(mu_);
  if (stopping_) return nullptr;
  upload_& u = uploads_[uploadId];
  // Nothing of the upload is on the thread, so its state can be read here.
  if (u.queued > 0 || u.spoiled || u.pending || !u.waiting.empty() || u.next != part ||
      (!u.method.empty() && u.method != method)) {
    return nullptr;
  }
  auto t = std::make_shared<liveTap>(part);
  ++u.queued;
  jobs_.push_back(job_{uploadId, part, "", method, {}, nullptr, t});
  cv_.notify_all();
  return t;
}

void PartAssembler::Add(const std::string& uploadId, int64_t part, const std::string& path,
                        const std::string& method, const std::shared_ptr<BodyTap>& tap) {
  std::lock_guard lk(mu_);
  ++uploads_[uploadId].queued;
  jobs_.push_back(job_{uploadId, part, path, method, {}, tap, nullptr});
  cv_.notify_all();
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
  jobs_.push_back(job_{"", 0, "", "", std::move(paths), nullptr, nullptr});
  cv_.notify_all();
}

void PartAssembler::run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!cv_.wait(lk, stop, [&] { return !jobs_.empty(); }) || stopping_) return;
    job_ j = std::move(jobs_.front());
    jobs_.pop_front();
    if (j.uploadId.empty()) {
      lk.unlock();
      for (const std::string& p : j.paths) ::unlink(p.c_str());
      lk.lock();
      continue;
    }
    // The upload stays in the map while it has a job queued.
    upload_& u = uploads_.at(j.uploadId);
    following_ = j.live;
    lk.unlock();
    if (j.live) {
      follow(u, j.live, j.method);
    } else {
      place(u, j);
    }
    lk.lock();
    following_.reset();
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
  if (u.method.empty()) u.method = method;
  // Taken only for the part next in line, with nothing else pending.
  if (u.spoiled || u.pending || u.next != t.part() || u.method != method || !open(u, dir_)) {
    t.Drop();
    return;
  }
  auto before = std::make_unique<StreamDigest>(u.method);
  before->Assign(*u.digest);
  const int64_t from = u.size;
  bool written = true;
  while (auto piece = t.Next()) {
    written = writeAll(u.fd, piece->data(), piece->size());
    if (!written) break;
    u.digest->Update(piece->data(), piece->size());
    u.size += static_cast<int64_t>(piece->size());
  }
  if (!written) {
    t.Drop();
    return spoil(u);
  }
  u.pending = tap;
  u.pendingFrom = from;
  u.before = std::move(before);
  if (!t.Complete()) undoPending(u);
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
