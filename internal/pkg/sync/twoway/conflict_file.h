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

namespace orvane::sync {

// The name of a conflict copy of the entry named `filename` (a name, not a
// path), from its modification time in the local time zone. `username` is
// accepted for the callers' sake and not part of the name. `n` above 1
// numbers a further copy whose name would otherwise be taken:
// "(文件冲突-2024-01-31_13_05_09-2)". The name fits in 255 bytes and in the
// weight the service takes: a stem too long for the mark is cut, never
// inside a character.
std::string createConflictName(std::string_view filename, std::string_view username, int64_t modTime, int n = 1);

// A test that recognises conflict copies of the entry named `filename` among
// its siblings: the whole name, with the stem cut as createConflictName cuts
// it. The name's own characters are taken literally.
std::function<bool(std::string_view)> createConflictNameMatcher(std::string_view filename);

// Whether a name carries any conflict mark.
bool isConflictFile(std::string_view name);

}  // namespace orvane::sync
