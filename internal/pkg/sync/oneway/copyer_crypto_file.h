// cryptoFile: a temporary file that digests every byte written into it, so
// that an encrypted copy is hashed while it is made and never read twice.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/pkg/plugins/interceptor/streams.h"
#include "internal/pkg/structs/values.h"
#include "libs/core/error.h"
#include "libs/hash/digest.h"

namespace orvane::sync {

class cryptoFile final : public interceptor::ReadSeekCloser, public Writer {
 public:
  cryptoFile(std::unique_ptr<interceptor::File> file, libs::hash::DigestKind kind);

  // Feeds every byte offered to the digest, then writes them to the file.
  Result<size_t> Write(std::span<const char> data) override;
  Result<size_t> Read(std::span<char> buf) override { return file_->Read(buf); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return file_->Seek(offset, whence); }
  // Closes the file once; later calls do nothing.
  Error Close() override;

  // Sets Hash() to the lower-case hex digest of everything written.
  void ComputeHash();
  const std::string& Hash() const { return hash_; }
  int64_t Size() const { return size_; }
  const std::string& Name() const { return file_->Name(); }

  // Takes the file's name off the disk while the file stays open, when the
  // name still leads to this very file; nothing else is ever removed.
  Error Unlink();
  // Closes the file (a close error is returned and the file stays), then
  // removes its name as Unlink does.
  Error Dispose();

 private:
  std::unique_ptr<interceptor::File> file_;
  libs::hash::Digest digest_;
  int64_t size_ = 0;
  std::string hash_;
  bool closed_ = false;
  bool unlinked_ = false;
  std::optional<std::pair<dev_t, ino_t>> identity_;
};

// The digest of a hash method: "md5" or "sha1"; any other fails with
// "unspported hash method: %v".
Result<libs::hash::DigestKind> cryptoDigestKind(const structs::HashMethod& method);

// Wraps the file with the digest of `method` (as cryptoDigestKind).
Result<std::unique_ptr<cryptoFile>> wrapCryptoFile(const structs::HashMethod& method,
                                                   std::unique_ptr<interceptor::File> file);

}  // namespace orvane::sync
