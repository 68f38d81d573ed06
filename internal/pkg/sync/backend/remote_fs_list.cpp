// The read side of the primary back end: metadata, folder listings and the
// whole-subtree listing.
#include <algorithm>
#include <cctype>

#include "internal/pkg/sync/backend/remote_fs_impl.h"
#include "internal/pkg/sync/errors.h"

namespace orvane::sync {

namespace {

constexpr int32_t kPageLimit = 1000;
constexpr int32_t kBatchLimit = 5000;
constexpr int kBatchAttempts = 5;
constexpr std::chrono::seconds kBatchRetryWait{2};

structs::FileType fileTypeOf(int64_t serviceType) {
  if (serviceType == 0) return structs::FileTypeFile;
  if (serviceType > 0) return structs::FileTypeDirectory;
  return structs::FileTypeSkip;
}

structs::PathStack toStack(const sdk::v3::PathStack& raw) {
  structs::PathStack out;
  out.reserve(raw.size());
  for (const auto& t : raw) out.push_back(structs::PathStackTuple{t.Id, t.FileType, t.Name});
  return out;
}

// The remote path a stack names. Every name becomes one component; an entry
// whose names cannot (a "..", a slash) keeps no path and is marked as
// neither file nor folder, so that no engine acts on it.
void setPath(structs::RemoteFileInfo& info, const structs::PathStack& stack) {
  auto p = structs::PathStackSafePath(stack);
  if (p) {
    info.Path = *p;
    return;
  }
  libs::NewLogger("RemoteFs").Warningf("remote entry with unusable name: file-id: %v, name: %q, err: %v", info.FileID,
                                       info.Filename, p.error());
  info.Path = structs::Path();
  info.FileType = structs::FileTypeSkip;
}

// Kinds of the path stack that name a place above the user's tree (a
// department, the root); a folder listing never holds one as an entry.
constexpr int64_t kStackTypeDepart = 9;
constexpr int64_t kStackTypeRoot = 29;

// An entry of a listing that no engine may act on: one without an id, or of
// a kind that only a path stack names. It stays in the listing as neither
// file nor folder, as an entry with an unusable name does.
structs::RemoteFileInfo refuseOddListEntry(structs::RemoteFileInfo r, int64_t serviceType) {
  if (r.FileID != 0 && serviceType != kStackTypeDepart && serviceType != kStackTypeRoot) return r;
  libs::NewLogger("RemoteFs").Warningf("skip remote entry: file-id: %v, type: %v, name: %q", r.FileID, serviceType,
                                       r.Filename);
  r.FileType = structs::FileTypeSkip;
  return r;
}

// The listing's own stack with the entry appended.
structs::PathStack entryStack(const sdk::v3::PathStack& listStack, int64_t id, int64_t type, const std::string& name) {
  structs::PathStack s = toStack(listStack);
  s.push_back(structs::PathStackTuple{id, static_cast<int>(type), name});
  return s;
}

}  // namespace

// ---- converters ---------------------------------------------------------------

structs::RemoteFileInfo createFromRawRemoteFileInfo(const sdk::v3::FileInfo& m, const sdk::v3::PathStack& stack) {
  structs::RemoteFileInfo r;
  r.FileType = structs::FileTypeSkip;
  r.FileID = m.Id;
  r.Filename = m.FileName;
  r.VersionID = m.VersionId;
  r.ModTime = m.LastModifyTime;
  r.Size = m.FileSize;
  r.Hash = structs::ParseHash(m.FileSignature.Hash);
  r.ParentFileID = m.ParentFileId;
  r.KeyId = m.KeyId;
  r.EncryptionKey = m.EncryptionKey;
  r.ExtraAttribute.Encrypted = m.IsEncrypted;
  r.FileType = fileTypeOf(m.FileType);
  setPath(r, toStack(stack));
  return r;
}

structs::RemoteFileInfo createFromRawRemoteFileInfo(const sdk::v3::FileMetadata& raw) {
  // The stack of a single entry may end at the entry or at its folder: the
  // entry's path needs the entry at its end, and never its folder's path.
  if (raw.PathStack.empty() || raw.PathStack.back().Id != raw.Metadata.Id) {
    sdk::v3::PathStack s = raw.PathStack;
    s.push_back(sdk::v3::PathStackTuple{raw.Metadata.Id, raw.Metadata.FileType, raw.Metadata.FileName});
    return createFromRawRemoteFileInfo(raw.Metadata, s);
  }
  return createFromRawRemoteFileInfo(raw.Metadata, raw.PathStack);
}

structs::RemoteFileInfo createFromRawRemoteFileInfoV2(const sdk::v3::FileInfoV2& e, int64_t folderId,
                                                      const sdk::v3::PathStack& stack) {
  structs::RemoteFileInfo r;
  r.FileID = e.FileId;
  r.Filename = e.FileName;
  r.VersionID = e.VersionId;
  r.ModTime = e.LastModifyTime;
  r.Size = e.FileSize;
  r.Hash = structs::ParseHash(e.Hash);
  r.ParentFileID = folderId;
  r.FileType = fileTypeOf(e.FileType);
  r.KeyFieldsUnknown = true;
  setPath(r, entryStack(stack, e.FileId, e.FileType, e.FileName));
  return r;
}

structs::RemoteFileInfo createFromLibraryRawRemoteFileInfo(const sdk::v3::LibraryFileInfo& e, int64_t folderId,
                                                           const sdk::v3::PathStack& stack) {
  structs::RemoteFileInfo r;
  r.IsLibraryFile = true;
  r.FileID = e.FileId;
  r.Filename = e.FileName;
  r.VersionID = e.VersionId;
  r.ModTime = e.LastModifyTime;
  r.Size = e.FileSize;
  r.ParentFileID = folderId;
  r.FileType = fileTypeOf(e.FileType);
  setPath(r, entryStack(stack, e.FileId, e.FileType, e.FileName));
  return r;
}

structs::RemoteFileInfo createFromRawRemoteFileInfoV3(const sdk::v3::FileInfoV3& e) {
  structs::RemoteFileInfo r;
  r.ParentFileID = e.ParentFileId;
  r.FileID = e.FileId;
  r.Filename = e.FileName;
  r.VersionID = e.VersionId;
  r.Size = e.FileSize;
  r.ModTime = e.LastModifyTime;
  r.Hash = structs::ParseHash(e.Hash);
  r.FileType = fileTypeOf(e.FileType);
  return r;
}

// ---- metadata -------------------------------------------------------------------

Result<structs::RemoteFileInfo> remoteFsImpl::GetFileInfo(const Context& ctx, int64_t fileId, LibraryFile library) {
  auto raw = library.Yes() ? api_->LibraryFileInfo(ctx, fileId) : api_->FileInfo(ctx, fileId);
  if (!raw) return Fail(raw.error());
  structs::RemoteFileInfo r = createFromRawRemoteFileInfo(*raw);
  r.IsLibraryFile = library.Yes();
  return r;
}

Result<RemoteFs::VerboseInfo> remoteFsImpl::GetFileInfoVerbose(const Context& ctx, int64_t fileId) {
  auto raw = api_->FileInfo(ctx, fileId, /*verbose=*/true);
  if (!raw) return Fail(raw.error());
  VerboseInfo out;
  out.info = createFromRawRemoteFileInfo(*raw);
  out.verbose.InOrganization.OrganizationFileId = raw->Verbose.InOrganization.OrganizationFileId;
  out.verbose.InOrganization.OrganizationId = raw->Verbose.InOrganization.OrganizationId;
  return out;
}

Result<structs::RemoteFileInfo> remoteFsImpl::GetFileInfoWithRelativePath(const Context& ctx, int64_t parentId,
                                                                          const structs::Path& relative,
                                                                          LibraryFile library) {
  auto raw = library.Yes() ? api_->LibraryFileInfoByRelativePath(ctx, parentId, relative.String())
                           : api_->FileInfoByRelativePath(ctx, parentId, relative.String());
  if (!raw) return Fail(raw.error());
  return createFromRawRemoteFileInfo(*raw);
}

namespace {

// The digest a version record names: its signature when that is an MD5 or
// SHA-1 in hex, else nothing.
structs::Hash versionDigest(const std::string& signature) {
  const bool hex = std::all_of(signature.begin(), signature.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (!hex || (signature.size() != 32 && signature.size() != 40)) return structs::Hash{};
  return structs::ParseHash(signature);
}

}  // namespace

Result<structs::RemoteFileInfo> remoteFsImpl::GetFileVersionInfo(const Context& ctx, int64_t fileId,
                                                                 int64_t versionId, LibraryFile library) {
  auto cur = GetFileInfo(ctx, fileId, library);
  if (!cur) return cur;
  if (cur->VersionID == versionId) return cur;
  sdk::v3::FileVersionListInput in;
  in.FileId = fileId;
  in.Limit = kPageLimit;
  for (;;) {
    auto page = library.Yes() ? api_->LibraryFileVersion(ctx, in) : api_->FileVersionList(ctx, in);
    if (!page) return Fail(page.error());
    for (const auto& v : page->List) {
      if (v.VersionId == versionId) {
        // Another version's content is checked against its own size and
        // digest, never the current one's: the version record's signature
        // where it is a digest, else none (the size alone then speaks).
        structs::RemoteFileInfo r = *cur;
        r.Size = v.FileSize;
        r.VersionID = versionId;
        r.Hash = versionDigest(v.Signature);
        return r;
      }
    }
    if (page->List.size() < static_cast<size_t>(kPageLimit)) {
      return Fail(libs::Sprintf("file-version(%v) not found", versionId));
    }
    in.Offset += static_cast<int64_t>(page->List.size());
  }
}

// ---- folder listings ----------------------------------------------------------

Result<std::vector<structs::RemoteFileInfo>> remoteFsImpl::List(const Context& ctx, int64_t folderId,
                                                                ListProgress progress, LibraryFile library) {
  if (library.Yes()) return listLibrary(ctx, folderId);
  if (config_.EnableListV2) return listV2(ctx, folderId, progress);
  return listV1(ctx, folderId, progress);
}

Result<std::vector<structs::RemoteFileInfo>> remoteFsImpl::OrganizationFileList(const Context& ctx, int64_t folderId,
                                                                                int64_t organizationId,
                                                                                CancelCheck canceled) {
  if (config_.EnableListV2) return listV2(ctx, folderId, nullptr);
  return listOrganization(ctx, folderId, organizationId, canceled);
}

namespace {

// Pages through a folder listing of `Limit` entries a page until a short
// page. `before` runs ahead of each page (an error ends the listing with no
// records); `after` gets the count so far and whether the page was the last.
template <typename Op, typename Fetch, typename Add>
Result<std::vector<structs::RemoteFileInfo>> pageThrough(Op op, Fetch fetch, Add add,
                                                         const std::function<Error()>& before,
                                                         const std::function<void(int64_t, bool)>& after) {
  std::vector<structs::RemoteFileInfo> out;
  for (;;) {
    if (before) {
      if (Error e = before()) return Fail(e);
    }
    auto page = fetch(op);
    if (!page) return Fail(page.error());
    for (const auto& e : page->List) out.push_back(add(e, page->PathStack));
    bool last = page->List.size() < static_cast<size_t>(op.Limit);
    if (after) after(static_cast<int64_t>(out.size()), last);
    if (last) return out;
    op.Offset += op.Limit;
  }
}

// The entry's path is the listing's stack with the entry appended.
structs::RemoteFileInfo fromListEntry(const sdk::v3::FileInfo& e, const sdk::v3::PathStack& stack) {
  sdk::v3::PathStack s = stack;
  s.push_back(sdk::v3::PathStackTuple{e.Id, e.FileType, e.FileName});
  return refuseOddListEntry(createFromRawRemoteFileInfo(e, s), e.FileType);
}

std::function<Error()> contextCheck(const Context& ctx) {
  return [ctx] { return ctx.Done() ? ErrCanceled : Error(); };
}

}  // namespace

Result<std::vector<structs::RemoteFileInfo>> remoteFsImpl::listV1(const Context& ctx, int64_t folderId,
                                                                  const ListProgress& progress) {
  sdk::v3::FileListOp op;
  op.FileId = folderId;
  op.Limit = kPageLimit;
  op.Sort = 1;
  op.Order = 0;
  op.Small = true;
  return pageThrough(
      op, [&](const sdk::v3::FileListOp& o) { return api_->FileList(ctx, o); }, fromListEntry, contextCheck(ctx),
      [&](int64_t n, bool last) {
        if (!last && progress) progress(n);
      });
}

Result<std::vector<structs::RemoteFileInfo>> remoteFsImpl::listV2(const Context& ctx, int64_t folderId,
                                                                  const ListProgress& progress) {
  sdk::v3::FileListOpV2 op;
  op.FileId = folderId;
  op.Limit = kPageLimit;
  op.Sort = 6;
  op.Order = 0;
  op.NeedHash = 1;
  return pageThrough(
      op, [&](const sdk::v3::FileListOpV2& o) { return api_->FileListV2(ctx, o); },
      [folderId](const sdk::v3::FileInfoV2& e, const sdk::v3::PathStack& s) {
        return refuseOddListEntry(createFromRawRemoteFileInfoV2(e, folderId, s), e.FileType);
      },
      nullptr,
      [&](int64_t n, bool) {
        if (progress) progress(n);
      });
}

Result<std::vector<structs::RemoteFileInfo>> remoteFsImpl::listLibrary(const Context& ctx, int64_t folderId) {
  sdk::v3::LibraryFileListOp op;
  op.FileId = folderId;
  op.Limit = kPageLimit;
  // A cancelled pass must not take a part of the folder for all of it: the
  // engines would read the missing entries as deleted.
  return pageThrough(
      op, [&](const sdk::v3::LibraryFileListOp& o) { return api_->LibraryFileList(ctx, o); },
      [folderId](const sdk::v3::LibraryFileInfo& e, const sdk::v3::PathStack& s) {
        return refuseOddListEntry(createFromLibraryRawRemoteFileInfo(e, folderId, s), e.FileType);
      },
      contextCheck(ctx), nullptr);
}

Result<std::vector<structs::RemoteFileInfo>> remoteFsImpl::listOrganization(const Context& ctx, int64_t folderId,
                                                                            int64_t orgId,
                                                                            const CancelCheck& canceled) {
  sdk::v3::OrganizationFileListOp op;
  op.FileId = folderId;
  op.Limit = kPageLimit;
  op.Sort = 0;
  op.Order = 1;
  op.Small = false;
  op.OrgId = orgId;
  return pageThrough(
      op, [&](const sdk::v3::OrganizationFileListOp& o) { return api_->OrganizationFileList(ctx, o); },
      fromListEntry, [&]() { return canceled && canceled() ? ErrCanceled : Error(); }, nullptr);
}

// ---- whole subtree ----------------------------------------------------------------

Result<std::shared_ptr<FileInfoTree>> remoteFsImpl::FileListBatch(const Context& ctx, int64_t folderId,
                                                                  ListProgress progress) {
  if (!config_.HasListBatch) return Fail("list-batch is unavailable");
  auto tree = std::make_shared<FileInfoTree>(folderId, logger_);
  bool havePath = false;
  sdk::v3::FileListBatchOp op;
  op.ParentFileId = folderId;
  op.Limit = kBatchLimit;
  op.NeedHash = 1;
  for (;;) {
    Result<sdk::v3::FileListV3> page = Fail("no attempt");
    for (int attempt = 1; attempt <= kBatchAttempts; ++attempt) {
      page = api_->FileListBatch(ctx, op);
      if (page) break;
      options_.sleep(ctx, kBatchRetryWait);
    }
    if (!page) return Fail(page.error());
    if (!havePath) {
      auto p = structs::PathStackSafePath(toStack(page->PathStack));
      if (!p) return Fail(Error::Wrap(p.error(), "remote folder path"));
      if (!p->IsEmpty()) {
        tree->SetPath(*p);
        havePath = true;
      }
    }
    {
      // The tree keeps a leaner form: each page is handed over as it comes.
      std::vector<structs::RemoteFileInfo> converted;
      converted.reserve(page->List.size());
      for (const auto& e : page->List) converted.push_back(refuseOddListEntry(createFromRawRemoteFileInfoV3(e), e.FileType));
      tree->Add(converted);
    }
    if (page->List.size() < static_cast<size_t>(kBatchLimit)) break;
    op.Offset += static_cast<int64_t>(page->List.size());
    if (progress) progress(op.Offset);
  }
  if (Error e = tree->Build()) return Fail(e);
  return tree;
}

}  // namespace orvane::sync
