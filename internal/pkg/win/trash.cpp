#include "internal/pkg/win/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "internal/pkg/win/sys.h"
#include "internal/pkg/win/env.h"

namespace orvane::win {
namespace {

// $XDG_DATA_HOME; a relative value is invalid and ignored, as the base
// directory rules demand.
std::string dataHome() {
  if (std::string d = LookupEnv("XDG_DATA_HOME").value_or(""); !d.empty() && d[0] == '/') return d;
  std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.local/share";
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The device of the path, or of its nearest existing ancestor.
Result<dev_t> deviceOfNearest(std::string path) {
  while (true) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return st.st_dev;
    if (errno != ENOENT || path == "/" || path == ".") return Fail(ErrnoError("stat", path, errno));
    path = parentOf(path);
  }
}

// Makes a directory that must end up owned by us and not be a link.
Error makeOwnDir(const std::string& dir, mode_t mode) {
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("create", dir, errno);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return ErrnoError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return Error(fmt::format("{} is not a directory of this user", dir));
  }
  return {};
}

// The top directory of the mount that holds `dir` (a resolved path).
std::string topdirOf(std::string dir, dev_t dev) {
  while (dir != "/") {
    std::string up = parentOf(dir);
    struct stat st;
    if (stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    dir = up;
  }
  return dir;
}

// $topdir/.Trash/$uid when the administrator provided a shared, sticky
// .Trash; else $topdir/.Trash-$uid.
Result<std::string> volumeTrash(const std::string& topdir) {
  std::string base = topdir == "/" ? std::string() : topdir;
  std::string uid = std::to_string(getuid());
  std::string shared = base + "/.Trash";
  struct stat st;
  if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
    std::string mine = shared + "/" + uid;
    if (!makeOwnDir(mine, 0700)) return mine;
  }
  std::string own = base + "/.Trash-" + uid;
  if (Error err = makeOwnDir(own, 0700)) return Fail(err);
  return own;
}

std::string deletionDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// A name short enough that "<name>_<n>.trashinfo" fits in one component,
// cut on a UTF-8 character boundary.
std::string trashBaseName(std::string name) {
  constexpr size_t kMax = NAME_MAX - sizeof(".trashinfo") - 8;
  if (name.size() <= kMax) return name;
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("write trash info: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string TrashEncodePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Error MoveToTrash(const std::string& path) {
  if (path.empty() || HasNul(path)) return Error("invalid path to move to the trash");
  std::string abs = path;
  if (abs.front() != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return ErrnoError("resolve", path, errno);
    abs = std::string(cwd) + "/" + abs;
  }
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  std::string name = abs.substr(abs.find_last_of('/') + 1);
  if (name.empty() || name == "." || name == "..") return Error(fmt::format("cannot move {} to the trash", path));

  // The parent is resolved so that the record names the real location and
  // the mount can be found; the item itself is not followed if it is a link.
  char resolved[PATH_MAX];
  if (realpath(parentOf(abs).c_str(), resolved) == nullptr) return ErrnoError("resolve", path, errno);
  std::string parent = resolved;
  std::string item = (parent == "/" ? "" : parent) + "/" + name;
  struct stat st;
  if (lstat(item.c_str(), &st) != 0) return ErrnoError("stat", item, errno);

  std::string trashDir;
  std::string recordPath = item;
  std::string home = dataHome();
  if (home.empty()) return Error("no home directory for the trash");
  // Without knowing where the home trash lives we cannot tell which trash
  // is right; better to fail than to scatter items over other volumes.
  auto homeDev = deviceOfNearest(home + "/Trash");
  if (!homeDev) return Error::Wrap(homeDev.error(), "home trash");
  if (*homeDev == st.st_dev) {
    trashDir = home + "/Trash";
    if (Error err = MakeDirs(home, 0700)) return err;
    if (Error err = makeOwnDir(trashDir, 0700)) return err;
  } else {
    std::string topdir = topdirOf(parent, st.st_dev);
    auto vol = volumeTrash(topdir);
    if (!vol) return Error::Wrap(vol.error(), fmt::format("no trash for {}", item));
    trashDir = *vol;
    // Records in a volume's trash name the item relative to the volume, so
    // they stay right wherever the volume is mounted.
    recordPath = topdir == "/" ? item.substr(1) : item.substr(topdir.size() + 1);
  }
  std::string filesDir = trashDir + "/files";
  std::string infoDir = trashDir + "/info";
  if (Error err = makeOwnDir(filesDir, 0700)) return err;
  if (Error err = makeOwnDir(infoDir, 0700)) return err;

  std::string info = "[Trash Info]\nPath=" + TrashEncodePath(recordPath) + "\nDeletionDate=" + deletionDate() + "\n";
  std::string base = trashBaseName(name);
  for (int n = 0; n < 100000; ++n) {
    std::string candidate = n == 0 ? base : fmt::format("{}_{}", base, n);
    std::string infoFile = infoDir + "/" + candidate + ".trashinfo";
    // Creating the record exclusively is what claims the name, so two
    // processes trashing the same name at once cannot overwrite each other.
    int fd = open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return ErrnoError("create", infoFile, errno);
    }
    Error err = writeAll(fd, info);
    if (close(fd) != 0 && !err) err = ErrnoError("close", infoFile, errno);
    if (err) {
      unlink(infoFile.c_str());
      return err;
    }
    std::string target = filesDir + "/" + candidate;
    struct stat existing;
    if (lstat(target.c_str(), &existing) == 0) {
      // A leftover without a record: keep it and look further.
      unlink(infoFile.c_str());
      continue;
    }
    if (rename(item.c_str(), target.c_str()) != 0) {
      int e = errno;
      unlink(infoFile.c_str());
      return ErrnoError("move to the trash", item, e);
    }
    return {};
  }
  return Error(fmt::format("no free name in the trash for {}", item));
}

}  // namespace orvane::win
