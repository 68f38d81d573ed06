// A reader of the small ini texts that hold account and folder settings.
//
// Sections are "[name]" lines; keys before the first section belong to the
// section named by the empty text. A key line is "key = value" with the
// value optionally in double quotes; values hold letters, digits, "_", "-"
// and spaces. Lines starting with "//", ";" or "#" are comments, and a
// byte-order mark in front of the text is ignored. Any other line is skipped
// with a warning in the log (the keys under a section header that cannot be
// read are skipped with it), so the rest of the file still reads. Reading
// stops, without an error, at a line longer than 65,536 bytes.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "libs/core/error.h"

namespace orvane::libs::ini {

// A key or section that is not there.
extern const Error NotFound;  // "not found"
// A value that is not of the type asked for.
extern const Error ErrSyntax;  // "invalid syntax"

class Value {
 public:
  Value() = default;
  explicit Value(std::string str) : str_(std::move(str)) {}

  // Double quotes at both ends are dropped; "1", "t", "T", "TRUE", "true",
  // "True" read as true and "0", "f", "F", "FALSE", "false", "False" as
  // false; anything else is an ErrSyntax error naming the text.
  Result<bool> Bool() const;
  const std::string& String() const { return str_; }

 private:
  std::string str_;
};

class File {
 public:
  explicit File(std::string content) : content_(std::move(content)) {}

  // The key's value as a bool. A missing section or key (a skipped line
  // included) gives `def` when set, else NotFound.
  Result<bool> QueryBool(const std::string& section, const std::string& key,
                         std::optional<bool> def = std::nullopt);

 private:
  void parseLocked();

  std::mutex mu_;
  std::string content_;
  std::optional<std::map<std::string, std::map<std::string, Value>>> values_;  // guarded by mu_
};

inline File NewFile(std::string content) { return File(std::move(content)); }

}  // namespace orvane::libs::ini
