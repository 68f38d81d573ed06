// Path is the one path type of orvane: local paths, remote paths, paths
// relative to a folder root and paths inside the state stores.
//
// A Path is always in forward-slash form and lexically cleaned. A leading
// "//" (UNC) stays; a drive root such as C:/ becomes C:; "." becomes the
// empty path, which is the root of a folder's relative tree. Nothing here
// touches the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/error.h"
#include "libs/core/json.h"

namespace orvane::structs {

// The root prefix of a raw text: "X:" or "X:/", "//", "/", or empty.
std::string_view getRootPath(std::string_view text);

// Lexical cleaning of a slash-separated path (no "\" conversion).
std::string CleanSlashPath(std::string_view text);

class Path {
 public:
  Path() = default;

  bool IsEmpty() const { return path_.empty(); }
  size_t Length() const { return path_.size(); }
  const std::string& String() const { return path_; }

  bool Equal(const Path& other) const { return path_ == other.path_; }
  bool EqualIgnoreCase(const Path& other) const;
  bool EqualIgnoreEndSlash(const Path& other) const;
  // "/" sorts before every other byte; true for equal paths (not strict).
  bool Less(const Path& other) const;

  Path GetRootPath() const;
  bool IsParentOf(const Path& child) const;
  Path Parent() const;
  // Whether Parent() would equal `parent`, without building it.
  bool HasParent(const Path& parent) const;
  // Appends NewPath(name). The name is trusted: ".." climbs and separators
  // inside it add components. For names from outside use SafeChild.
  Path NewChild(std::string_view name) const;
  // Joins a name that came from outside (the service, an archive, a request):
  // it must be one component (not empty, ".", ".."; no "/", "\" or NUL) and
  // the result must stay below this path.
  Result<Path> SafeChild(std::string_view name) const;
  // SafeChild for many names below one path, which must outlive it: the
  // path's own text is looked at once, not once per name.
  class Children {
   public:
    explicit Children(const Path& parent);
    // With `nameIsLast` set when the child's GetFileName() is `name` as
    // given (true for every name that needs no cleaning).
    Result<Path> SafeChild(std::string_view name, bool* nameIsLast = nullptr) const;

   private:
    const Path& parent_;
    bool plain_;
  };
  Path Append(const Path& other) const;
  Path ForceEndWithSlash() const;
  Path StripTailSlash() const;
  Path StripParentDir(const Path& parent) const;
  std::string GetFileName() const;
  std::vector<std::string> Components() const;

  bool operator==(const Path& o) const { return path_ == o.path_; }

 private:
  friend Path NewPath(std::string_view text);
  friend Path RawPath(std::string text);
  explicit Path(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

Path NewPath(std::string_view text);
// A Path holding the text as given, without cleaning; only for values that
// must be kept exactly as another component stored them.
Path RawPath(std::string text);

// The text with every character mapped to its Unicode lower case; bytes
// that are not UTF-8 stay as they are. Two names are the same name on a
// case-insensitive volume when their lower cases are equal.
std::string LowerName(std::string_view text);

// Whether `name` may be used as one path component taken from outside.
Error ValidateName(std::string_view name);
// The same, and without control characters: whether a name listed by a
// service or a folder may stand for one entry.
Error ValidateEntryName(std::string_view name);

// Strict ordering for sorting and ordered containers: a before b when
// a.Less(b) and the texts differ.
struct PathLess {
  bool operator()(const Path& a, const Path& b) const { return a.Less(b) && !a.Equal(b); }
};

void to_json(Json& j, const Path& p);
// Reads the written form {"Path": text} (or a bare text) back.
void from_json(const Json& j, Path& p);

// A remote path with the service's ids. The path is kept as given.
struct RemotePath : Path {
  int64_t FileID = 0;
  int64_t VersionID = 0;

  RemotePath() = default;
  RemotePath(Path p, int64_t id, int64_t version) : Path(std::move(p)), FileID(id), VersionID(version) {}
  const Path& path() const { return *this; }
  // "RemotePath(id:%v,path:%v)".
  std::string String() const;
};

RemotePath NewRemotePath(Path path, int64_t id);
RemotePath NewRemotePathWithVersion(Path path, int64_t id, int64_t version);

void to_json(Json& j, const RemotePath& p);
void from_json(const Json& j, RemotePath& p);

// The four paths of one entry during a two-way pass.
struct PathTuple {
  Path OriginPath;
  Path LocalPath;
  ::orvane::structs::RemotePath RemotePath;
  Path TargetPath;

  PathTuple NewChild(std::string_view localName, std::string_view dbName, std::string_view remoteName,
                     std::string_view defaultName) const;
};

enum PathFileType : int {
  PathFileTypeFile = 0,
  PathFileTypeDepart = 9,
  PathFileTypeUserGroup = 19,
  PathFileTypeReceivedFile = 24,
  PathFileTypeRoot = 29,
  PathFileTypeDirectory = 385,
};

// One level of the service's path stack of an entry, root first.
struct PathStackTuple {
  int64_t Id = 0;
  int FileType = 0;
  std::string Name;
};
ORVANE_JSON(PathStackTuple, Id, FileType, Name)

using PathStack = std::vector<PathStackTuple>;

// The path an entry's stack describes (only the department nearest the entry
// is kept, the root entries are skipped). Names are trusted as given.
Path PathStackPath(const PathStack& stack);
// The same, but every kept name must be a valid single component.
Result<Path> PathStackSafePath(const PathStack& stack);

}  // namespace orvane::structs

template <>
struct std::hash<orvane::structs::Path> {
  size_t operator()(const orvane::structs::Path& p) const noexcept { return std::hash<std::string>{}(p.String()); }
};
