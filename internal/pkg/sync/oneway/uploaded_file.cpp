/*
 * Deletes the local copy of an uploaded file after checking both sides, local first, so that a
 * file edited since its upload costs no call to the service. A failed check or lookup returns
 * before the record or the file is touched. Only then is the record dropped and the file removed,
 * and a failed removal writes the old record back.
 */
#include "internal/pkg/sync/oneway/uploaded_file.h"

#include "libs/fmtv/fmtv.h"

namespace orvane::sync {

Error removeUploadedFile(const Context& ctx, LocalFs& localFs, RemoteFs& remoteFs, MetadataDb* journal,
                         const uploadedFile& file) {
  auto local = localFs.GetFileInfo(file.absLocalPath);
  if (!local) return local.error();
  if (local->IsDir() || local->Size != file.size || local->ModTime != file.localModTime) {
    return Error(libs::Sprintf("the file changed since its upload (size %v, mod-time %v; uploaded %v, %v)",
                               local->Size, local->ModTime, file.size, file.localModTime));
  }
  if (file.fileId <= 0) return Error("the uploaded file is not known on the service");
  auto remote = remoteFs.GetFileInfo(ctx, file.fileId);
  if (!remote) {
    if (remoteFs.IsNoSuchFileError(remote.error())) {
      return Error::WrapWithMessage(remote.error(), "the uploaded file is no longer on the service");
    }
    return remote.error();
  }
  // A different size is accepted when the hash text matches: 100 bytes uploaded against 116 on the
  // service passes with equal hashes. An empty file.hash never counts as a match, so the sizes
  // must then agree.
  const bool sameHash = !file.hash.empty() && remote->Hash.String() == file.hash;
  if (remote->IsDir() || (remote->Size != file.size && !sameHash)) {
    return Error(libs::Sprintf("the service holds other content under id %v (size %v, hash %v)", file.fileId,
                               remote->Size, remote->Hash.String()));
  }
  structs::DbFileInfo old;
  if (journal) {
    auto record = journal->GetRecordByPath(file.relativePath);
    if (!record) return record.error();
    old = *record;
    if (Error e = journal->DelRecord(file.relativePath, false)) return e;
  }
  if (Error e = localFs.Remove(file.absLocalPath)) {
    // The file stays, so its record comes back.
    if (journal && old.IsValid()) (void)journal->SetRecord(old);
    return e;
  }
  return {};
}

}  // namespace orvane::sync
