// The joined stream of a bundle: many local files read end to end as one
// object, without copying a byte.
//
// Each file is one portion at a fixed offset of the joined stream; empty
// files are portions of size 0 that hold no offset. While a bundle is sent
// every portion's file is open once and read in place with positional reads.
//
// Neither class is safe for concurrent use: a bundle is read by one task.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "libs/core/error.h"
#include "sdk/transport/stream.h"

namespace orvane::sdk::v3 {

// Reports read progress: the stream's total size, the position after the
// read and the bytes this read delivered.
using IOCallback = std::function<void(int64_t total, int64_t done, int64_t delta)>;

// The end of the joined stream (a positional read that stopped there).
extern const Error ErrEndOfStream;

// A positional read's outcome: the bytes delivered and, when the buffer was
// not filled, why (ErrEndOfStream at the end).
struct ReadAtResult {
  size_t N = 0;
  Error Err;
};

class concatFile {
 public:
  concatFile() = default;
  ~concatFile();
  concatFile(const concatFile&) = delete;
  concatFile& operator=(const concatFile&) = delete;

  // Links a portion for `path` after the last one; it starts at the current
  // total size, which then grows by `size`. Returns the portion's start.
  int64_t Append(std::string path, int64_t size);

  // Opens every portion's file for reading. When one cannot be opened those
  // already opened are closed again and the error is returned.
  Error Open();
  // Closes every open portion file; never fails.
  void Close();

  ReadAtResult ReadAt(std::span<char> buf, int64_t off);

  int64_t TotalSize() const { return totalSize_; }
  size_t PortionCount() const { return files_.size(); }

 private:
  struct filePortion {
    std::string path;
    int64_t absPos = 0;
    int64_t size = 0;
    int fd = -1;  // the reader at positions; -1 until opened
  };

  int64_t totalSize_ = 0;
  std::vector<filePortion> files_;  // in order; neighbours by index
  size_t found_ = 0;                // the portion the last read used
};

// A readable, seekable stream over a concatFile (which must outlive it).
// Every read reports to the callback, even one that delivers nothing.
class concatFileReadSeeker : public ReadSeekCloser {
 public:
  concatFileReadSeeker(concatFile& file, IOCallback callback) : file_(file), callback_(std::move(callback)) {}

  // Bytes delivered before a failure are returned first; the failure then
  // shows at the next read, which starts where it happened.
  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override;
  int64_t Size() const { return file_.TotalSize(); }

 private:
  int64_t pos_ = 0;
  concatFile& file_;
  IOCallback callback_;
};

}  // namespace orvane::sdk::v3
