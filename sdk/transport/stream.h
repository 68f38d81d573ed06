// Stream capabilities beyond plain reading.
//
// Request bodies must be rewound when the transport sends them again, and
// reply bodies must be closed by whoever ends up owning them. A stream says
// what it can do by also implementing Seeker and/or Closer; code that needs a
// capability asks with dynamic_cast and degrades as the caller documents.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "libs/core/io.h"

namespace orvane::sdk {

class Seeker {
 public:
  virtual ~Seeker() = default;
  // whence is SEEK_SET, SEEK_CUR or SEEK_END; returns the new offset.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

class ReadCloser : public Reader, public Closer {};
class ReadSeeker : public Reader, public Seeker {};
// Also a ReadCloser, so that a stream that can seek is accepted wherever a
// closable stream is expected (a download body behind the speed limiter).
class ReadSeekCloser : public ReadCloser, public Seeker {};

// A seekable stream over bytes held in memory.
class BytesReader : public ReadSeekCloser {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override { return {}; }
  int64_t Size() const { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// Closes `r` when it can be closed; success otherwise.
Error CloseIfCloser(Reader* r);

}  // namespace orvane::sdk
