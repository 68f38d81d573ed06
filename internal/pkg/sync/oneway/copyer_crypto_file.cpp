/*
 * Hashes an encrypted copy while it is written and removes the temporary file only when its name
 * still leads to the same device and inode. Callers write everything, call ComputeHash, then
 * Dispose, or Unlink to keep the file open without a name.
 */
#include "internal/pkg/sync/oneway/copyer_crypto_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/pkg/sync/twoway/io.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

cryptoFile::cryptoFile(std::unique_ptr<interceptor::File> file, libs::hash::DigestKind kind)
    : file_(std::move(file)), digest_(kind) {
  // Taken from the open descriptor, so the identity is that of this file even if another one has
  // taken its name since.
  struct stat st;
  if (::fstat(file_->fd(), &st) == 0) identity_ = std::make_pair(st.st_dev, st.st_ino);
}

Result<size_t> cryptoFile::Write(std::span<const char> data) {
  digest_.Update(data);
  auto n = file_->Write(data);
  if (n) size_ += static_cast<int64_t>(*n);
  return n;
}

Error cryptoFile::Close() {
  if (closed_) return {};
  closed_ = true;
  return file_->Close();
}

void cryptoFile::ComputeHash() { hash_ = digest_.HexFinal(); }

Error cryptoFile::Unlink() {
  if (unlinked_) return {};
  // Without a known identity nothing can prove the name is still ours.
  Error err = identity_ ? removeOwnTempFile(file_->Name(), identity_->first, identity_->second) : Error();
  if (!err) unlinked_ = true;
  return err;
}

Error cryptoFile::Dispose() {
  // A failed first close stops here, but closed_ is set by then, so a second Dispose goes on to
  // remove the name.
  if (Error e = Close()) return e;
  return Unlink();
}

Result<libs::hash::DigestKind> cryptoDigestKind(const structs::HashMethod& method) {
  if (method == structs::HashMethodMd5) return libs::hash::DigestKind::Md5;
  if (method == structs::HashMethodSha1) return libs::hash::DigestKind::Sha1;
  return Fail(Error(libs::Sprintf("unspported hash method: %v", method.String())));
}

Result<std::unique_ptr<cryptoFile>> wrapCryptoFile(const structs::HashMethod& method,
                                                   std::unique_ptr<interceptor::File> file) {
  auto kind = cryptoDigestKind(method);
  if (!kind) return Fail(kind.error());
  return std::make_unique<cryptoFile>(std::move(file), *kind);
}

}  // namespace orvane::sync
