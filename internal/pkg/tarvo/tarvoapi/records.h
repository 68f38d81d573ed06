// The request and reply records of the second service.
//
// Members carry the service's JSON keys as their names, so the records are
// written with exactly the keys the service reads. Ids the service may send
// as a number or as a quoted number are BigInt (0 when absent).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/bigint/bigint.h"
#include "libs/core/io.h"
#include "libs/core/json.h"
#include "sdk/query.h"
#include "sdk/transport/stream.h"

namespace orvane::tarvo::tarvoapi {

using bigint::BigInt;

using Source = int32_t;
using Type = int32_t;
using TargetType = int32_t;
using TaskStatus = int32_t;
using IsFolderFlag = int32_t;
using TaskType = std::string;
using Opertype = std::string;

inline const TaskType TaskTypeMove = "MOVE";
inline const TaskType TaskTypeDelete = "DELETE";

// The envelope that heads every reply; only code 200 is success.
struct BaseResponse {
  int32_t code = 0;
  std::string message;
  // No error for code 200; otherwise the service error of the envelope.
  Error Err() const;
};
ORVANE_JSON(BaseResponse, code, message)

// ---- requests ----------------------------------------------------------------

struct loginByPasswordInput {
  std::string account;
  std::string password;
  std::string phone;
  std::string random;
  std::string time;
  std::string sign;
};
ORVANE_JSON(loginByPasswordInput, account, password, phone, random, time, sign)

struct FileInfoInput {
  int64_t fileId = 0;
  std::string filePath;
  Source source = 0;
  int32_t cloudId = 0;
  Type type = 0;
};
ORVANE_JSON(FileInfoInput, fileId, filePath, source, cloudId, type)

// "fileId" (the folder's id) is left out when 0.
struct FolderInfoInput {
  int64_t fileId = 0;
  Source source = 0;
  int32_t cloudId = 0;
  Type type = 0;
};
void to_json(Json& j, const FolderInfoInput& t);
void from_json(const Json& j, FolderInfoInput& t);

struct ListInput {
  bool descending = false;
  int32_t fileType = 0;
  int64_t folderId = 0;
  int32_t pageNum = 0;
  int32_t pageSize = 0;
  std::string remark;
  Source source = 0;
  std::string cloudId;
  Type type = 0;
};
ORVANE_JSON(ListInput, descending, fileType, folderId, pageNum, pageSize, remark, source, cloudId, type)

struct MkdirInput {
  int64_t ParentFolderId = 0;  // the service spells this key with a capital
  std::string relativePath;
  std::string folderName;
  Source source = 0;
  std::string cloudId;
};
ORVANE_JSON(MkdirInput, ParentFolderId, relativePath, folderName, source, cloudId)

struct RenameFileInput {
  int64_t fileId = 0;
  std::string destFileName;
  Type type = 0;
  Source source = 0;
  int32_t cloudId = 0;
};
ORVANE_JSON(RenameFileInput, fileId, destFileName, type, source, cloudId)

struct RenameFolderInput {
  int64_t folderId = 0;
  std::string destFolderName;
  Type type = 0;
  Source source = 0;
  int32_t cloudId = 0;
};
ORVANE_JSON(RenameFolderInput, folderId, destFolderName, type, source, cloudId)

struct DeleteTaskInfo {
  int64_t fileId = 0;
  int32_t fileType = 0;
  IsFolderFlag isFolder = 0;
  int32_t fileSize = 0;
};
ORVANE_JSON(DeleteTaskInfo, fileId, fileType, isFolder, fileSize)

struct DeleteInput {
  Type type = 0;
  Source source = 0;
  int32_t cloudId = 0;
  DeleteTaskInfo taskInfos;  // one object, not a list
};
ORVANE_JSON(DeleteInput, type, source, cloudId, taskInfos)

struct TaskDetail {
  IsFolderFlag isFolder = 0;
  int64_t fileId = 0;
  std::string fileName;
};
ORVANE_JSON(TaskDetail, isFolder, fileId, fileName)

struct TaskInput {
  std::string userOrCloudId;
  Source source = 0;
  TaskType taskType;
  Source targetSource = 0;
  std::string targetUserOrCloudId;
  TargetType targetType = 0;
  int64_t targetFolderId = 0;
  std::vector<TaskDetail> taskStatusDetailDTOList;
};
ORVANE_JSON(TaskInput, userOrCloudId, source, taskType, targetSource, targetUserOrCloudId, targetType, targetFolderId,
            taskStatusDetailDTOList)

struct CancelTaskInput {
  TaskType taskType;
  std::string taskId;
};
ORVANE_JSON(CancelTaskInput, taskType, taskId)

struct CheckTaskInput {
  TaskType taskType;
  std::string taskId;
  TargetType targetType = 0;
};
ORVANE_JSON(CheckTaskInput, taskType, taskId, targetType)

struct S3InitInput {
  int64_t parentFolderId = 0;
  std::string fileName;
  std::string fileMd5;
  int64_t fileSize = 0;
  std::string sliceMd5;
  int64_t sliceSize = 0;
  std::string limitrate;
  std::string token;
  Source source = 0;
  int64_t cloudId = 0;
};
ORVANE_JSON(S3InitInput, parentFolderId, fileName, fileMd5, fileSize, sliceMd5, sliceSize, limitrate, token, source,
            cloudId)

struct S3GetUploadUrlInput {
  Source source = 0;
  int64_t cloudId = 0;
  std::string uploadFileId;
  std::string partInfo;
  std::string token;
};
ORVANE_JSON(S3GetUploadUrlInput, source, cloudId, uploadFileId, partInfo, token)

struct S3MultipartCommitInput {
  Source source = 0;
  Opertype opertype;
  std::string uploadFileId;
  std::string isLog;
};
ORVANE_JSON(S3MultipartCommitInput, source, opertype, uploadFileId, isLog)

// RangeStart and RangeEnd pick the bytes of the ranged GET; they are never
// sent to the service. RangeStart below 0 asks for the whole file, RangeEnd
// below 0 for everything from RangeStart on.
struct DownloadInput {
  int64_t fileId = 0;
  bool ifShort = false;
  int32_t forcedGet = 0;
  Source source = 0;
  int32_t cloudId = 0;
  int64_t RangeStart = 0;
  int64_t RangeEnd = -1;
};
void to_json(Json& j, const DownloadInput& t);
void from_json(const Json& j, DownloadInput& t);
sdk::QueryParams ToQuery(const DownloadInput& t);

// ---- replies -----------------------------------------------------------------

struct AccountInfo {
  BigInt userId;
};
ORVANE_JSON(AccountInfo, userId)

struct RootFileInfo {
  std::string id;
  std::string folderId;
  std::string name;
  std::string path;
  int32_t catalogueType = 0;
  int32_t cloudType = 0;
  std::string createTime;
  int32_t fileOrAlbum = 0;
  int32_t isDel = 0;
  std::string updateTime;
  std::string userId;
};
ORVANE_JSON(RootFileInfo, id, folderId, name, path, catalogueType, cloudType, createTime, fileOrAlbum, isDel,
            updateTime, userId)

struct LoginInfo {
  std::string userId;
  std::vector<RootFileInfo> userCloudStorageRelations;
  std::string token;
};
ORVANE_JSON(LoginInfo, userId, userCloudStorageRelations, token)

struct FileInfo {
  BigInt id;
  std::string name;
  BigInt rev;
  int64_t size = 0;
  std::string lastOpTime;
  std::string createDate;
  std::string md5;
  BigInt parentId;
  int32_t mediaType = 0;
  int32_t starLabel = 0;
  bool isCollect = false;
};
ORVANE_JSON(FileInfo, id, name, rev, size, lastOpTime, createDate, md5, parentId, mediaType, starLabel, isCollect)

struct FileListAO {
  int32_t fileListSize = 0;
  int32_t count = 0;
  std::vector<FileInfo> folderList;
  std::vector<FileInfo> fileList;
};
ORVANE_JSON(FileListAO, fileListSize, count, folderList, fileList)

struct ListResult {
  std::string lastRev;
  FileListAO fileListAO;
};
ORVANE_JSON(ListResult, lastRev, fileListAO)

struct TaskResult {
  std::vector<std::string> taskIdList;
  std::string taskType;
  std::string targetFolderId;
};
ORVANE_JSON(TaskResult, taskIdList, taskType, targetFolderId)

struct TaskInfo {
  int64_t failedCount = 0;
  int64_t subTaskCount = 0;
  int64_t skipCount = 0;
  int64_t successedCount = 0;
  std::string taskId;
  TaskStatus taskStatus = 0;
  // The task has ended (successfully, cancelled or failed).
  bool IsEnd() const { return taskStatus > 3; }
};
ORVANE_JSON(TaskInfo, failedCount, subTaskCount, skipCount, successedCount, taskId, taskStatus)

struct S3InitOutput {
  std::string uploadHost;
  std::string uploadType;
  std::string fileDataExists;
  std::string uploadFileId;
  // The service already holds the data: exactly "1".
  bool IsDataExist() const { return fileDataExists == "1"; }
};
ORVANE_JSON(S3InitOutput, uploadHost, uploadType, fileDataExists, uploadFileId)

struct S3UploadUrlParam {
  std::string authorization;
  std::string date;
  std::string uploadId;
  std::string httpURL;
  Json partSize;  // the service sends a number or a text
  std::string partMD5;
  int32_t partNumber = 0;
  std::string expireTime;
  std::string httpMethod;
  std::string contentType;
  std::string limitrate;
};
ORVANE_JSON(S3UploadUrlParam, authorization, date, uploadId, httpURL, partSize, partMD5, partNumber, expireTime,
            httpMethod, contentType, limitrate)

struct S3MultipartCommitOutput {
  std::string createDate;
  std::string fileMd5;
  std::string fileName;
  BigInt fileSize;
  BigInt rev;
  BigInt userFileId;
  std::string userId;
};
ORVANE_JSON(S3MultipartCommitOutput, createDate, fileMd5, fileName, fileSize, rev, userFileId, userId)

struct DownloadUrl {
  std::string downloadUrl;
  std::string fileId;
};
ORVANE_JSON(DownloadUrl, downloadUrl, fileId)

// A ranged download: the caller owns and closes Body.
struct DownloadOutput {
  std::shared_ptr<sdk::ReadCloser> Body;
  int64_t ContentLength = -1;  // -1 when the server gives none
};

// The hashing result of one file (ComputeMd5).
struct FileMd5 {
  std::string fileMd5;                 // upper-case hex MD5 of the whole file
  std::string concatSliceMd5;          // see ComputeMd5
  std::vector<std::string> sliceMd5s;  // raw 16-byte MD5 of each part
  int64_t partSize = 0;                // bytes per part
  // "1-<Base64 MD5 of part 1>,2-...": the part list of the upload-URL call.
  std::string ToPartInfo() const;
};

}  // namespace orvane::tarvo::tarvoapi
