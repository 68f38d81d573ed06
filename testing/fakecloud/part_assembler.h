// Joins the parts of multipart uploads into their objects while the uploads
// are still going on.
//
// A client sends its parts one after the other, in order. As soon as an
// upload has a second part, a thread of its own appends each part that is
// next in line to the upload's object file and feeds it to the object's
// digest, while the client sends the following part. Completing the upload
// then finds the object joined and hashed, and needs neither a copy nor a
// second pass over the bytes. Parts that come ahead of their turn wait for
// the missing ones; a part sent again after it was joined spoils the object
// file, and completing falls back to joining the kept part files.
#pragma once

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

  // Part `part` of `uploadId` is the file at `path`; the object is hashed
  // by `method` ("md5", "sha1"). The file must stay in place until the
  // upload is taken or forgotten.
  void Add(const std::string& uploadId, int64_t part, const std::string& path, const std::string& method);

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
  // Removes the files on the assembler's thread, after the work handed in
  // before.
  void Remove(std::vector<std::string> paths);

 private:
  struct upload_ {
    std::string method;
    std::string path;  // the object file; "" until the first part is joined
    int fd = -1;
    std::unique_ptr<StreamDigest> digest;
    int64_t next = 1;                                     // the part joined next
    std::vector<std::pair<int64_t, std::string>> joined;  // in order
    std::map<int64_t, std::string> waiting;               // parts not joined yet
    bool spoiled = false;
    int queued = 0;  // parts handed in and not yet dealt with
    ~upload_();
  };
  struct job_ {
    std::string uploadId;  // "": remove `paths`
    int64_t part = 0;
    std::string path;
    std::string method;
    std::vector<std::string> paths;
  };

  void run(std::stop_token stop);
  // Deals with one part on the thread; `u` is only the thread's while the
  // part is counted in `queued`.
  void place(upload_& u, const job_& j);

  std::string dir_;
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::map<std::string, upload_> uploads_;  // by upload id
  std::deque<job_> jobs_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace orvane::fakecloud
