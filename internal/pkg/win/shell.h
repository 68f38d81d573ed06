// The two shell calls the product makes, with the Windows names and
// constant values, carried out through the process-wide Platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/core/error.h"

namespace orvane::win {

inline constexpr int CSIDL_APPDATA = 26;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 42;

inline constexpr uint32_t FO_MOVE = 1;
inline constexpr uint32_t FO_COPY = 2;
inline constexpr uint32_t FO_DELETE = 3;
inline constexpr uint32_t FO_RENAME = 4;

inline constexpr uint16_t FOF_MULTIDESTFILES = 1;
inline constexpr uint16_t FOF_CONFIRMMOUSE = 2;
inline constexpr uint16_t FOF_SILENT = 4;
inline constexpr uint16_t FOF_RENAMEONCOLLISION = 8;
inline constexpr uint16_t FOF_NOCONFIRMATION = 16;
inline constexpr uint16_t FOF_WANTMAPPINGHANDLE = 32;
inline constexpr uint16_t FOF_ALLOWUNDO = 64;
inline constexpr uint16_t FOF_FILESONLY = 128;
inline constexpr uint16_t FOF_SIMPLEPROGRESS = 256;
inline constexpr uint16_t FOF_NOCONFIRMMKDIR = 512;
inline constexpr uint16_t FOF_NOERRORUI = 1024;
inline constexpr uint16_t FOF_NOCOPYSECURITYATTRIBS = 2048;
inline constexpr uint16_t FOF_NORECURSION = 4096;
inline constexpr uint16_t FOF_NO_CONNECTED_ELEMENTS = 8192;
inline constexpr uint16_t FOF_WANTNUKEWARNING = 16384;
inline constexpr uint16_t FOF_NO_UI = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_NOCONFIRMMKDIR;

// The file-operation record. Only the fields a Linux desktop can honour are
// kept; the window, progress title and mapping handle have no counterpart.
struct SHFILEOPSTRUCTW {
  uint32_t wFunc = 0;
  std::vector<std::string> pFrom;
  std::string pTo;
  uint16_t fFlags = 0;
};

// The path of a known folder by its CSIDL (CSIDL_APPDATA or
// CSIDL_PROGRAM_FILESX86); with `create` it is made when missing.
Result<std::string> SHGetSpecialFolderPath(int csidl, bool create);

// Carries out a file operation. Deleting with FOF_ALLOWUNDO moves every item
// of pFrom to the recycle bin; the first failure stops the operation and is
// returned. Other operations are not supported here and fail without
// touching anything (in particular, a delete without FOF_ALLOWUNDO is refused
// rather than turned into a permanent delete).
Error SHFileOperation(const SHFILEOPSTRUCTW& op);

}  // namespace orvane::win
