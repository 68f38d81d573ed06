// The resumable multipart uploader.
#include "sdk/api/v3/s3_uploader.h"

#include "libs/fmtv/fmtv.h"
#include "sdk/api/v3/v3_impl.h"
#include "sdk/errors.h"

namespace orvane::sdk::v3 {

// The result depends on the two arguments alone, so a later attempt with the same setting and file
// is cut the same way. Both bounds are exclusive: a file of exactly 512 MiB already gets 100 MiB
// parts. A negative request counts as none.
int64_t S3PartSize(int64_t requested, int64_t dataSize) {
  if (requested > 0) return requested;
  if (dataSize < 512 * kMiB) return 50 * kMiB;
  if (dataSize < int64_t{512} * 1024 * kMiB) return 100 * kMiB;
  return 500 * kMiB;
}

// Rounds the division up, and turns a count of 0 into 1. With parts of 4, 10 bytes give q = 2 and
// a remainder, so 3; 8 bytes give 2; 0 bytes give q = 0, so 1. partSize must not be 0.
int64_t S3PartCount(int64_t dataSize, int64_t partSize) {
  int64_t q = dataSize / partSize;
  return q * partSize == dataSize && q != 0 ? q : q + 1;
}

// A part is full if the file reaches its end, otherwise it gets what is left after the parts
// before it. For 10 bytes in parts of 4, part 2 is 4 long, part 3 is 2, and part 4 is 0 because it
// lies past the end. Part 1 of an empty file is 0 as well.
int64_t S3PartLength(int64_t index, int64_t dataSize, int64_t partSize) {
  if (index <= 0) AssertFail("分块错误, block index 必须大于0");
  if (dataSize - index * partSize >= 0) return partSize;
  if (dataSize - (index - 1) * partSize > 0) return dataSize - (index - 1) * partSize;
  return 0;
}

// ---- block reader -----------------------------------------------------------------

Result<size_t> blockReader::Read(std::span<char> buf) {
  // Checked on each read, so a cancelled context also stops a part that is half sent.
  if (ctx_.Done()) return Fail(ctx_.Err());
  // Zero marks the end of the part, even though the shared stream usually has more bytes behind
  // it.
  if (offset_ >= blockSize_ || buf.empty()) return size_t{0};
  // The cap keeps a large buffer from running into the next part: with 3 of 4 bytes read and room
  // for 3, one byte is asked for.
  size_t want = static_cast<size_t>(std::min<int64_t>(blockSize_ - offset_, static_cast<int64_t>(buf.size())));
  auto n = reader_->Read(buf.first(want));
  if (!n) return Fail(n.error());
  offset_ += static_cast<int64_t>(*n);
  return *n;
}

// Positions count from the start of the part, and a whence that is neither SEEK_SET nor SEEK_CUR
// counts from its end. For a 4-byte part at file offset 4, -1 from the end is position 3, which
// moves the stream to byte 7.
Result<int64_t> blockReader::Seek(int64_t offset, int whence) {
  int64_t pos = whence == SEEK_SET ? offset : whence == SEEK_CUR ? offset_ + offset : blockSize_ + offset;
  // The position just behind the last byte is allowed; the next read there returns 0.
  if (pos < 0 || pos > blockSize_) return Fail(libs::Sprintf("seek outside the part: %v of %v", pos, blockSize_));
  auto* seeker = dynamic_cast<Seeker*>(reader_.get());
  if (seeker == nullptr) return Fail("seek is unsupported");
  auto r = seeker->Seek(blockOffset_ + pos, SEEK_SET);
  if (!r) return Fail(r.error());
  // Set after the stream has moved, so a failed seek leaves the count as it was.
  offset_ = pos;
  return pos;
}

// ---- builder ----------------------------------------------------------------------

S3UploaderBuilder v3Impl::NewS3UploaderBuilder(const Context& ctx, bool isLibrary) {
  auto u = std::make_shared<s3UploaderImpl>();
  u->ctx = ctx;
  u->logger = logger_;
  u->isLibraryUpload = isLibrary;
  // One of the two services is created and the other pointer stays null. uploadPart and the two
  // flows therefore have to pick their service by the same flag.
  if (isLibrary) {
    u->s3LibraryUploadAPI = NewS3LibraryUploadAPI(ctx);
  } else {
    u->s3API = NewS3UploadAPI(ctx);
  }
  return S3UploaderBuilder(std::move(u));
}

// Stores the values unchecked; Create does the checking. The defaults of -1 for size and parent
// are what make it notice that this was not called.
S3UploaderBuilder& S3UploaderBuilder::SetFileInfo(std::shared_ptr<Reader> data, std::string fileName,
                                                  int64_t fileSize, std::string fileHash, int64_t parentFileID,
                                                  int64_t modTime) {
  uploader->data = std::move(data);
  uploader->fileName = std::move(fileName);
  uploader->dataSize = fileSize;
  uploader->dataHash = std::move(fileHash);
  uploader->parentFileID = parentFileID;
  uploader->modTime = modTime;
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetOverwrite(FileUploadOverwrite v) {
  uploader->overwrite = v;
  return *this;
}
// Used by createFile alone; the library flow's inputs carry no such value.
S3UploaderBuilder& S3UploaderBuilder::SetNx(FileUploadCreateIfNotExist v) {
  uploader->nx = v;
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetFileNameLock(FileNameWithLock f) {
  uploader->fileNameWithLock = std::move(f);
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetNameConflictHandle(NameConflictHandler f) {
  uploader->nameConflictHandler = std::move(f);
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetS3MultipartSize(int64_t size) {
  uploader->partSize = size;
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetS3MultipartUpload(S3MultipartUpload upload) {
  uploader->s3MultipartUpload = std::move(upload);
  return *this;
}
// Keyed by part number. The keys must run from 1 without a gap, or checkResumeState drops the
// whole state.
S3UploaderBuilder& S3UploaderBuilder::SetUploadedBlocks(std::map<int64_t, S3BlockInfo> blocks) {
  uploader->blocks = std::move(blocks);
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetResumeIdentity(S3UploadIdentity id) {
  uploader->resumeIdentity = std::move(id);
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetCallbackCreate(CallbackOfCreateMultipartUpload f) {
  uploader->callbackOfCreateMultipartUpload = std::move(f);
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetCallbackBlockFinish(CallbackOfBlockFinish f) {
  uploader->callbackOfBlockFinish = std::move(f);
  return *this;
}
S3UploaderBuilder& S3UploaderBuilder::SetCallbackComplete(CallbackOfComplete f) {
  uploader->callbackOfComplete = std::move(f);
  return *this;
}

// The checks run in order and the first failure is returned. Size 0 is valid, as an empty file can
// be uploaded. The uploader handed out is the builder's own object, not a copy, so setters called
// later still change it.
Result<std::shared_ptr<S3Uploader>> S3UploaderBuilder::Create() {
  const s3UploaderImpl& u = *uploader;
  if (u.dataSize < 0) return Fail("文件大小未设置");
  if (u.fileName.empty()) return Fail("文件名未设置");
  if (u.dataHash.empty()) return Fail("文件Hash未设置");
  if (!u.data) return Fail("文件数据未设置");
  if (u.parentFileID < 0) return Fail("文件上传的父目录未设置");
  // Every part is read from its own start, so a stream that cannot seek
  // would send the wrong bytes for any part but the first.
  if (dynamic_cast<Seeker*>(u.data.get()) == nullptr) return Fail("文件数据不支持定位");
  return std::shared_ptr<S3Uploader>(uploader);
}

// ---- uploader ---------------------------------------------------------------------

namespace {

// A cancellation can arrive as the SDK's own error or as the context's, so both forms are tested.
bool isCancellation(const Error& err) { return IsCanceledError(err) || Is(err, ErrContextCanceled); }

std::string blocksText(const std::map<int64_t, S3BlockInfo>& blocks) {
  Json j = Json::object();
  for (const auto& [k, v] : blocks) j[std::to_string(k)] = v;
  return EncodeJson(j, 2);
}

// An ETag with a dash is accepted as it is. Otherwise the quotes are removed and the rest must be
// a non-empty, even number of hex digits: "ab12" passes with or without quotes, while "abc" and an
// empty ETag are bad.
bool badPartEtag(const S3BlockInfo& b) {
  if (b.ETag.find('-') != std::string::npos) return false;
  std::string t;
  for (char c : b.ETag) {
    if (c != '"') t += c;
  }
  return t.empty() || t.size() % 2 != 0 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos;
}

}  // namespace

void s3UploaderImpl::noteResumeFailure(const Error& err) {
  // An empty resumedUploadId_ means this attempt opened its own upload, whose refusal says nothing
  // about the records handed in. The id comparison needs s3MultipartUpload intact, so this has to
  // run before dropResumeState.
  if (!resumedUploadId_.empty() && s3MultipartUpload.UploadId == resumedUploadId_ && IsServiceRefusal(err) &&
      !isCancellation(err)) {
    resumeRefused_ = true;
  }
}

// Holds the size in effect, not the requested one: for a 10-byte file, a request of 0 and an
// explicit 50 MiB give equal identities.
S3UploadIdentity s3UploaderImpl::Identity() const { return S3UploadIdentity{chosenPartSize(), dataSize, dataHash}; }

// Parts and upload go together. Parts left behind would make uploadParts skip their numbers in a
// new upload.
void s3UploaderImpl::dropResumeState() {
  blocks.clear();
  s3MultipartUpload = S3MultipartUpload{};
}

// Both flows run this first. A bad state is logged and dropped instead of returned as an error;
// the empty UploadId it leaves is what makes the flow open a new upload.
void s3UploaderImpl::checkResumeState() {
  // Looking up 1 to size() finds a gap without sorting or comparing keys: with keys 1 and 3 the
  // size is 2, and the lookup of 2 fails.
  for (int64_t i = 1; i <= static_cast<int64_t>(blocks.size()); ++i) {
    auto it = blocks.find(i);
    if (it == blocks.end()) {
      logger.Errorf("S3分块块数据遗失: %v", blocksText(blocks));
      dropResumeState();
      return;
    }
    // The join takes the part number from the value, not from the map key, so the two must agree.
    if (it->second.PartNumber != i) {
      logger.Errorf("S3分块数据有误: %v", blocksText(blocks));
      dropResumeState();
      return;
    }
    if (badPartEtag(it->second)) {
      logger.Errorf("S3分块数据有误: %v", blocksText(blocks));
      dropResumeState();
      return;
    }
  }
  // A first attempt ends here and needs no identity. An upload id without parts goes on to the
  // checks below.
  if (blocks.empty() && s3MultipartUpload.UploadId.empty()) return;
  // Parts of an unknown upload cannot be joined with a new one.
  if (s3MultipartUpload.UploadId.empty()) {
    logger.Errorf("S3分块数据有误: 没有对应的上传: %v", blocksText(blocks));
    dropResumeState();
    return;
  }
  // Parts cut from other content, or with another part size, would make a
  // different file out of the same part numbers.
  S3UploadIdentity want = Identity();
  if (!resumeIdentity || *resumeIdentity != want) {
    logger.Errorf("S3分块续传信息与本次上传不符: %v, 本次: %v",
                  resumeIdentity ? ToJsonText(*resumeIdentity) : std::string("无"), ToJsonText(want));
    dropResumeState();
  }
}

// Asks for the part's parameters, sends its bytes, records the result and reports it. uploadParts
// may call it again for the same index, so it starts from nothing an earlier try left behind.
Error s3UploaderImpl::uploadPart(int64_t index, bool library) {
  auto param = library ? s3LibraryUploadAPI->CreateUploadPartParam(s3MultipartUpload, index)
                       : s3API->CreateUploadPartParam(s3MultipartUpload, index);
  if (!param) return param.error();
  int64_t p = chosenPartSize();
  int64_t length = S3PartLength(index, dataSize, p);
  std::shared_ptr<Reader> body;
  // The one part of an empty file has no bytes and is sent with a null body.
  if (length > 0) {
    // The parts share one stream, which an earlier part or a broken try may have left anywhere.
    // blockReader does not seek when built, so the stream must stand at the part's start first:
    // part 3 in parts of 4 starts at byte 8.
    auto pos = dynamic_cast<Seeker&>(*data).Seek((index - 1) * p, SEEK_SET);
    if (!pos) return pos.error();
    body = std::make_shared<blockReader>(ctx, data, length, (index - 1) * p);
  }
  auto info = library ? s3LibraryUploadAPI->UploadBlock(*param, body, length) : s3API->UploadBlock(*param, body, length);
  if (!info) return info.error();
  // Keyed by index, so a part sent again replaces its entry instead of adding a second one.
  blocks[index] = *info;
  if (callbackOfBlockFinish) {
    // A part whose record the caller could not store counts as failed, and uploadParts sends it
    // again.
    if (Error e = callbackOfBlockFinish(s3MultipartUpload.UploadId, index, info->ETag, length)) {
      logger.Errorf("s3完成上传第[%v]块后, callbackOfBlockFinish返回错误: %v", index, e);
      return Error::Wrap(e, "s3上传文件时存储信息出错");
    }
  }
  return {};
}

// Sends the missing parts one after another. Starting at size() + 1 is right because
// checkResumeState has made sure the keys are 1 to size(): 18 bytes in parts of 4 with three
// recorded go on with parts 4 and 5. If all are recorded, nothing is sent and the join follows.
Error s3UploaderImpl::uploadParts(bool library) {
  int64_t count = S3PartCount(dataSize, chosenPartSize());
  for (int64_t i = static_cast<int64_t>(blocks.size()) + 1; i <= count; ++i) {
    Error err;
    for (int attempt = 0; attempt < 3; ++attempt) {
      err = uploadPart(i, library);
      if (!err) break;
      // Leaves before the wrapping below, so the caller still sees a cancellation as one.
      if (isCancellation(err)) {
        logger.Infof("取消s3上传: block index: %v, %v", i, err);
        break;
      }
      logger.Errorf("s3上传失败: 上传第%v块失败: %v", i, ErrorDetail(err));
      // Same text as before, but the cause stays reachable so that callers
      // can tell a forgotten upload from a flaky network.
      err = Error::WrapWithMessage(err, "上传失败: " + err.Message());
    }
    // Holds the error of the last try; those of earlier tries were just logged and do not count as
    // a refusal.
    if (err) {
      noteResumeFailure(err);
      return err;
    }
  }
  return {};
}

// Builds the list in ascending part order. It repeats the check for gaps and wrong numbers, but
// fails instead of starting over, since the parts have been sent by now.
Result<S3BlockInfoSlice> s3UploaderImpl::partList() const {
  S3BlockInfoSlice list;
  for (int64_t i = 1; i <= static_cast<int64_t>(blocks.size()); ++i) {
    auto it = blocks.find(i);
    if (it == blocks.end() || it->second.PartNumber != i) {
      return Fail("when complete multipart upload, find wrong partnumber");
    }
    list.push_back(it->second);
  }
  return list;
}

Error s3UploaderImpl::complete() {
  auto list = partList();
  if (!list) return list.error();
  S3CompleteMultipartUploadInput in;
  in.Bucket = s3MultipartUpload.Bucket;
  in.ObjectKey = s3MultipartUpload.ObjectKey;
  in.UploadId = s3MultipartUpload.UploadId;
  in.Blocks = std::move(*list);
  in.VerifyETag = true;
  auto res = s3API->CompleteMultipartUpload(in);
  // Other failures leave the parts and the upload in place and do not call callbackOfComplete, so
  // a later attempt can go straight to the join.
  if (!res && !Is(res.error(), ErrS3EtagCheck)) {
    noteResumeFailure(res.error());
    return res.error();
  }

  // The upload is spent once the service has joined its parts (and so is a
  // set of parts with an unusable ETag): drop it here and let the caller drop
  // its records, or every later attempt would resume into it.
  std::string uploadId = s3MultipartUpload.UploadId;
  dropResumeState();
  // Kept for createFile, which can no longer read the bucket and key from the upload dropped
  // above.
  if (res) s3CompleteMultipart = *res;
  if (callbackOfComplete) {
    if (Error e = callbackOfComplete(uploadId)) {
      logger.Errorf("s3上传完成后, callbackOfComplete 返回出错: file:%v, error:%v", fileName, e);
      // After a failed ETag check the callback's error is just logged, and the check's own error
      // is returned below.
      if (res) return Error::Wrap(e, "合并文件完成后清除本地信息出错");
    }
  }
  return res ? Error() : res.error();
}

// Creates the record for the joined object. The name and parent come from the provider if there is
// one, and a name conflict is put to the handler once.
Result<FileMetadata> s3UploaderImpl::createFile() {
  std::string name = fileName;
  int64_t parent = parentFileID;
  // Declared outside the block so that the mutex stays held until the function returns, over both
  // CreateFile calls. The conflict handler runs under it too and must not lock it again.
  std::unique_lock<std::mutex> lock;
  if (fileNameWithLock) {
    FileNameProvider provider = fileNameWithLock();
    if (provider.Mutex) lock = std::unique_lock<std::mutex>(*provider.Mutex);
    auto chosen = provider.Name();
    if (!chosen) return Fail(chosen.error());
    name = chosen->first;
    parent = chosen->second;
  }
  S3CreateFileInput in;
  in.ParentId = parent;
  in.FileName = name;
  in.Bucket = s3CompleteMultipart.Bucket;
  in.ObjectKey = s3CompleteMultipart.ObjectKey;
  in.Hash = dataHash;
  in.FileSize = dataSize;
  in.ETag = s3CompleteMultipart.ETag;
  in.SetLastModifyTime = modTime;
  in.Overwrite = overwrite;
  in.Nx = nx;
  auto rec = s3API->CreateFile(in);
  if (rec || !IsExistError(rec.error()) || !nameConflictHandler) return rec;
  auto values = nameConflictHandler(rec.error());
  // If the handler fails, the caller gets the original conflict, not the handler's error.
  if (!values) return rec;
  in.Overwrite = values->first;
  in.Nx = values->second;
  // Same name and parent, with the two answers swapped in. A second conflict goes back to the
  // caller without another question.
  return s3API->CreateFile(in);
}

Result<FileMetadata> s3UploaderImpl::standardUpload() {
  checkResumeState();
  // Taken after the check, so it is empty when the state was dropped and a refusal is then not
  // blamed on the records.
  resumedUploadId_ = s3MultipartUpload.UploadId;
  resumeRefused_ = false;
  if (s3MultipartUpload.UploadId.empty()) {
    auto up = s3API->CreateMultipartUpload(dataHash);
    if (!up) return Fail(up.error());
    s3MultipartUpload = *up;
    if (callbackOfCreateMultipartUpload) {
      // Called before the first part is sent, so the caller has the upload on record when the
      // parts are reported. Its error ends the attempt.
      if (Error e = callbackOfCreateMultipartUpload(up->UploadId, up->ObjectKey, up->Bucket, up->Endpoint)) {
        return Fail(e);
      }
    }
  }
  if (Error e = uploadParts(false)) return Fail(e);
  if (Error e = complete()) {
    logger.Errorf("s3合并分块失败: %v", ErrorDetail(e));
    return Fail(Error::Wrap(e, "合并分块失败"));
  }
  auto rec = createFile();
  if (!rec) {
    logger.Errorf("文件上传到s3完成后,创建文件失败: %v", rec.error());
    return Fail(rec.error());
  }
  return rec;
}

// There is no separate join here: the parts and the upload id go to the service in the call that
// creates the file.
Result<FileMetadata> s3UploaderImpl::libraryUpload() {
  checkResumeState();
  resumedUploadId_ = s3MultipartUpload.UploadId;
  resumeRefused_ = false;
  if (s3MultipartUpload.UploadId.empty()) {
    FlushOrCreateMultipartUploadInput in;
    in.FileName = fileName;
    in.ParentId = parentFileID;
    in.Overwrite = overwrite;
    in.Hash = dataHash;
    auto r = s3LibraryUploadAPI->FlushOrCreateMultipartUpload(in);
    if (!r) return Fail(r.error());
    // The service answered with a finished record, so there is nothing to send.
    if (r->IsMetadata) return static_cast<const FileMetadata&>(*r);
    // An answer with neither a record nor an upload id cannot be continued and is reported as a
    // network error.
    if (r->UploadId.empty()) return Fail(NewNetworkError(kMissingResult, Error()));
    s3MultipartUpload = static_cast<const S3MultipartUpload&>(*r);
  }
  if (Error e = uploadParts(true)) return Fail(e);
  auto list = partList();
  if (!list) return Fail(list.error());
  S3CreateFileInputV2 in;
  in.FileName = fileName;
  in.ParentId = parentFileID;
  in.Overwrite = overwrite;
  in.Hash = dataHash;
  in.FileSize = dataSize;
  in.Bucket = s3MultipartUpload.Bucket;
  in.ObjectKey = s3MultipartUpload.ObjectKey;
  in.UploadId = s3MultipartUpload.UploadId;
  in.Parts = std::move(*list);
  auto rec = s3LibraryUploadAPI->CreateFile(in);
  if (!rec) {
    logger.Errorf("文件上传到s3完成后,创建文件失败: %v", rec.error());
    return Fail(rec.error());
  }
  // Runs after a success; if the create call fails, the uploader keeps its parts.
  dropResumeState();
  return rec;
}

Result<FileMetadata> s3UploaderImpl::Upload() { return isLibraryUpload ? libraryUpload() : standardUpload(); }

}  // namespace orvane::sdk::v3
