// Path helpers of the transfer manager: the names of encrypted transfer
// files, the parent rule of the upload scan, clash-free local names, and an
// ordered walk of a local tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "internal/pkg/structs/values.h"
#include "libs/core/context.h"
#include "libs/core/error.h"

namespace orvane::sync {

// (ETF path, ETF name) of a source: the path without its extension, "_",
// the task id and ".etf", and the base name without its extension and
// ".etf". A name without a dot, or with only a leading one, keeps it whole.
// A UNC source ("\\server\...") puts the ETF path into the temporary
// directory.
std::pair<std::string, std::string> toEtfFilePath(const std::string& path, uint64_t taskId);

// The folder that holds a path: the text before its last separator ("/",
// or "\" for a path in the Windows form); a share root's parent is its
// server ("\\server\share" -> "\\server").
std::string getParentPath(const std::string& path);

// The first of "stem (1)suffix", "stem (2)suffix", ... (below 1,000,000) in
// `dir` that `taken` does not claim; the suffix is the name's last dot and
// what follows it, unless that dot leads the name. A stem that already ends
// in such a number, "base (n)", goes on from "base (n+1)". Fails when every
// number is taken or ctx ends.
Result<std::string> clashFreePath(const Context& ctx, const std::string& dir, const std::string& name,
                                  const std::function<bool(const std::string&)>& taken);

struct WalkEntry {
  std::string path;
  structs::FileType type = structs::FileTypeSkip;  // file, folder, or anything else
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime;
  Error err;  // the entry (or, for a folder, its contents) cannot be read
};

// Visits `root`, then depth-first each folder's entries in lexical order of
// their names, a folder before its contents. Links are reported as
// themselves (type FileTypeSkip) and never followed. A folder whose
// contents cannot be read is visited once with the error and not entered; a
// root that cannot be read is visited once with the error. The first error
// `fn` returns stops the walk and is returned.
Error walkOrdered(const std::string& root, const std::function<Error(const WalkEntry&)>& fn);

// A fresh private folder (0700) under `parent` (the temporary directory
// when empty).
Result<std::string> makePrivateDir(const std::string& parent, const std::string& prefix);

}  // namespace orvane::sync
