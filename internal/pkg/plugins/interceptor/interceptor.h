// The seam through which a data-protection plug-in takes part in syncing.
//
// The engines never read a protected file's bytes directly: they ask the
// interceptor whether a listed file is protected, and let it turn protected
// streams into plaintext streams and back. One interceptor serves every
// folder and job of a login, concurrently; each stream it hands out belongs
// to the caller that asked for it.
#pragma once

#include <memory>

#include "internal/pkg/plugins/interceptor/streams.h"
#include "internal/pkg/structs/records.h"
#include "libs/core/error.h"

namespace orvane::interceptor {

class Interceptor {
 public:
  virtual ~Interceptor() = default;

  // `stream` is an opened protected file at its first byte. The result
  // yields the plaintext from offset 0 and owns `stream` (closing it closes
  // `stream`). On an error `stream` has been closed.
  virtual Result<std::unique_ptr<ReadSeekCloser>> DecryptStream(std::unique_ptr<ReadSeekCloser> stream) = 0;
  // `stream` yields plaintext; the result yields the protected form (header
  // first) and owns `stream`.
  virtual Result<std::unique_ptr<ReadSeekCloser>> EncryptStream(std::unique_ptr<ReadSeekCloser> stream) = 0;
  // `writer` is an empty destination. The result takes plaintext and writes
  // the protected form to `writer`, whose header is written before this
  // returns; it owns `writer`.
  virtual Result<std::unique_ptr<WriteSeekCloser>> EncryptWriter(std::unique_ptr<WriteSeekCloser> writer) = 0;
  // Given a record as the local file system listed it, returns the record
  // the engines work with: a protected file comes back marked
  // (ExtraAttribute.Encrypted) with its plaintext size, anything else
  // unchanged. On an error callers keep the listed record.
  virtual Result<structs::LocalFileInfo> ProcessLocalFile(const structs::LocalFileInfo& info) = 0;
  // True when ProcessLocalFile returns every record as it was given.
  virtual bool KeepsListedRecords() const { return false; }
  // Frees what the plug-in holds. Called once when the login ends; the
  // interceptor is not used afterwards.
  virtual void Release() = 0;
};

// The pass-through: every stream, writer and record comes back as given.
// It holds no state, so one value serves every caller.
class DummyInterceptor final : public Interceptor {
 public:
  Result<std::unique_ptr<ReadSeekCloser>> DecryptStream(std::unique_ptr<ReadSeekCloser> stream) override {
    return stream;
  }
  Result<std::unique_ptr<ReadSeekCloser>> EncryptStream(std::unique_ptr<ReadSeekCloser> stream) override {
    return stream;
  }
  Result<std::unique_ptr<WriteSeekCloser>> EncryptWriter(std::unique_ptr<WriteSeekCloser> writer) override {
    return writer;
  }
  Result<structs::LocalFileInfo> ProcessLocalFile(const structs::LocalFileInfo& info) override { return info; }
  bool KeepsListedRecords() const override { return true; }
  void Release() override {}
};

// The process's one pass-through value.
std::shared_ptr<Interceptor> Dummy();

}  // namespace orvane::interceptor
