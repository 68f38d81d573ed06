// The freedesktop.org Trash, so that deleted items show up in file managers
// and trash-cli and can be restored from there.
#pragma once

#include <string>
#include <string_view>

#include "libs/core/error.h"

namespace orvane::win {

// Moves the file, directory or link at `path` into the trash of its volume:
// the user's home trash ($XDG_DATA_HOME/Trash) when it is on the same file
// system, else the volume's own ($topdir/.Trash/$uid or $topdir/.Trash-$uid).
// The item lands in files/ under a name not yet used there, with a matching
// .trashinfo record in info/. On any failure the item stays where it was.
Error MoveToTrash(const std::string& path);

// Percent-encoding of a path for the Path= line of a .trashinfo record.
std::string TrashEncodePath(std::string_view path);

}  // namespace orvane::win
