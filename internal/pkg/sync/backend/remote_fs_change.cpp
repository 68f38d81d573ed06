// The changing side of the primary back end apart from upload: folders,
// moves, deletes, the per-file encryption keys and the error predicates.
#include "internal/pkg/sync/backend/remote_fs_calls.h"
#include "internal/pkg/sync/backend/remote_fs_errors.h"
#include "internal/pkg/sync/backend/remote_fs_impl.h"

namespace orvane::sync {

namespace {

struct keyRequest {
  int64_t FileId = 0;
  std::string CipherText;
  std::string KeyId;
};
ORVANE_JSON(keyRequest, FileId, CipherText, KeyId)

struct decryptedKey {
  std::string KeyId;
  std::string PlainText;
};
ORVANE_JSON(decryptedKey, KeyId, PlainText)

struct encryptMarkRequest {
  int64_t FileId = 0;
};
ORVANE_JSON(encryptMarkRequest, FileId)

}  // namespace

Result<structs::RemoteFileInfo> remoteFsImpl::Mkdir(const Context& ctx, int64_t parentId, const std::string& name,
                                                    LibraryFile library) {
  sdk::v3::MkdirInput in;
  in.ParentFileId = parentId;
  in.FileName = name;
  auto raw = library.Yes() ? api_->LibraryMkdir(ctx, in) : api_->Mkdir(ctx, in);
  if (!raw) return Fail(raw.error());
  return createFromRawRemoteFileInfo(*raw);
}

Result<structs::RemoteFileInfo> remoteFsImpl::Move(const Context& ctx, int64_t fileId, int64_t newParentId,
                                                   const std::string& newName) {
  sdk::v3::MoveInput in;
  in.SourceID = fileId;
  in.TargetPathID = newParentId;
  in.AutoRename = 0;
  in.Rename = newName;
  auto raw = api_->Move(ctx, in);
  if (!raw) return Fail(raw.error());
  return createFromRawRemoteFileInfo(*raw);
}

Error remoteFsImpl::Remove(const Context& ctx, const structs::RemotePath& path) {
  auto r = api_->Remove(ctx, path.FileID);
  return r ? Error() : r.error();
}

Result<structs::EncryptKeyPair> remoteFsImpl::GetEncryptKeyPair(const Context& ctx) {
  return boundedCall<structs::EncryptKeyPair>(*api_, ctx, options_.callTimeout, "GET", "/sse/file-exchange/get-kms-key",
                                              sdk::BodyTypeForm, nullptr);
}

Result<structs::EncryptKeyPair> remoteFsImpl::DecryptKey(const Context& ctx, int64_t fileId,
                                                         const structs::EncryptKeyPair& pair) {
  auto r = boundedCall<decryptedKey>(*api_, ctx, options_.callTimeout, "POST", "/sse/file-exchange/file-kms-decrypt",
                                     sdk::BodyTypeJson, sdk::Param(keyRequest{fileId, pair.CipherText, pair.KeyId}));
  if (!r) return Fail(r.error());
  return structs::EncryptKeyPair{r->KeyId, r->PlainText, pair.CipherText};
}

Error remoteFsImpl::BindFileWithEncryptKey(const Context& ctx, int64_t fileId, const structs::EncryptKeyPair& pair) {
  auto r = boundedCall<Json>(*api_, ctx, options_.callTimeout, "POST", "/sse/file-exchange/bind-kms-key",
                             sdk::BodyTypeJson, sdk::Param(keyRequest{fileId, pair.CipherText, pair.KeyId}));
  return r ? Error() : r.error();
}

Error remoteFsImpl::SetEncryptMark(const Context& ctx, int64_t fileId) {
  auto r = boundedCall<Json>(*api_, ctx, options_.callTimeout, "POST", "/file/encrypt", sdk::BodyTypeJson,
                             sdk::Param(encryptMarkRequest{fileId}));
  return r ? Error() : r.error();
}

bool remoteFsImpl::IsCanceledError(const Error& err) { return remoteIsCanceledError(err); }
bool remoteFsImpl::IsExistError(const Error& err) { return remoteIsExistError(err); }
bool remoteFsImpl::IsNetworkError(const Error& err) { return remoteIsNetworkError(err); }
bool remoteFsImpl::IsNoPermissionError(const Error& err) { return remoteIsNoPermissionError(err); }
bool remoteFsImpl::IsNoSuchFileError(const Error& err) { return remoteIsNoSuchFileError(err); }
bool remoteFsImpl::IsParentNotExist(const Error& err) { return remoteIsParentNotExist(err); }
bool remoteFsImpl::IsStorageInsufficientError(const Error& err) { return remoteIsStorageInsufficientError(err); }

}  // namespace orvane::sync
