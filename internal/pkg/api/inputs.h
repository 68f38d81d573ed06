// The input records of the control API's routes and their binding.
//
// Bodies are JSON objects keyed by the field names: keys match without
// regard to case and unknown keys are ignored. Query inputs use the field
// names as keys, and a list repeats its key. "Required" means: a text is not
// empty, a number is not 0, a list is present (an empty list passes, null
// does not). Ids of type BigInt take a JSON number or a quoted number.
//
// A number bound into an integer field must be a whole number within the
// field's range (read as every integer of our JSON is, see libs/core/json.h):
// a fraction, a value the field cannot hold (a negative one for an unsigned
// field) or a bool is a binding failure, never a silently cut or wrapped
// value. Directions and queues are taken exactly as
// listed ("up", "down"; "pending", "running", "unfinished", "success").
//
// Binding errors say what went wrong and at which byte, never the input
// itself: bodies can hold passwords and keys.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/pkg/bigint/bigint.h"
#include "internal/pkg/structs/records.h"
#include "libs/core/error.h"
#include "libs/core/json.h"

namespace orvane::api {

using bigint::BigInt;

// The most transfers of one direction that may run at once. Each runs on a
// thread of its own with its own connection; more than this only crowds
// the disk and the service.
inline constexpr int kMaxTransferConcurrency = 64;

// An optional bool of a JSON body: absent or null stays unset.
struct OptionalBool {
  std::optional<bool> value;
  bool operator==(const OptionalBool&) const = default;
};
void to_json(Json& j, const OptionalBool& b);
void from_json(const Json& j, OptionalBool& b);

struct pluginDLPInput {
  std::string ConfigFile;
  bool operator==(const pluginDLPInput&) const = default;
};
ORVANE_JSON(pluginDLPInput, ConfigFile)

struct speedLimitInput {
  uint64_t UploadLimit = 0;
  uint64_t DownloadLimit = 0;
  bool operator==(const speedLimitInput&) const = default;
};
ORVANE_JSON(speedLimitInput, UploadLimit, DownloadLimit)

// 0 or less: as many as the machine has processors.
struct transferLimitInput {
  int UploadConcurrentLimit = 0;  // at most kMaxTransferConcurrency
  int DownloadConcurrentLimit = 0;
  bool operator==(const transferLimitInput&) const = default;
};
ORVANE_JSON(transferLimitInput, UploadConcurrentLimit, DownloadConcurrentLimit)

struct fileCreateConfigInput {
  OptionalBool Override;
  bool operator==(const fileCreateConfigInput&) const = default;
};
ORVANE_JSON(fileCreateConfigInput, Override)

struct networkProxyInput {
  std::string Http;
  std::string Https;
  std::string NoProxy;
  std::string Username;
  std::string Password;
  bool operator==(const networkProxyInput&) const = default;
};
ORVANE_JSON(networkProxyInput, Http, Https, NoProxy, Username, Password)

struct initInput {
  std::string Endpoint;  // required
  std::string Username;
  std::string Password;
  std::string ClientUUID;  // required
  std::string AccessKey;
  std::string SecretKey;
  std::string Lang;         // required
  std::string AppVersion;   // required
  std::string ProjectName;  // required
  std::string Server;       // not used
  pluginDLPInput PluginDLP;
  speedLimitInput SpeedLimit;
  transferLimitInput TransferConcurrentLimit;
  fileCreateConfigInput FileCreateConfig;
  networkProxyInput NetworkProxy;
  bool ClearSyncRecords = false;
  std::map<std::string, std::string> HttpHeader;

  // The same login: endpoint, client, user name and keys. The password is
  // not compared (a changed password of the running login is no new login).
  bool Equal(const initInput& other) const;
};
ORVANE_JSON(initInput, Endpoint, Username, Password, ClientUUID, AccessKey, SecretKey, Lang, AppVersion,
                  ProjectName, Server, PluginDLP, SpeedLimit, TransferConcurrentLimit, FileCreateConfig, NetworkProxy,
                  ClearSyncRecords, HttpHeader)

struct createFolderInput {
  int SyncMode = 0;
  std::string FolderDbDir;
  std::string LocalRootPath;  // required
  std::string RemoteRootPath;
  BigInt RemoteRootPathID;
  std::vector<std::string> ExcludePaths;  // required
  std::string Scheduler;
  bool AutoBackup = false;
  bool AutoCreatePath = false;
  bool IgnoreExistError = false;
  std::string ExtraData;
  bool NeedEncrypt = false;
  std::vector<std::string> FilterByNames;
  int64_t FilterBySize = 0;
};
ORVANE_JSON(createFolderInput, SyncMode, FolderDbDir, LocalRootPath, RemoteRootPath, RemoteRootPathID,
                  ExcludePaths, Scheduler, AutoBackup, AutoCreatePath, IgnoreExistError, ExtraData, NeedEncrypt,
                  FilterByNames, FilterBySize)

struct folderPathInput {
  std::string LocalRootPath;  // required
};
ORVANE_JSON(folderPathInput, LocalRootPath)

struct excludePathInput {
  std::string LocalRootPath;              // required
  std::vector<std::string> ExcludePaths;  // required
};
ORVANE_JSON(excludePathInput, LocalRootPath, ExcludePaths)

// Query.
struct queryBlacklistInput {
  std::string LocalRootPath;  // required
  int64_t Offset = 0;
  int64_t Limit = 0;  // required
};
ORVANE_JSON(queryBlacklistInput, LocalRootPath, Offset, Limit)

// Query.
struct folderIdInput {
  uint64_t FolderId = 0;
};
ORVANE_JSON(folderIdInput, FolderId)

struct folderSettingInput {
  uint64_t FolderId = 0;
  structs::SyncSetting Setting;
};
ORVANE_JSON(folderSettingInput, FolderId, Setting)

struct changeFolderPathInput {
  uint64_t FolderId = 0;
  std::string LocalPath;
};
ORVANE_JSON(changeFolderPathInput, FolderId, LocalPath)

struct langInput {
  std::string Lang;  // required
};
ORVANE_JSON(langInput, Lang)

// Query.
struct syncLogQueryInput {
  int64_t Offset = 0;
  int64_t Limit = 0;  // required
  int SyncMode = 0;
  bool Full = false;  // not used by the listing
};
ORVANE_JSON(syncLogQueryInput, Offset, Limit, SyncMode, Full)

// Query.
struct folderLogQueryInput {
  uint64_t FolderId = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;  // required
};
ORVANE_JSON(folderLogQueryInput, FolderId, Offset, Limit)

struct directionInput {
  std::string Direction;  // "up" or "down"
};
ORVANE_JSON(directionInput, Direction)

struct TransferFileSource {
  std::string Path;
  BigInt RemoteFileId;
  BigInt VersionId;
  bool IsLibraryFile = false;
};
ORVANE_JSON(TransferFileSource, Path, RemoteFileId, VersionId, IsLibraryFile)

struct TransferFileDest {
  std::string Path;
  BigInt RemoteFileId;
  bool IsLibraryFile = false;
};
ORVANE_JSON(TransferFileDest, Path, RemoteFileId, IsLibraryFile)

struct encryptInput {
  std::string Scheme;
  std::string Password;
};
ORVANE_JSON(encryptInput, Scheme, Password)

struct fileTransferRequest {
  std::vector<TransferFileSource> Src;
  TransferFileDest Dest;
  encryptInput Encrypt;
};
ORVANE_JSON(fileTransferRequest, Src, Dest, Encrypt)

struct fileEditAtLocalRequest {
  TransferFileSource Src;
};
ORVANE_JSON(fileEditAtLocalRequest, Src)

// Query.
struct folderListInput {
  std::vector<int> SyncMode;
};
ORVANE_JSON(folderListInput, SyncMode)

// Query.
struct syncModeInput {
  int SyncMode = 0;
};
ORVANE_JSON(syncModeInput, SyncMode)

struct taskIdInput {
  std::string Direction;  // "up" or "down"
  uint64_t TaskId = 0;
};
ORVANE_JSON(taskIdInput, Direction, TaskId)

struct transferListInput {
  std::string Direction;  // "up" or "down"
  std::string Queue;  // "pending", "running", "unfinished" or "success"
  int Offset = 0;
  int Size = 0;
};
ORVANE_JSON(transferListInput, Direction, Queue, Offset, Size)

struct clearTaskInput {
  int Typ = 0;  // not used
};
ORVANE_JSON(clearTaskInput, Typ)

// A parsed query string: every value of each key, in order.
using Query = std::map<std::string, std::vector<std::string>>;

namespace detail {
// Parses a body that must be a JSON object; errors name the byte offset.
Result<Json> parseBody(std::string_view body);
// The required rules and the allowed values; raw is the parsed body (for
// the presence of lists).
Error checkInput(const Json& raw, const initInput& in);
Error checkInput(const Json& raw, const createFolderInput& in);
Error checkInput(const Json& raw, const folderPathInput& in);
Error checkInput(const Json& raw, const excludePathInput& in);
Error checkInput(const Json& raw, const langInput& in);
Error checkInput(const Json& raw, const directionInput& in);
Error checkInput(const Json& raw, const taskIdInput& in);
Error checkInput(const Json& raw, const transferListInput& in);
Error checkInput(const Json& raw, const transferLimitInput& in);
template <typename T>
Error checkInput(const Json&, const T&) {
  return {};
}
// Query binders.
Error bindQuery(const Query& q, queryBlacklistInput& in);
Error bindQuery(const Query& q, folderIdInput& in);
Error bindQuery(const Query& q, syncLogQueryInput& in);
Error bindQuery(const Query& q, folderLogQueryInput& in);
Error bindQuery(const Query& q, folderListInput& in);
Error bindQuery(const Query& q, syncModeInput& in);
// A decoding failure, reduced to its category (nlohmann's) or to the field
// and its rule (ours).
Error decodeError(const std::exception& e);
}  // namespace detail

// Binds a JSON body into T and checks the required rules and the allowed
// values.
template <typename T>
Result<T> BindJson(std::string_view body) {
  auto raw = detail::parseBody(body);
  if (!raw) return Fail(raw.error());
  T out{};
  try {
    raw->get_to(out);
  } catch (const std::exception& e) {
    return Fail(detail::decodeError(e));
  }
  if (Error err = detail::checkInput(*raw, out)) return Fail(err);
  return out;
}

// Binds a query into T and checks the required rules.
template <typename T>
Result<T> BindQuery(const Query& q) {
  T out{};
  if (Error err = detail::bindQuery(q, out)) return Fail(err);
  return out;
}

}  // namespace orvane::api
