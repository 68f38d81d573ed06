#include "testing/fakecloud/part_assembler.h"

#include <unistd.h>

#include "testing/fakecloud/util.h"

namespace orvane::fakecloud {

PartAssembler::upload_::~upload_() {
  if (fd >= 0) ::close(fd);
  if (!path.empty()) ::unlink(path.c_str());
}

PartAssembler::PartAssembler(std::string dir)
    : dir_(std::move(dir)), thread_([this](std::stop_token stop) { run(stop); }) {}

PartAssembler::~PartAssembler() {
  thread_.request_stop();
  thread_.join();
}

void PartAssembler::Add(const std::string& uploadId, int64_t part, const std::string& path,
                        const std::string& method) {
  std::lock_guard lk(mu_);
  ++uploads_[uploadId].queued;
  jobs_.push_back(job_{uploadId, part, path, method, {}});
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
  jobs_.push_back(job_{"", 0, "", "", std::move(paths)});
  cv_.notify_all();
}

void PartAssembler::run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!cv_.wait(lk, stop, [&] { return !jobs_.empty(); })) return;
    job_ j = std::move(jobs_.front());
    jobs_.pop_front();
    if (j.uploadId.empty()) {
      lk.unlock();
      for (const std::string& p : j.paths) ::unlink(p.c_str());
      lk.lock();
      continue;
    }
    // The upload stays in the map while it has a part queued.
    upload_& u = uploads_.at(j.uploadId);
    lk.unlock();
    place(u, j);
    lk.lock();
    --u.queued;
    cv_.notify_all();
  }
}

void PartAssembler::place(upload_& u, const job_& j) {
  auto spoil = [&u] {
    u.spoiled = true;
    if (u.fd >= 0) ::close(u.fd);
    u.fd = -1;
    if (!u.path.empty()) ::unlink(u.path.c_str());
    u.path.clear();
    u.digest.reset();
  };
  if (u.spoiled) return;
  if (u.method.empty()) u.method = j.method;
  // A part joined already and sent again, or another hash method.
  if (j.part < u.next || u.method != j.method) return spoil();
  u.waiting[j.part] = j.path;
  // An object of one part is that part's file; nothing to join for it.
  if (u.joined.size() + u.waiting.size() < 2) return;
  while (!u.waiting.empty() && u.waiting.begin()->first == u.next) {
    auto part = u.waiting.extract(u.waiting.begin());
    if (u.fd < 0) {
      u.fd = newTempFd(dir_, u.path);
      if (u.fd < 0) return spoil();
      u.digest = std::make_unique<StreamDigest>(u.method);
    }
    if (!appendRange(u.fd, part.mapped(), 0, -1, u.digest.get())) return spoil();
    u.joined.emplace_back(part.key(), part.mapped());
    ++u.next;
  }
}

}  // namespace orvane::fakecloud
