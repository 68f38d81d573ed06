/*
 * Carries out two Windows shell calls through the process-wide Platform, picking a KnownFolder by
 * number and trashing a list of paths one by one.
 */
#include "internal/pkg/win/shell.h"

#include <fmt/format.h>

#include "internal/pkg/win/platform.h"

namespace orvane::win {

Result<std::string> SHGetSpecialFolderPath(int csidl, bool create) {
  switch (csidl) {
    case CSIDL_APPDATA:
      return CurrentPlatform()->GetKnownFolder(KnownFolder::RoamingAppData, create);
    case CSIDL_PROGRAM_FILESX86:
      return CurrentPlatform()->GetKnownFolder(KnownFolder::ProgramFilesX86, create);
    default:
      return Fail(fmt::format("unsupported known folder: {}", csidl));
  }
}

Error SHFileOperation(const SHFILEOPSTRUCTW& op) {
  if (op.wFunc != FO_DELETE || (op.fFlags & FOF_ALLOWUNDO) == 0) {
    return Error(fmt::format("unsupported file operation: func {} flags {}", op.wFunc, op.fFlags));
  }
  auto platform = CurrentPlatform();
  // Items moved before a failing one are not brought back. An empty pFrom succeeds.
  for (const auto& path : op.pFrom) {
    if (Error err = platform->MoveToTrash(path)) return err;
  }
  return {};
}

}  // namespace orvane::win
