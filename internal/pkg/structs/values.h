// Closed value sets shared by the stores, the file systems and the engines.
// Text-valued sets keep their text (that is what is stored and sent); the
// named constants are the only values the code produces.
#pragma once

#include <string>
#include <string_view>

#include "libs/core/json.h"

namespace orvane::structs {

using FileType = int;
inline constexpr FileType FileTypeFile = 0;
inline constexpr FileType FileTypeDirectory = 1;
inline constexpr FileType FileTypeSkip = 2;  // a link, a device...: the engines skip it

using SyncMode = int;
inline constexpr SyncMode SyncModeDual = 0;
inline constexpr SyncMode SyncModeUp = 1;
inline constexpr SyncMode SyncModeDown = 2;
inline constexpr SyncMode SyncModeDailyUp = 3;
inline constexpr SyncMode SyncModeDailyDown = 4;
inline constexpr SyncMode SyncModeFileTransfer = 5;

// The value itself when it lies in 0..5, else SyncModeDual.
SyncMode ParseSyncMode(int v);

using EventType = int;
inline constexpr EventType EventTypeCreateDir = 1;
inline constexpr EventType EventTypeUpload = 2;
inline constexpr EventType EventTypeDownload = 3;
inline constexpr EventType EventTypeRename = 4;
inline constexpr EventType EventTypeDelete = 5;
inline constexpr EventType EventTypeUpdate = 6;
inline constexpr EventType EventTypeConflict = 7;
inline constexpr EventType EventTypeUpdateMetadata = -1;

// A text value of a closed set; Tag only keeps the sets apart as types.
template <typename Tag>
class TextValue {
 public:
  TextValue() = default;
  TextValue(std::string v) : v_(std::move(v)) {}   // NOLINT: implicit on purpose
  TextValue(const char* v) : v_(v) {}              // NOLINT
  const std::string& String() const { return v_; }
  bool operator==(const TextValue& o) const = default;
  bool empty() const { return v_.empty(); }

 private:
  std::string v_;
};

template <typename Tag>
void to_json(Json& j, const TextValue<Tag>& v) {
  j = v.String();
}
template <typename Tag>
void from_json(const Json& j, TextValue<Tag>& v) {
  v = TextValue<Tag>(j.get<std::string>());
}

struct DirectionTag {};
struct Direction : TextValue<DirectionTag> {
  using TextValue::TextValue;
  Direction(TextValue v) : TextValue(std::move(v)) {}  // NOLINT
  // "⭡" for up, "⭣" for down, else empty.
  std::string Arrow() const;
};
inline const Direction DirectionUp{"up"};
inline const Direction DirectionDown{"down"};
inline const Direction DirectionNone{"none"};

struct InstructionTag {};
struct Instruction : TextValue<InstructionTag> {
  using TextValue::TextValue;
  Instruction(TextValue v) : TextValue(std::move(v)) {}  // NOLINT
  // True unless exactly "none" (the empty instruction is dirty).
  bool Dirty() const { return String() != "none"; }
};
inline const Instruction InstructionNone{"none"};
inline const Instruction InstructionNew{"new"};
inline const Instruction InstructionUpdate{"update"};
inline const Instruction InstructionUpdateMetadata{"update-metadata"};
inline const Instruction InstructionDelete{"delete"};
inline const Instruction InstructionRename{"rename"};
inline const Instruction InstructionChangeType{"change-type"};
inline const Instruction InstructionConflict{"conflict"};

struct SecondInstructionTag {};
using SecondInstruction = TextValue<SecondInstructionTag>;
inline const SecondInstruction SecondInstructionEncrypt{"encrypt"};
inline const SecondInstruction SecondInstructionDecrypt{"decrypt"};

struct ConflictResolverTag {};
using ConflictResolver = TextValue<ConflictResolverTag>;
inline const ConflictResolver ConflictResolverLocalFileAsConflictFile{"local-file-as-conflict-file"};
inline const ConflictResolver ConflictResolverRemoteFileAsConflictFile{"remote-file-as-conflict-file"};
// The two policies stand for themselves, the service's "create-conflict-file"
// is the remote-file policy, and anything else (case matters) is no policy.
ConflictResolver ParseConflictResolver(std::string_view text);

struct RemotePermissionLevelTag {};
using RemotePermissionLevel = TextValue<RemotePermissionLevelTag>;
inline const RemotePermissionLevel RemotePermissionReadWriteDelete{"read-write-delete"};
inline const RemotePermissionLevel RemotePermissionRead{"read"};

struct HashMethodTag {};
using HashMethod = TextValue<HashMethodTag>;
inline const HashMethod HashMethodMd5{"md5"};
inline const HashMethod HashMethodSha1{"sha1"};
inline const HashMethod HashMethodError{"error"};

}  // namespace orvane::structs
