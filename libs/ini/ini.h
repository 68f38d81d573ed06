// A reader of the small ini texts that hold account and folder settings.
//
// Sections are "[name]" lines; keys before the first section belong to the
// section named by the empty text. A key line is "key = value" with the
// value optionally in double quotes; values hold letters, digits, "_", "-"
// and spaces. Lines starting with "//", ";" or "#" are comments. Any other
// line makes the text unreadable ("cannot parse line: ..."). Reading stops,
// without an error, at a line longer than 65,536 bytes.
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

  // The key's value as a bool. A missing section or key gives `def` when
  // set, else NotFound; a text that does not parse gives the parse error
  // (and is parsed again at the next query).
  Result<bool> QueryBool(const std::string& section, const std::string& key,
                         std::optional<bool> def = std::nullopt);

 private:
  Error parseLocked();

  std::mutex mu_;
  std::string content_;
  std::optional<std::map<std::string, std::map<std::string, Value>>> values_;  // guarded by mu_
};

inline File NewFile(std::string content) { return File(std::move(content)); }

}  // namespace orvane::libs::ini
