#include "internal/pkg/win/linux_platform.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "internal/pkg/win/spawn.h"
#include "internal/pkg/win/sys.h"
#include "internal/pkg/win/trash.h"
#include "internal/pkg/win/env.h"

namespace orvane::win {
namespace {
constexpr uint64_t kFuseMagic = 0x65735546;
}  // namespace

DriveType DriveTypeFromMagic(uint64_t magic) {
  switch (magic) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case kFuseMagic:  // FUSE (sshfs, rclone, ...; see FuseDriveType)
    case 0x73757245:  // Coda
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x564C:      // NCP
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
      return DriveType::Remote;
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
      return DriveType::RamDisk;
    case 0x9660:      // ISO 9660
    case 0x15013346:  // UDF
      return DriveType::CDRom;
    default:
      return DriveType::Fixed;
  }
}

DriveType FuseDriveType(std::string_view mountinfo, unsigned major, unsigned minor) {
  const std::string dev = std::to_string(major) + ":" + std::to_string(minor);
  while (!mountinfo.empty()) {
    size_t nl = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, nl);
    mountinfo = nl == std::string_view::npos ? std::string_view() : mountinfo.substr(nl + 1);
    // "36 35 0:52 / /mnt/disk rw,relatime shared:1 - fuseblk /dev/sdb1 rw,..."
    size_t a = line.find(' ');
    size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    size_t c = b == std::string_view::npos ? b : line.find(' ', b + 1);
    if (c == std::string_view::npos || line.substr(b + 1, c - b - 1) != dev) continue;
    // Mount points are written with their blanks escaped, so the first
    // " - " is the separator before the file-system type.
    size_t sep = line.find(" - ", c);
    if (sep == std::string_view::npos) continue;
    std::string_view type = line.substr(sep + 3);
    type = type.substr(0, type.find(' '));
    return type == "fuseblk" ? DriveType::Fixed : DriveType::Remote;
  }
  return DriveType::Remote;
}

Result<std::string> LinuxPlatform::GetKnownFolder(KnownFolder folder, bool create) {
  std::string dir;
  switch (folder) {
    case KnownFolder::RoamingAppData: {
      // A relative $XDG_CONFIG_HOME is invalid and ignored.
      if (std::string c = LookupEnv("XDG_CONFIG_HOME").value_or(""); !c.empty() && c[0] == '/') {
        dir = c;
      } else {
        std::string home = HomeDir();
        if (home.empty()) return Fail("no home directory for the application-data folder");
        dir = home + "/.config";
      }
      break;
    }
    case KnownFolder::ProgramFilesX86: {
      std::string p = LookupEnv("ORVANE_PROGRAM_FILES").value_or("");
      dir = (!p.empty() && p[0] == '/') ? p : "/opt";
      break;
    }
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (create) {
    if (Error err = MakeDirs(dir, 0700)) return Fail(err);
  }
  return dir;
}

Error LinuxPlatform::MoveToTrash(const std::string& path) { return win::MoveToTrash(path); }

namespace {

// Runs `query` (a system call answering 0 or -1 with errno) on the path and,
// while the path does not exist, on each of its ancestors. Returns 0 once one
// answered, else the errno that ended the walk.
template <typename F>
int QueryNearestExisting(std::string p, F&& query) {
  while (true) {
    if (query(p) == 0) return 0;
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) return err;
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
      if (p == ".") return err;  // the working directory itself is gone
      p = ".";
    } else if (slash == 0) {
      if (p == "/") return err;
      p = "/";
    } else {
      p.resize(slash);
    }
  }
}

}  // namespace

DriveType LinuxPlatform::GetDriveType(const std::string& path) {
  if (path.empty() || HasNul(path)) return DriveType::NoRootDir;
  struct statfs fs;
  struct stat st;
  int err = QueryNearestExisting(path, [&](const std::string& p) {
    return statfs(p.c_str(), &fs) == 0 && stat(p.c_str(), &st) == 0 ? 0 : -1;
  });
  if (err != 0) return (err == ENOENT || err == ENOTDIR) ? DriveType::NoRootDir : DriveType::Unknown;
  DriveType type = DriveTypeFromMagic(static_cast<uint64_t>(fs.f_type));
  if (static_cast<uint64_t>(fs.f_type) == kFuseMagic) {
    // FUSE serves network file systems and local disks alike; the mount
    // table tells which.
    if (auto table = ReadWholeFile("/proc/self/mountinfo")) {
      type = FuseDriveType(*table, major(st.st_dev), minor(st.st_dev));
    }
  }
  return type;
}

Error LinuxPlatform::SetHidden(const std::string& path, bool hidden) {
  if (HasNul(path)) return Error("path holds a NUL character");
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return ErrnoError("read attributes of", path, errno);
  // Nothing to write: files we hide already have names beginning with ".".
  return {};
}

Error LinuxPlatform::OpenWithShell(const std::string& path) {
  if (path.empty() || HasNul(path)) return Error("invalid path to open");
  // The handler would take it for an option.
  if (path.front() == '-') return Error(fmt::format("refusing to open a path that begins with \"-\": {}", path));
  auto exe = FindOnPath("xdg-open");
  if (!exe) return Error("xdg-open not found on PATH");
  auto pid = Spawn(*exe, {"xdg-open", path});
  if (!pid) return pid.error();
  return reaper_.Adopt(*pid);
}

Result<uint64_t> LinuxPlatform::FreeSpace(const std::string& path) {
  if (path.empty() || HasNul(path)) return Fail("invalid path");
  struct statvfs fs;
  // A folder that is about to be made is judged by the volume it will land on.
  int err = QueryNearestExisting(path, [&](const std::string& p) { return statvfs(p.c_str(), &fs); });
  if (err != 0) return Fail(ErrnoError("statvfs", path, err));
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

Result<FileId> LinuxPlatform::GetFileId(const std::string& path) {
  if (HasNul(path)) return Fail("path holds a NUL character");
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool HasForeignWriteLock(std::string_view procLocks, uint64_t device, uint64_t inode, int64_t self) {
  const std::string want = fmt::format("{:02x}:{:02x}:{}", major(device), minor(device), inode);
  while (!procLocks.empty()) {
    size_t nl = procLocks.find('\n');
    std::string_view line = procLocks.substr(0, nl);
    procLocks = nl == std::string_view::npos ? std::string_view() : procLocks.substr(nl + 1);
    // "<n>: [->] <class> <ADVISORY|MANDATORY> <READ|WRITE> <pid> <maj:min:ino> <start> <end>"
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() < 7 || f[1] == "->") continue;  // malformed, or a request still waiting
    if (f[1] != "POSIX" && f[1] != "OFDLCK") continue;  // only fcntl locks
    if (f[3] != "WRITE" || f[5] != want) continue;
    int64_t pid = 0;
    auto [end, ec] = std::from_chars(f[4].data(), f[4].data() + f[4].size(), pid);
    if (ec != std::errc() || end != f[4].data() + f[4].size()) continue;
    // Our own locks (a store's LOCK file) never count; an open-file lock
    // shows no owner (-1) and counts.
    if (pid != self) return true;
  }
  return false;
}

bool LinuxPlatform::IsOpenExclusively(const std::string& path) {
  if (path.empty() || HasNul(path)) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Read the kernel's table instead of probing with a descriptor of our own:
  // closing any descriptor of a file drops every fcntl lock this process
  // holds on it.
  auto text = ReadWholeFile("/proc/locks");
  if (!text) return false;
  return HasForeignWriteLock(*text, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                             static_cast<int64_t>(getpid()));
}

namespace {

// dlerror() is per thread but reports only the last failure: read it right
// after the failing call.
std::string DlError(std::string_view fallback) {
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : std::string(fallback);
}

}  // namespace

Result<void*> LinuxPlatform::LoadLibrary(const std::string& path) {
  if (path.empty() || HasNul(path)) return Fail("invalid library path");
  // Only a path with a slash: a bare name would be looked up on the
  // loader's search path instead of the folder the caller chose.
  if (path.find('/') == std::string::npos) return Fail(fmt::format("library path is not a path: {}", path));
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return Fail(DlError("cannot load " + path));
  return h;
}

Result<void*> LinuxPlatform::GetProcAddress(void* library, const std::string& name) {
  if (library == nullptr) return Fail("invalid library handle");
  if (name.empty() || HasNul(name)) return Fail("invalid symbol name");
  dlerror();
  void* sym = dlsym(library, name.c_str());
  if (sym == nullptr) return Fail(DlError("symbol " + name + " is null"));
  return sym;
}

Error LinuxPlatform::FreeLibrary(void* library) {
  if (library == nullptr) return Error("invalid library handle");
  if (dlclose(library) != 0) return Error(DlError("cannot unload library"));
  return {};
}

}  // namespace orvane::win
