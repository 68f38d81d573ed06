// The resumable multipart uploader.
//
// One uploader puts one file into the object storage part by part and then
// creates the file's record. The caller learns the multipart upload, every
// finished part and the completion through callbacks, keeps them, and hands
// them back to the next attempt's uploader, which goes on after the last
// finished part.
//
// A resume state is only worth anything for the same content cut into the
// same parts, so the caller also keeps the uploader's Identity() (part size,
// file size, hash) beside its records and hands it back with
// SetResumeIdentity. A state handed in without a matching identity is
// dropped and the upload starts over.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/log/log.h"
#include "sdk/api/v3/upload.h"

namespace orvane::sdk::v3 {

inline constexpr int64_t kMiB = 1024 * 1024;

// The part size for a file: `requested` when above 0, else by size (50 MiB
// below 512 MiB, 100 MiB below 512 GiB, 500 MiB from there on).
int64_t S3PartSize(int64_t requested, int64_t dataSize);
// The number of parts; an empty file has one part.
int64_t S3PartCount(int64_t dataSize, int64_t partSize);
// The length of part `index` (1-based).
int64_t S3PartLength(int64_t index, int64_t dataSize, int64_t partSize);

// What a resume state was recorded for.
struct S3UploadIdentity {
  int64_t PartSize = 0;
  int64_t FileSize = -1;
  std::string Hash;
  bool operator==(const S3UploadIdentity&) const = default;
};
ORVANE_JSON(S3UploadIdentity, PartSize, FileSize, Hash)

// A reader over one part of a file. Seeking moves within the part (the
// transport rewinds a body this way to send it again), and the count of bytes
// read follows the new position so that a re-sent part carries its data.
class blockReader : public ReadSeeker {
 public:
  blockReader(Context ctx, std::shared_ptr<Reader> reader, int64_t blockSize, int64_t blockOffset)
      : ctx_(std::move(ctx)), reader_(std::move(reader)), blockSize_(blockSize), blockOffset_(blockOffset) {}
  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  Context ctx_;
  std::shared_ptr<Reader> reader_;  // positioned at the part's start
  int64_t blockSize_;
  int64_t offset_ = 0;  // bytes of the part read so far
  int64_t blockOffset_;
};

using NameConflictHandler =
    std::function<Result<std::pair<FileUploadOverwrite, FileUploadCreateIfNotExist>>(const Error& conflict)>;
// Chooses the name and parent of the new file while the mutex is held.
struct FileNameProvider {
  std::function<Result<std::pair<std::string, int64_t>>()> Name;
  std::shared_ptr<std::mutex> Mutex;
};
using FileNameWithLock = std::function<FileNameProvider()>;

using CallbackOfCreateMultipartUpload =
    std::function<Error(const std::string& uploadId, const std::string& objectKey, const std::string& bucket,
                        const std::string& endpoint)>;
using CallbackOfBlockFinish =
    std::function<Error(const std::string& uploadId, int64_t partNumber, const std::string& etag, int64_t length)>;
using CallbackOfComplete = std::function<Error(const std::string& uploadId)>;

class S3Uploader {
 public:
  virtual ~S3Uploader() = default;
  // The new file's record, or the first failure.
  virtual Result<FileMetadata> Upload() = 0;
  // What this upload's resume state is valid for.
  virtual S3UploadIdentity Identity() const = 0;
  // Whether the last Upload went on with the multipart upload handed in
  // (SetS3MultipartUpload) and the service refused it while a part was
  // asked for or sent, or while the parts were joined. Such an upload is
  // never taken up again (the service may have forgotten it in a restart);
  // a network failure or a cancellation is no refusal.
  virtual bool ResumeRefused() const = 0;
};


class s3UploaderImpl : public S3Uploader {
 public:
  Result<FileMetadata> Upload() override;
  S3UploadIdentity Identity() const override;
  bool ResumeRefused() const override { return resumeRefused_; }

  Context ctx;
  std::shared_ptr<S3UploadAPI> s3API;
  std::shared_ptr<S3LibraryUploadAPI> s3LibraryUploadAPI;
  libs::Logger logger;
  std::shared_ptr<Reader> data;  // must also be a Seeker
  int64_t dataSize = -1;
  std::string dataHash;
  int64_t partSize = 0;
  std::string fileName;
  int64_t parentFileID = -1;
  int64_t modTime = 0;
  std::map<int64_t, S3BlockInfo> blocks;
  FileUploadOverwrite overwrite = 1;
  FileUploadCreateIfNotExist nx = -1;
  bool isLibraryUpload = false;
  NameConflictHandler nameConflictHandler;
  FileNameWithLock fileNameWithLock;
  S3MultipartUpload s3MultipartUpload;
  S3CompleteMultipart s3CompleteMultipart;
  // What the handed-in resume state was recorded for; nullopt: unknown.
  std::optional<S3UploadIdentity> resumeIdentity;
  CallbackOfCreateMultipartUpload callbackOfCreateMultipartUpload;
  CallbackOfBlockFinish callbackOfBlockFinish;
  CallbackOfComplete callbackOfComplete;

 private:
  int64_t chosenPartSize() const { return S3PartSize(partSize, dataSize); }
  void checkResumeState();
  void dropResumeState();
  Error uploadParts(bool library);
  Error uploadPart(int64_t index, bool library);
  Result<S3BlockInfoSlice> partList() const;
  Error complete();
  Result<FileMetadata> createFile();
  Result<FileMetadata> standardUpload();
  Result<FileMetadata> libraryUpload();
  // Notes a failure of a part or of the join: whether it is the service
  // refusing the upload that was handed in.
  void noteResumeFailure(const Error& err);

  std::string resumedUploadId_;  // the upload handed in that survived the check
  bool resumeRefused_ = false;
};

class S3UploaderBuilder {
 public:
  explicit S3UploaderBuilder(std::shared_ptr<s3UploaderImpl> u) : uploader(std::move(u)) {}

  S3UploaderBuilder& SetFileInfo(std::shared_ptr<Reader> data, std::string fileName, int64_t fileSize,
                                 std::string fileHash, int64_t parentFileID, int64_t modTime);
  S3UploaderBuilder& SetOverwrite(FileUploadOverwrite v);
  S3UploaderBuilder& SetNx(FileUploadCreateIfNotExist v);
  S3UploaderBuilder& SetFileNameLock(FileNameWithLock f);
  S3UploaderBuilder& SetNameConflictHandle(NameConflictHandler f);
  S3UploaderBuilder& SetS3MultipartSize(int64_t size);
  S3UploaderBuilder& SetS3MultipartUpload(S3MultipartUpload upload);
  S3UploaderBuilder& SetUploadedBlocks(std::map<int64_t, S3BlockInfo> blocks);
  // What the handed-in multipart upload and parts were recorded for.
  S3UploaderBuilder& SetResumeIdentity(S3UploadIdentity id);
  S3UploaderBuilder& SetCallbackCreate(CallbackOfCreateMultipartUpload f);
  S3UploaderBuilder& SetCallbackBlockFinish(CallbackOfBlockFinish f);
  S3UploaderBuilder& SetCallbackComplete(CallbackOfComplete f);

  // Checks the settings and hands out the uploader. The data stream must
  // be seekable: each part is read from its own start.
  Result<std::shared_ptr<S3Uploader>> Create();

  std::shared_ptr<s3UploaderImpl> uploader;
};

}  // namespace orvane::sdk::v3
