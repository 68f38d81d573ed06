// FileExchange: hands files uploaded by a one-way folder to its counterparts.
#pragma once

#include <cstdint>
#include <vector>

#include "libs/core/error.h"

namespace orvane::sync {

class FileExchange {
 public:
  virtual ~FileExchange() = default;
  virtual Error GiveFileTo(const std::vector<int64_t>& fileIds) = 0;
};

}  // namespace orvane::sync
