// Small stream adapters of the transfer jobs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/pkg/plugins/interceptor/streams.h"
#include "internal/pkg/structs/path.h"
#include "libs/core/context.h"
#include "libs/core/io.h"

namespace orvane::sync {

// A reader that fails with the context's error as soon as the context is
// canceled, so a long copy stops at its next read. It does not own the
// wrapped reader. Used by one thread at a time.
class cancelableReader final : public Reader {
 public:
  cancelableReader(Context ctx, Reader& reader) : ctx_(std::move(ctx)), reader_(reader) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Context ctx_;
  Reader& reader_;
};

// Lets a plain reader pass where a seekable, closable stream is required.
// Seeking always fails; closing does nothing: the wrapped reader stays open
// and belongs to whoever made it.
class fakeSeekerCloser final : public interceptor::ReadSeekCloser {
 public:
  explicit fakeSeekerCloser(Reader& reader) : reader_(reader) {}
  Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override { return {}; }

 private:
  Reader& reader_;
};

class LocalFs;

// A temporary file of this program beside a user's file: a hidden name with
// a random part, so the ignore rules skip it and no user file shares it.
struct ownTempFile {
  structs::Path path;
  std::unique_ptr<interceptor::File> file;
  dev_t device = 0;
  ino_t inode = 0;
};

// "." + `name` + "." + random hex + `suffix`, the name cut (never inside a
// character) so the whole fits in 255 bytes.
std::string ownTempName(const std::string& name, std::string_view suffix);

// Creates a temporary file for `name` in `dir`, exclusively and readable by
// the user alone: an existing file is never opened, let alone truncated; a
// name that is taken is tried again with another random part.
Result<ownTempFile> createOwnTempFile(LocalFs& fs, const structs::Path& dir, const std::string& name,
                                      std::string_view suffix);

// Takes the name `path` off the disk for good, but only while it still
// leads to the file (`device`, `inode`) this program made there; anything
// else at that name stays. A missing name is no error.
Error removeOwnTempFile(const std::string& path, dev_t device, ino_t inode);
inline Error removeOwnTempFile(const ownTempFile& f) { return removeOwnTempFile(f.path.String(), f.device, f.inode); }

}  // namespace orvane::sync
