/*
 * Splits and builds paths in Windows and local form, finds free numbered names, walks directory
 * trees in a fixed order and creates private temporary directories. The name and parent helpers
 * first pick a separator from the form of the path itself, so both forms can be handled on one
 * system. Failures come back as values: the walk puts them in the entry it hands to the callback,
 * while the name search and the directory creation return them in their Result. No state is kept
 * between calls.
 */
#include "internal/pkg/sync/transfer/transfer_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

namespace {

// A path in the Windows form uses "\"; everything else is a local path of
// this system, where "\" is an ordinary character.
char separatorOf(const std::string& path) {
  if (path.starts_with("\\\\") || (path.size() >= 2 && path[1] == ':')) return '\\';
  // A relative path counts as Windows only if it has a "\" and no "/": "a\b" splits at "\", but
  // "a/b\c" has the last name "b\c".
  return path.find('/') == std::string::npos && path.find('\\') != std::string::npos ? '\\' : '/';
}

// Trailing separators are dropped first, so "/a/b/" gives "b"; the root "/" gives an empty name.
std::string baseName(const std::string& path) {
  const char sep = separatorOf(path);
  std::string p = path;
  while (p.size() > 1 && p.back() == sep) p.pop_back();
  const size_t pos = p.rfind(sep);
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && t[0] == '/') ? t : "/tmp";
}

// "base (n)" with n a number from 1 to 999,998 written without leading
// zeros and a base that is not empty: the base and n.
std::optional<std::pair<std::string, int>> splitClashNumber(const std::string& stem) {
  if (!stem.ends_with(')')) return std::nullopt;
  const size_t open = stem.rfind(" (");
  if (open == std::string::npos || open == 0) return std::nullopt;
  const std::string digits = stem.substr(open + 2, stem.size() - open - 3);
  // At most six digits, so the conversion below cannot overflow.
  if (digits.empty() || digits.size() > 6 || digits[0] == '0') return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const int n = std::stoi(digits);
  // The caller goes on from n + 1 and stops below 1,000,000, so 999,998 is the last number that
  // leaves it one to try.
  if (n >= 999999) return std::nullopt;
  return std::pair{stem.substr(0, open), n};
}

Error errnoError(const std::string& what, int e) { return Error(what + ": " + std::strerror(e)); }

// Uses lstat, so a symbolic link is not followed: it keeps the entry's default type, and the walk
// does not descend into it.
WalkEntry statEntry(const std::string& path) {
  WalkEntry e;
  e.path = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    e.err = errnoError("lstat " + path, errno);
    return e;
  }
  if (S_ISREG(st.st_mode)) {
    e.type = structs::FileTypeFile;
    e.size = st.st_size;
  } else if (S_ISDIR(st.st_mode)) {
    e.type = structs::FileTypeDirectory;
  }
  e.modTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return e;
}

// The names are read and the directory closed before the callback runs, so deep trees hold no
// descriptors open and a directory that cannot be opened is reported once, with its error.
Error walkFrom(WalkEntry entry, const std::function<Error(const WalkEntry&)>& fn) {
  if (entry.err || entry.type != structs::FileTypeDirectory) return fn(entry);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(entry.path.c_str())) {
    while (dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  } else {
    entry.err = errnoError("open " + entry.path, errno);
    return fn(entry);
  }
  // Parent before children; an error from the callback ends the whole walk, not just this branch.
  if (Error err = fn(entry)) return err;
  std::sort(names.begin(), names.end());
  const std::string prefix = entry.path.ends_with('/') ? entry.path : entry.path + "/";
  for (const auto& n : names) {
    if (Error err = walkFrom(statEntry(prefix + n), fn)) return err;
  }
  return {};
}

}  // namespace

// With task 7, "/d/a.txt" gives the path "/d/a_7.etf" and the name "a.etf". The extension's length
// is cut from the end of the whole path, so the path must end in the file name, without a trailing
// separator.
std::pair<std::string, std::string> toEtfFilePath(const std::string& path, uint64_t taskId) {
  const std::string base = baseName(path);
  const size_t dot = base.rfind('.');
  std::string etfPath;
  std::string etfName;
  // A leading dot starts no extension: ".conf" becomes ".conf_7.etf".
  if (dot != std::string::npos && dot > 0) {
    const size_t ext = base.size() - dot;
    etfPath = path.substr(0, path.size() - ext) + "_" + std::to_string(taskId) + ".etf";
    etfName = base.substr(0, dot) + ".etf";
  } else {
    etfPath = path + "_" + std::to_string(taskId) + ".etf";
    etfName = base + ".etf";
  }
  // For a UNC path the file goes to the local temporary directory; the task id in its name keeps
  // equal names from different shares apart.
  if (path.starts_with("\\\\")) etfPath = tempDir() + "/" + baseName(etfPath);
  return {etfPath, etfName};
}

std::string getParentPath(const std::string& path) {
  const char sep = separatorOf(path);
  std::string p = path;
  while (p.size() > 1 && p.back() == sep) p.pop_back();
  const size_t pos = p.rfind(sep);
  if (pos == std::string::npos) return ".";
  if (pos == 0) return std::string(1, sep);
  std::string d = p.substr(0, pos);
  // "C:" alone names a drive's current folder; its root is "C:\".
  if (d.size() == 2 && d[1] == ':') d += sep;
  // "\\server" is as far up as a UNC path goes.
  if (d == "\\") return p.starts_with("\\\\") ? p : d;
  return d;
}

// The plain name is never tried; numbering starts at 1. Nothing is created, so the result is free
// only as of the answer from `taken`.
Result<std::string> clashFreePath(const Context& ctx, const std::string& dir, const std::string& name,
                                  const std::function<bool(const std::string&)>& taken) {
  // Only the last extension is split off: "a.tar.gz" becomes "a.tar (1).gz".
  const size_t dot = name.rfind('.');
  const bool hasSuffix = dot != std::string::npos && dot >= 1;
  std::string stem = hasSuffix ? name.substr(0, dot) : name;
  const std::string suffix = hasSuffix ? name.substr(dot) : "";
  // A name that is already numbered ("same (2).txt") is numbered on from
  // its base ("same (3).txt"), not marked twice ("same (2) (1).txt").
  int first = 1;
  if (auto numbered = splitClashNumber(stem)) {
    stem = numbered->first;
    first = numbered->second + 1;
  }
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  for (int i = first; i < 1000000 && !ctx.Done(); ++i) {
    std::string candidate = prefix + libs::Sprintf("%v (%v)%v", stem, i, suffix);
    if (!taken(candidate)) return candidate;
  }
  if (ctx.Done()) return Fail(ctx.Err());
  return Fail(libs::Sprintf("no free name for %q in %q", name, dir));
}

Error walkOrdered(const std::string& root, const std::function<Error(const WalkEntry&)>& fn) {
  return walkFrom(statEntry(root), fn);
}

// mkdtemp overwrites the six X in place, so the template afterwards holds the real path. The
// directory is open to its owner only, and removing it is left to the caller.
Result<std::string> makePrivateDir(const std::string& parent, const std::string& prefix) {
  std::string tmpl = (parent.empty() ? tempDir() : parent) + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(errnoError("mkdtemp " + tmpl, errno));
  return tmpl;
}

}  // namespace orvane::sync
