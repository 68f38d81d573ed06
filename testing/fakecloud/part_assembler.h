// Joins the parts of multipart uploads into their objects while the uploads
// are still going on.
//
// A client sends its parts one after the other, in order. A part of 1 MiB
// or more is followed while its body arrives: a tap on the body tells a
// thread of the assembler how far the body's file has grown, and the thread
// reads the new bytes from that file, appends them to the upload's object
// file and feeds them to the object's digest. The sender never waits for the
// thread; a thread that is behind catches up from the file. Other parts are
// joined from their files once they have arrived. Either way, completing the
// upload finds the object joined and hashed, and needs neither a copy nor a
// second pass over the bytes. Parts that come ahead of their turn wait for
// the missing ones; a part sent again after it was joined spoils the object
// file, and completing falls back to joining the kept part files. Each
// upload's work runs in order on one of a few threads.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fakecloud/fakecloud.h"

namespace orvane::fakecloud {

class StreamDigest;

class PartAssembler {
 public:
  // Object files are made in `dir`.
  explicit PartAssembler(std::string dir);
  // Stops the thread and removes the object files nobody took.
  ~PartAssembler();
  PartAssembler(const PartAssembler&) = delete;
  PartAssembler& operator=(const PartAssembler&) = delete;

  // A tap that joins part `part` of the upload, whose body is being written
  // to the file at `bodyPath`, while the body arrives. The part is taken only
  // if it is next in line when its turn comes. Its bytes count as joined
  // once Add hands in the part with this tap, after the whole body came;
  // until then they are undone at the upload's next step. None when the
  // file cannot be opened.
  std::shared_ptr<BodyTap> Tap(const std::string& uploadId, int64_t part, const std::string& method,
                               const std::string& bodyPath);
  // Part `part` of `uploadId` is the file at `path` (its body went through
  // `tap` when one was given); the object is hashed by `method` ("md5",
  // "sha1"). The file must stay in place until the upload is taken or
  // forgotten.
  void Add(const std::string& uploadId, int64_t part, const std::string& path, const std::string& method,
           const std::shared_ptr<BodyTap>& tap = nullptr);

  struct Joined {
    std::string Path;  // the object file, now the caller's
    std::string Hash;  // its digest by the method asked for
  };
  // Waits until every part handed in for the upload has been dealt with.
  // When the parts joined are exactly `parts` (part number and file, in
  // order) and were hashed by `method`, hands over the object file;
  // otherwise removes it and gives nothing. The upload is forgotten either
  // way.
  std::optional<Joined> Take(const std::string& uploadId, const std::vector<std::pair<int64_t, std::string>>& parts,
                             const std::string& method);
  // Forgets an upload and removes its object file.
  void Forget(const std::string& uploadId);
  // Removes the files on a thread of the assembler.
  void Remove(std::vector<std::string> paths);

 private:
  class liveTap;
  struct upload_ {
    std::string method;
    std::string path;  // the object file; "" until the first part is joined
    int fd = -1;
    int64_t size = 0;  // bytes in the object file
    std::unique_ptr<StreamDigest> digest;
    int64_t next = 1;                                     // the part joined next
    std::vector<std::pair<int64_t, std::string>> joined;  // in order
    std::map<int64_t, std::string> waiting;               // parts not joined yet
    bool spoiled = false;
    // A part joined through its tap and not handed in yet, the object's
    // length and digest before it.
    std::shared_ptr<liveTap> pending;
    int64_t pendingFrom = 0;
    std::unique_ptr<StreamDigest> before;
    int queued = 0;  // jobs handed in and not yet dealt with
    ~upload_();
  };
  struct job_ {
    std::string uploadId;  // "": remove `paths`
    int64_t part = 0;
    std::string path;
    std::string method;
    std::vector<std::string> paths;
    std::shared_ptr<BodyTap> tap;   // the body's tap of a handed-in part
    std::shared_ptr<liveTap> live;  // set: join this tap's bytes as they come
  };

  struct worker_ {
    std::deque<job_> jobs;
    std::shared_ptr<liveTap> following;  // the tap it follows now
    std::jthread thread;
  };
  static constexpr size_t kWorkers = 4;

  worker_& workerOf(const std::string& uploadId);
  void push(job_ j);
  void run(std::stop_token stop, worker_& w);
  // Deal with one job of an upload on its worker; `u` is only the worker's
  // while the job is counted in `queued`. (Add deals with a first part
  // itself, under the lock, when no job of the upload is queued.)
  void place(upload_& u, const job_& j);
  void follow(upload_& u, const std::shared_ptr<liveTap>& tap, const std::string& method);
  static bool open(upload_& u, const std::string& dir);
  static void spoil(upload_& u);
  static void undoPending(upload_& u);

  std::string dir_;
  std::mutex mu_;  // guards everything below; taken before a tap's own lock
  std::condition_variable_any cv_;
  std::map<std::string, upload_> uploads_;  // by upload id
  bool stopping_ = false;
  std::array<worker_, kWorkers> workers_;  // last; started once the rest is there
};

}  // namespace orvane::fakecloud
