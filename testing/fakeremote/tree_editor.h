// One way to change either side of a synced folder, so that a scenario can
// run once with the change made locally and once remotely.
#pragma once

#include <string>

#include "libs/core/error.h"

namespace orvane::fakeremote {

class TreeEditor {
 public:
  virtual ~TreeEditor() = default;
  // A new file (its parent folders are made as needed); replaces nothing.
  virtual Error Put(const std::string& path, const std::string& content) = 0;
  // New contents for an existing file, keeping its identity (same inode
  // locally, same id remotely).
  virtual Error Edit(const std::string& path, const std::string& content) = 0;
  // New contents written beside the file and moved over it (a new inode
  // locally; remotely the same as Edit).
  virtual Error Replace(const std::string& path, const std::string& content) = 0;
  virtual Error Mkdir(const std::string& path) = 0;
  // The entry and everything below it, gone for good.
  virtual Error Remove(const std::string& path) = 0;
  // Moves or renames; the target must not exist.
  virtual Error Move(const std::string& from, const std::string& to) = 0;
};

}  // namespace orvane::fakeremote
