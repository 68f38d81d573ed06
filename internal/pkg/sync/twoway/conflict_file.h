// Names of conflict copies.
//
// A conflict copy keeps the entry's name with a mark holding the local date
// and time inserted before its extension:
//   report.docx -> report(文件冲突-2024-01-31_13_05_09).docx
// Copies are recognised again by that mark, and also by the older
// "(file-conflict-...)" form.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/pkg/structs/records.h"
#include "libs/core/error.h"

namespace orvane::sync {

// The name of a conflict copy of the entry named `filename` (a name, not a
// path), from its modification time in the local time zone. `username` is
// accepted for the callers' sake and not part of the name. `n` above 1
// numbers a further copy whose name would otherwise be taken:
// "(文件冲突-2024-01-31_13_05_09-2)". The name fits in 255 bytes and in the
// weight the service takes: a stem too long for the mark is cut, never
// inside a character.
std::string createConflictName(std::string_view filename, std::string_view username, int64_t modTime, int n = 1);

// Whether a name is taken where a copy would go; an error when that cannot
// be told.
using conflictNameTaken = std::function<Result<bool>(const std::string& name)>;

// The name a new conflict copy of `filename` gets: `planned` while it is
// free, else the first free numbered name for `modTime` (createConflictName
// with n = 2, 3, ...). Names have whole seconds, so two versions can get the
// same one: two edits within a second, a clock set back an hour in autumn,
// a copy the user restored with its old time.
Result<std::string> freeConflictName(const std::string& planned, std::string_view filename, int64_t modTime,
                                     const conflictNameTaken& taken);

// A test that recognises conflict copies of the entry named `filename` among
// its siblings: the whole name, with the stem cut as createConflictName cuts
// it. The name's own characters are taken literally.
std::function<bool(std::string_view)> createConflictNameMatcher(std::string_view filename);

// Whether a name carries any conflict mark.
bool isConflictFile(std::string_view name);

// The record of a conflict copy that the service's version of the entry
// named `of` is being moved to (at `copy`, relative to the folder), written
// before the move and replaced once the copy has come down. It has no local
// state, which no record of a synced entry lacks; a pass that finds it
// beside the moved file on the service fetches the copy.
structs::DbFileInfo plannedConflictCopy(const structs::RemoteFileInfo& remote, const structs::Path& copy,
                                        const std::string& of);
bool isPlannedConflictCopy(const structs::DbFileInfo& record);

}  // namespace orvane::sync
