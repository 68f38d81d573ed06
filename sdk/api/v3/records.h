// The records of the service client's login, metadata, listing and file
// calls. Field names are the JSON keys (decoding ignores their case); the
// query forms list the parameters a GET sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/core/json.h"
#include "sdk/query.h"
#include "sdk/values.h"

namespace orvane::sdk::v3 {

// ---- login --------------------------------------------------------------

struct AesKI {
  std::string K;
  std::string I;
};
// The list decides what is converted: a field added to the struct but not here is neither written
// nor read. The same holds for the other lists in this header.
ORVANE_JSON(AesKI, K, I)

struct OsInfo {
  // These defaults mean a record nobody fills in still carries a text in each field, not an empty
  // one.
  std::string OSType = "not-set";
  std::string OSPlatform = "not-set";
  std::string OSArch = "not-set";
  std::string OSRelease = "not-set";
};
ORVANE_JSON(OsInfo, OSType, OSPlatform, OSArch, OSRelease)

struct DevInfo {
  OsInfo Info;
  std::string Name = "sdk";
  int32_t Type = 1;
  // At login this is the client's configured ClientID.
  std::string AppId;
  std::string Verification;
};
ORVANE_JSON(DevInfo, Info, Name, Type, AppId, Verification)

struct LoginInfo {
  std::string U;
  std::string P;
  // The member bears its type's name, so the type is qualified. Unqualified, the name would change
  // its meaning within the struct, which the language does not allow. The same pattern recurs in
  // the records below.
  v3::DevInfo DevInfo;
};
ORVANE_JSON(LoginInfo, U, P, DevInfo)

struct LoginReq {
  std::string Data;
  std::string Info;
};
// A form, not JSON: the login body holds Data first and Info second, in the order of this list.
ORVANE_QUERY(LoginReq, Data, Info)

struct LoginContent {
  // Base64 of the encrypted token. Login decodes it, decrypts it and parses the result as JSON; a
  // failure at any of these steps fails the login and leaves the session's token as it was.
  std::string Data;
};
ORVANE_JSON(LoginContent, Data)

struct ServerKeyContent {
  // A PEM text. It stays empty when the service answers with an error envelope, which is no error
  // for the key call itself; the login then fails at the key step.
  std::string Key;
};
ORVANE_JSON(ServerKeyContent, Key)

struct RefreshInput {
  double T = 0;
};
ORVANE_QUERY(RefreshInput, T)

// ---- account and tenant ---------------------------------------------------

struct SpaceInfo {
  // 64 bits are needed: a quota of 1 << 40 does not fit in 32.
  int64_t Max = 0;
  int64_t Used = 0;
};
ORVANE_JSON(SpaceInfo, Max, Used)

struct AccountInfo {
  int64_t UserId = 0;
  std::string UUID;
  std::string UserName;
  std::string UserNick;
  v3::SpaceInfo SpaceInfo;
};
ORVANE_JSON(AccountInfo, UserId, UUID, UserName, UserNick, SpaceInfo)

struct ExtendOptions {
  // Most options arrive as text, even those named like switches or counts. A text such as "0" or
  // "false" is not empty, so test its content and not merely whether it is there.
  std::string UploadMaxNum;
  std::string DownloadMaxNum;
  std::string SmallFileUploadNum;
  std::string OrgEnabled;
  std::string UserGroupEnableListAllUser;
  std::string FileSecuritySettingInOrg;
  std::string MessageEnabled;
  std::string PersonalFileEnabled;
  std::string OrganizationEnabled;
  std::string LibraryEnabled;
  std::string UserGroupEnabled;
  std::string LinkEnabled;
  std::string ShareEnabled;
  std::string MyFavoriteEnabled;
  std::string TolvexarClientDownloadJump;
  std::string UgTransferEnabled;
  std::string FileEncryptEnabled;
  std::string LoginBySmsVerificationCode;
  std::string HelpDocDownloadEnabled;
  std::string MsgSendFileEnabled;
  std::string TenantEnabled;
  std::string MustLoginToPreviewFileOnLink;
  // Held as raw JSON, so its shape places no demand on the decoding of the other options.
  Json LnServersAddress;  // accepted, never read
  int64_t NimboraFsUploadRetryCount = 0;
  Int UploadFileSizeLimit;
  StringArray UploadFileFormatBlacklist;
  std::string NimboraFsDepartDisplayMode;
  std::string OrvaneConflictResolver;
  Int PubLibId;
};
ORVANE_JSON(ExtendOptions, UploadMaxNum, DownloadMaxNum, SmallFileUploadNum, OrgEnabled, UserGroupEnableListAllUser,
            FileSecuritySettingInOrg, MessageEnabled, PersonalFileEnabled, OrganizationEnabled, LibraryEnabled,
            UserGroupEnabled, LinkEnabled, ShareEnabled, MyFavoriteEnabled, TolvexarClientDownloadJump,
            UgTransferEnabled, FileEncryptEnabled, LoginBySmsVerificationCode, HelpDocDownloadEnabled,
            MsgSendFileEnabled, TenantEnabled, MustLoginToPreviewFileOnLink, LnServersAddress,
            NimboraFsUploadRetryCount, UploadFileSizeLimit, UploadFileFormatBlacklist, NimboraFsDepartDisplayMode,
            OrvaneConflictResolver, PubLibId)

struct AppInfo {
  std::string NameZh;
  std::string NameEn;
  std::string Title;
  std::string LogoUrl;
  std::string LogoUrlEn;
  std::string LogoUrlTw;
  std::string CompanyName;
  std::string DomainName;
  bool CanLinkPublic = false;
  bool CanLinkPrivate = false;
  // A number here, while ExtendOptions has a text of the same name. They are separate keys at
  // different levels of the reply, and nothing here keeps them equal.
  int32_t UploadMaxNum = 0;
  std::string DataSourceName;
  v3::ExtendOptions ExtendOptions;
};
ORVANE_JSON(AppInfo, NameZh, NameEn, Title, LogoUrl, LogoUrlEn, LogoUrlTw, CompanyName, DomainName, CanLinkPublic,
            CanLinkPrivate, UploadMaxNum, DataSourceName, ExtendOptions)

// ---- files ------------------------------------------------------------------

// The kind of an entry: 0 a file, every positive value folder-like, negative
// values neither.
using FileType = int32_t;
// A constant to compare with, not a function like IsDir: write t == IsFile. Used alone as a
// condition it is always false.
inline constexpr FileType IsFile = 0;
// IsDir(29) is true, IsDir(0) and IsDir(-1) are false. A false result therefore does not prove a
// file; compare with IsFile for that.
inline bool IsDir(FileType t) { return t > 0; }

struct FileSignature {
  std::string Algorithm;
  std::string Hash;
  // Gives the hash alone. The algorithm is dropped, so texts from signatures of different
  // algorithms should not be compared.
  std::string String() const { return Hash; }
};
ORVANE_JSON(FileSignature, Algorithm, Hash)

struct FileTag {
  int32_t TagId = 0;
  std::string TagName;
};
ORVANE_JSON(FileTag, TagId, TagName)

struct FileInfo {
  // The entry's own id. The V2, V3 and library records call the same thing FileId, and since these
  // names are the JSON keys, the records cannot be decoded from one another's replies.
  int64_t Id = 0;
  int64_t UserId = 0;
  std::string FileName;
  int64_t VersionId = 0;
  int64_t FileSize = 0;
  v3::FileType FileType = 0;
  int64_t CreateTime = 0;
  int64_t LastModifyTime = 0;
  int64_t ParentFileId = 0;
  int64_t UploadTime = 0;
  std::string OwnerNick;
  std::string CreatorNick;
  std::string MimeType;
  int32_t DownloadCount = 0;
  // Separate from the plain Hash below. A record made by FileMetadataV2::To has neither, so an
  // empty hash there says nothing about the file.
  v3::FileSignature FileSignature;
  std::string Hash;
  bool CanDelete = false;
  bool CanCreateShare = false;
  bool CanCreateShareLink = false;
  bool IsShared = false;
  bool IsCollected = false;
  bool HasLinkShare = false;
  std::string KeyId;
  std::string EncryptionKey;
  bool IsEncrypted = false;
  int32_t CommentCount = 0;
  std::vector<FileTag> FileTags;
  int64_t RowUpdatedAt = 0;
};
ORVANE_JSON(FileInfo, Id, UserId, FileName, VersionId, FileSize, FileType, CreateTime, LastModifyTime, ParentFileId,
            UploadTime, OwnerNick, CreatorNick, MimeType, DownloadCount, FileSignature, Hash, CanDelete,
            CanCreateShare, CanCreateShareLink, IsShared, IsCollected, HasLinkShare, KeyId, EncryptionKey, IsEncrypted,
            CommentCount, FileTags, RowUpdatedAt)

struct PathStackTuple {
  int64_t Id = 0;
  // Decides whether String leaves out the first tuple, so a stack built by hand needs it set for
  // the space's root.
  v3::FileType FileType = 0;
  std::string Name;
};
ORVANE_JSON(PathStackTuple, Id, FileType, Name)

// From the root down to the entry's folder.
using PathStack = std::vector<PathStackTuple>;
// "/" and each name; a leading tuple of type 29 (the space's root) is
// skipped; an empty result is "/".
std::string String(const PathStack& stack);

// Both ids stay 0 when the reply leaves this part out.
struct InOrganization {
  int64_t OrganizationFileId = 0;
  int64_t OrganizationId = 0;
};
ORVANE_JSON(InOrganization, OrganizationFileId, OrganizationId)

struct FileVerbose {
  // The extra level mirrors the JSON, where the ids sit at Verbose.InOrganization inside the
  // metadata.
  v3::InOrganization InOrganization;
};
ORVANE_JSON(FileVerbose, InOrganization)

struct FileMetadata {
  FileInfo Metadata;
  v3::PathStack PathStack;
  // Left at its defaults in a record that comes from FileMetadataV2::To, so zero ids there mean
  // not known.
  FileVerbose Verbose;
};
ORVANE_JSON(FileMetadata, Metadata, PathStack, Verbose)

struct FileInfoV2 {
  // Becomes Id in the full record.
  int64_t FileId = 0;
  int64_t UserId = 0;
  std::string FileName;
  int64_t VersionId = 0;
  int64_t FileSize = 0;
  // 64 bits wide here but 32 in FileInfo; To casts it, and passing it straight to IsDir narrows it
  // as well.
  int64_t FileType = 0;
  int64_t CreateTime = 0;
  int64_t LastModifyTime = 0;
  // Not carried over by To, so read it from this record before converting.
  std::string Hash;
  int64_t UploadTime = 0;
  int64_t RowUpdatedAt = 0;
};
ORVANE_JSON(FileInfoV2, FileId, UserId, FileName, VersionId, FileSize, FileType, CreateTime, LastModifyTime, Hash,
            UploadTime, RowUpdatedAt)

struct FileInfoV3 {
  // The one field this record has beyond FileInfoV2. It tells the parent of each entry, which the
  // V2 record cannot; there is no conversion to FileInfo for this form.
  int64_t ParentFileId = 0;
  int64_t FileId = 0;
  int64_t UserId = 0;
  std::string FileName;
  int64_t VersionId = 0;
  int64_t FileSize = 0;
  int64_t FileType = 0;
  int64_t CreateTime = 0;
  int64_t LastModifyTime = 0;
  std::string Hash;
  int64_t UploadTime = 0;
  int64_t RowUpdatedAt = 0;
};
ORVANE_JSON(FileInfoV3, ParentFileId, FileId, UserId, FileName, VersionId, FileSize, FileType, CreateTime,
            LastModifyTime, Hash, UploadTime, RowUpdatedAt)

struct FileMetadataV2 {
  FileInfoV2 Metadata;
  v3::PathStack PathStack;
  // The full record: the parent is unknown (-1) and the hash is left empty.
  FileMetadata To() const;
};
ORVANE_JSON(FileMetadataV2, Metadata, PathStack)

struct LibraryFileInfo {
  int64_t FileId = 0;
  int64_t UserId = 0;
  std::string FileName;
  int64_t FileSize = 0;
  v3::FileType FileType = 0;
  int64_t VersionId = 0;
  // Decoded on its own beside FileType; nothing here makes the two agree.
  bool IsFolder = false;
  bool IsShared = false;
  int64_t LastModifyTime = 0;
  int64_t CreateTime = 0;
  bool IsCollected = false;
  int64_t UploadTime = 0;
  int64_t RowUpdatedAt = 0;
};
ORVANE_JSON(LibraryFileInfo, FileId, UserId, FileName, FileSize, FileType, VersionId, IsFolder, IsShared,
            LastModifyTime, CreateTime, IsCollected, UploadTime, RowUpdatedAt)

struct FileList {
  // Separate from List's size, which counts only the entries held here.
  int64_t TotalCount = 0;
  v3::PathStack PathStack;
  std::vector<FileInfo> List;
};
ORVANE_JSON(FileList, TotalCount, PathStack, List)

struct FileListV2 {
  // Unlike FileList there is no total, so a caller paging through the entries has none to compare
  // its progress with.
  v3::PathStack PathStack;
  std::vector<FileInfoV2> List;
};
ORVANE_JSON(FileListV2, PathStack, List)

struct FileListV3 {
  v3::PathStack PathStack;
  std::vector<FileInfoV3> List;
};
ORVANE_JSON(FileListV3, PathStack, List)

struct LibraryFileList {
  v3::PathStack PathStack;
  std::vector<LibraryFileInfo> List;
};
ORVANE_JSON(LibraryFileList, PathStack, List)

// ---- listing parameters ---------------------------------------------------

using FileSortType = int32_t;
using OrderType = int32_t;

// Offset and Limit select the page. The default Limit is 0, so a caller who wants a certain page
// size sets it.
struct FileListOp {
  int64_t FileId = 0;
  int64_t Offset = 0;
  int32_t Limit = 0;
  FileSortType Sort = 0;
  OrderType Order = 0;
  bool Small = false;
};
ORVANE_QUERY(FileListOp, FileId, Offset, Limit, Sort, Order, Small)

struct FileListOpV2 {
  int64_t FileId = 0;
  int64_t Offset = 0;
  int32_t Limit = 0;
  FileSortType Sort = 0;
  OrderType Order = 0;
  // The switches of this form are numbers, where FileListOp's Small is a bool.
  int32_t ShowCollectionsOnly = 0;
  int32_t NeedFileTags = 0;
  int32_t NeedCollectedTag = 0;
  int32_t NeedHash = 0;
};
ORVANE_QUERY(FileListOpV2, FileId, Offset, Limit, Sort, Order, ShowCollectionsOnly, NeedFileTags, NeedCollectedTag,
             NeedHash)

struct FileListBatchOp {
  // The folder to list goes by this name here, and by FileId in the other file listings.
  int64_t ParentFileId = 0;
  int64_t Offset = 0;
  int32_t Limit = 0;
  int32_t NeedHash = 0;
};
ORVANE_QUERY(FileListBatchOp, ParentFileId, Offset, Limit, NeedHash)

struct LibraryFileListOp {
  int64_t FileId = 0;
  int64_t Offset = 0;
  int32_t Limit = 0;
};
ORVANE_QUERY(LibraryFileListOp, FileId, Offset, Limit)

struct OrganizationFileListOp : FileListOp {
  // Added to the inherited listing parameters by the ToQuery below. The base's list does not know
  // this field.
  int64_t OrgId = 0;
};
// Takes the parameters of the plain listing and appends the organisation's id, so a parameter
// added to FileListOp's list is sent here too.
inline QueryParams ToQuery(const OrganizationFileListOp& in) {
  // The cast picks the base's overload. Without it the call would choose this very function and
  // recurse without end.
  QueryParams q = ToQuery(static_cast<const FileListOp&>(in));
  q.Add("OrgId", in.OrgId);
  return q;
}

struct OrganizationInput {
  int64_t Offset = 0;
  // 64 bits here and in the version listing, but 32 in the file listings above; mind the narrowing
  // when a value is passed between them.
  int64_t Limit = 0;
  int64_t ParentOrgId = 0;
};
ORVANE_QUERY(OrganizationInput, Offset, Limit, ParentOrgId)

struct FileVersionListInput {
  int64_t FileId = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;
};
ORVANE_QUERY(FileVersionListInput, FileId, Offset, Limit)

// ---- organisations and groups ---------------------------------------------

struct CreatorInfo {
  int64_t UserId = 0;
  std::string UserName;
  std::string UserNick;
  int64_t RoleId = 0;
};
ORVANE_JSON(CreatorInfo, UserId, UserName, UserNick, RoleId)

struct OrgMetadata {
  int64_t OrgId = 0;
  std::string OrgName;
  // A file id, distinct from OrgId above; the two are not interchangeable in calls that take one
  // of them.
  int64_t FileId = 0;
  int64_t CreatedTime = 0;
  v3::CreatorInfo CreatorInfo;
  int64_t CurrentUserRoleId = 0;
  bool IsJoined = false;
  bool IsCreator = false;
  int64_t MaxSpace = 0;
  int64_t UsedSpace = 0;
  int64_t RowUpdatedAt = 0;
};
ORVANE_JSON(OrgMetadata, OrgId, OrgName, FileId, CreatedTime, CreatorInfo, CurrentUserRoleId, IsJoined, IsCreator,
            MaxSpace, UsedSpace, RowUpdatedAt)

struct OrgList {
  int64_t TotalCount = 0;
  std::vector<OrgMetadata> List;
};
ORVANE_JSON(OrgList, TotalCount, List)

struct GroupMetadata {
  int64_t Id = 0;
  std::string FileName;
  v3::FileType FileType = 0;
  std::string Description;
  int64_t CreatorId = 0;
  // Distinct from the group's own Id, although both are plain 64-bit numbers and the compiler
  // cannot catch a mix-up.
  int64_t FileId = 0;
  int64_t PreAllocated = 0;
  int64_t DomainId = 0;
  int64_t CreateTime = 0;
  int64_t UpdateTime = 0;
  // The role as text; UserRoleId below is a number, and nothing here ties the two together.
  std::string CurrentUserRole;
  std::string CreatorNick;
  std::string Email;
  int64_t UsedSpace = 0;
  int64_t TotalSpace = 0;
  int32_t MemberNum = 0;
  bool IsCreator = false;
  int64_t UserRoleId = 0;
  int64_t RowUpdatedAt = 0;
};
ORVANE_JSON(GroupMetadata, Id, FileName, FileType, Description, CreatorId, FileId, PreAllocated, DomainId, CreateTime,
            UpdateTime, CurrentUserRole, CreatorNick, Email, UsedSpace, TotalSpace, MemberNum, IsCreator, UserRoleId,
            RowUpdatedAt)

struct GroupList {
  int64_t TotalCount = 0;
  std::vector<GroupMetadata> List;
};
ORVANE_JSON(GroupList, TotalCount, List)

// ---- versions and objects -------------------------------------------------

struct VersionCreator {
  std::string Nick;
  int64_t UserId = 0;
};
ORVANE_JSON(VersionCreator, Nick, UserId)

struct FileVersion {
  std::string Type;
  // The id a download takes in DownloadInput::VersionId to fetch one particular version.
  int64_t VersionId = 0;
  std::string DeviceName;
  int64_t FileSize = 0;
  VersionCreator Creator;
  std::string MimeType;
  std::string Signature;
  int64_t CreateTime = 0;
  std::string Bucket;
};
ORVANE_JSON(FileVersion, Type, VersionId, DeviceName, FileSize, Creator, MimeType, Signature, CreateTime, Bucket)

struct FileVersionList {
  int64_t TotalCount = 0;
  std::vector<FileVersion> List;
};
ORVANE_JSON(FileVersionList, TotalCount, List)

struct FileObjectInfo {
  int64_t FileId = 0;
  // With Bucket, this locates the stored object: in a bundle download the hash is passed as the
  // item's ObjectKey.
  std::string Hash;
  std::string Bucket;
};
ORVANE_JSON(FileObjectInfo, FileId, Hash, Bucket)

// One permission letter or word of the service.
using FilePermission = std::string;

// ---- changing calls -------------------------------------------------------

struct MkdirInput {
  int64_t ParentFileId = 0;
  std::string FileName;
  int64_t SetLastModifyTime = 0;  // Unix seconds; not sent when 0
};
// Written by hand because one key is conditional; a macro list has no place for that rule. A new
// field needs a line in both functions.
void to_json(Json& j, const MkdirInput& in);
void from_json(const Json& j, MkdirInput& in);

using AutoRename = int32_t;

struct MoveInput {
  int64_t SourceID = 0;      // JSON "Source"
  int64_t TargetPathID = 0;  // JSON "Target"
  v3::AutoRename AutoRename = 0;
  std::string Rename;  // empty keeps the name (and is still sent)
};
// Written by hand because the keys Source and Target differ from the field names. Renaming a field
// leaves the JSON as it is; changing a key must be done in the writer and the reader.
void to_json(Json& j, const MoveInput& in);
void from_json(const Json& j, MoveInput& in);

// Has no Rename, unlike MoveInput: a copy cannot be given a name of the caller's choice in the
// same call.
struct CopyInput {
  int64_t SourceID = 0;      // JSON "Source"
  int64_t TargetPathID = 0;  // JSON "Target"
  v3::AutoRename AutoRename = 0;
};
void to_json(Json& j, const CopyInput& in);
void from_json(const Json& j, CopyInput& in);

// Sent as query parameters, while the other changing calls here have JSON forms.
struct RemoveInput {
  int64_t FileId = 0;
};
ORVANE_QUERY(RemoveInput, FileId)

struct RemoveInfo {
  // Still 0 after a reply that was not an object, so in a fresh record 0 can mean that the service
  // named no folder.
  int64_t ParentFolderId = 0;
  int64_t ParentFolderUpdatedAt = 0;
};
// Writes an object in every case, even with both fields 0, so what it writes can be read back.
void to_json(Json& j, const RemoveInfo& in);
// Only an object is read; null, a list, a number or a text leave the fields
// as they are, since the service answers a delete with any of these.
void from_json(const Json& j, RemoveInfo& in);

using LockFileType = std::string;

struct LockFileInput {
  int64_t FileId = 0;
  LockFileType Type;
  int32_t Expire = 0;
};
ORVANE_JSON(LockFileInput, FileId, Type, Expire)

struct UnlockFileInput {
  int64_t FileId = 0;
  LockFileType Type;
  // A number in the JSON, not true or false; the same goes for IsSelf in FileLockInfo.
  int32_t IsForce = 0;
};
ORVANE_JSON(UnlockFileInput, FileId, Type, IsForce)

struct FileLockResult {
  int64_t FileId = 0;
  int64_t VersionId = 0;
};
ORVANE_JSON(FileLockResult, FileId, VersionId)

struct LockDeviceInfo {
  std::string Name;
  std::string DevUuid;
};
ORVANE_JSON(LockDeviceInfo, Name, DevUuid)

struct FileLockInfo {
  int64_t FileId = 0;
  int64_t VersionId = 0;
  // The same text type that the lock and unlock inputs use, so a value read here can be passed to
  // them without conversion.
  LockFileType Type;
  std::string UserName;
  LockDeviceInfo DeviceInfo;
  int32_t IsSelf = 0;
  std::string Msg;
};
ORVANE_JSON(FileLockInfo, FileId, VersionId, Type, UserName, DeviceInfo, IsSelf, Msg)

}  // namespace orvane::sdk::v3
