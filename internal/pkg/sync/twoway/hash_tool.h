// The content digest of a local file, with progress and cancellation.
//
// The digest is only trusted for the size the caller saw when it listed the
// file: a file that grows or shrinks while it is read fails with
// ErrFileChanged, so a half-written file is never taken for a finished one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/pkg/structs/path.h"
#include "internal/pkg/structs/records.h"
#include "internal/pkg/structs/values.h"
#include "libs/core/context.h"
#include "libs/core/io.h"
#include "libs/log/log.h"

namespace orvane::sync {

// "file changed": the bytes read differ in number from the expected size.
extern const Error ErrFileChanged;

struct HashTarget {
  structs::Path Path;        // for the log only
  ::orvane::Reader* Reader = nullptr;  // the bytes to digest; not owned
  int64_t FileSize = 0;      // the size the caller expects
};

// (total, done, delta): called once per piece read, only when the expected
// size is above 0.
using IOCallback = std::function<void(int64_t total, int64_t done, int64_t delta)>;

class HashTool {
 public:
  virtual ~HashTool() = default;
  // The digest of target.Reader by `method` ("md5" or "sha1"). Fails with
  // ErrCanceled once ctx is done or isCanceled (may be empty) answers true,
  // with the reader's error, with ErrFileChanged when the byte count differs
  // from target.FileSize, and with "不支持的Hash方法: %v" for another method
  // (before anything is read).
  virtual Result<structs::Hash> ComputeHash(const Context& ctx, const structs::HashMethod& method,
                                            const HashTarget& target, const IOCallback& ioCallback,
                                            const std::function<bool()>& isCanceled) = 0;
};

// Stateless apart from its logger; may be shared between threads.
class hashToolImpl final : public HashTool {
 public:
  explicit hashToolImpl(libs::Logger logger) : logger_(std::move(logger)) {}
  Result<structs::Hash> ComputeHash(const Context& ctx, const structs::HashMethod& method,
                                    const HashTarget& target, const IOCallback& ioCallback,
                                    const std::function<bool()>& isCanceled) override;

 private:
  libs::Logger logger_;
};

// A hash tool logging with the prefix "HashTool".
std::shared_ptr<HashTool> newHashTool();

}  // namespace orvane::sync
