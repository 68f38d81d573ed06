// The seam between orvane and the operating system.
//
// The product was designed around a handful of Windows shell and volume
// calls. Everything that needs one of them asks the process-wide Platform,
// so the rest of the code base stays free of system specifics and tests can
// swap in a double. LinuxPlatform (linux_platform.h) is the real one here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libs/core/error.h"

namespace orvane::win {

enum class KnownFolder {
  RoamingAppData,   // per-user settings and state
  ProgramFilesX86,  // where companion programs and plug-in libraries live
};

// Same numbering as the Windows drive types, so stored or logged values
// keep their meaning.
enum class DriveType : uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CDRom = 5,
  RamDisk = 6,
};

// Identity of a file that survives renames: device and inode number.
struct FileId {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const FileId&) const = default;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The directory of a known folder; with `create`, it is made (with its
  // parents) when missing.
  virtual Result<std::string> GetKnownFolder(KnownFolder folder, bool create) = 0;

  // Moves a file or directory to the user's recycle bin. A failure leaves
  // the item where it was: it is never deleted for good instead.
  virtual Error MoveToTrash(const std::string& path) = 0;

  // The kind of volume the path lies on. A path that does not exist yet is
  // judged by its nearest existing ancestor.
  virtual DriveType GetDriveType(const std::string& path) = 0;

  // Sets or clears the hidden attribute. Fails when the path holds a NUL or
  // the file's attributes cannot be read.
  virtual Error SetHidden(const std::string& path, bool hidden) = 0;

  // Opens a file or folder with the desktop's default handler. Returns once
  // the handler has been started; it is reaped in the background.
  virtual Error OpenWithShell(const std::string& path) = 0;

  // Bytes available to this user on the volume of the path. A path that
  // does not exist yet is judged by its nearest existing ancestor.
  virtual Result<uint64_t> FreeSpace(const std::string& path) = 0;

  // The identity of the file at the path itself (a symbolic link is not
  // followed).
  virtual Result<FileId> GetFileId(const std::string& path) = 0;
  // The identity of an entry just read in a folder listing, given the
  // device and inode the listing's own stat of it found. Here those are the
  // identity already; Windows opens the entry for it, which can fail.
  virtual Result<FileId> GetListedFileId(const std::string& /*path*/, uint64_t device, uint64_t inode) {
    return FileId{device, inode};
  }

  // Whether another program holds the file so that opening it would fail on
  // Windows (opened without sharing). The default says no.
  virtual bool IsOpenExclusively(const std::string& path);

  // Dynamic libraries (vendor plug-ins). A handle is opaque and stays valid
  // until FreeLibrary. The defaults refuse, so doubles that never load a
  // library need not say anything about it.
  virtual Result<void*> LoadLibrary(const std::string& path);
  // The address of an exported symbol; a missing symbol is an error, never
  // a null address.
  virtual Result<void*> GetProcAddress(void* library, const std::string& name);
  virtual Error FreeLibrary(void* library);
};

// The process-wide platform: LinuxPlatform unless a test installed another.
std::shared_ptr<Platform> CurrentPlatform();

// Installs `p` as the process-wide platform and returns the previous one;
// nullptr restores the default. Meant for tests.
std::shared_ptr<Platform> SetPlatform(std::shared_ptr<Platform> p);

}  // namespace orvane::win
