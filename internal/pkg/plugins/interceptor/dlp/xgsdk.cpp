/*
 * Maps the protection library into the process, looks up its entry points and makes the header
 * that each protected stream works with. Init runs load, resolve, service check and library
 * initialisation in that order under the exclusive lock. Encrypt, EncryptWriter and Decrypt then
 * create a header and hand it, with the caller's stream, to a wrapper that calls back into
 * transform and deleteHeader. resolved_ ties the two sides together: it is read under the shared
 * lock before an entry point is called and cleared under the exclusive lock on release.
 */
#include "internal/pkg/plugins/interceptor/dlp/xgsdk.h"

#include <algorithm>
#include <string_view>

#include "internal/pkg/plugins/interceptor/dlp/protected_streams.h"
#include "internal/pkg/plugins/interceptor/dlp/xgsdk_errors.h"
#include "internal/pkg/win/shell.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::dlp {
namespace {

// What the library is told about every header we make.
constexpr const char* kFileDescription = "encrypt test";
constexpr const char* kUserData = "user set arbitrary data";

// The library takes zero-terminated strings: a text that holds a zero byte
// would reach it cut short, so it is refused before the call.
Error checkText(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return Error("text holds a zero byte");
  return {};
}

// The library takes an offset as two words, so it is split here: 0x100000005 gives low 5 and high
// 1. The cast to unsigned comes before the shift so that no sign bits are carried into the high
// word.
constexpr uint32_t low(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }
constexpr uint32_t high(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32); }

// The library counts bytes in a 64-bit value whose high word we keep 0.
constexpr size_t kMaxChunk = size_t{1} << 30;

// What a call answers once the library is released (or before it is loaded).
Error notInit() { return Error("xgSDK is not init"); }

}  // namespace

// Uses new because the constructor is private and std::make_shared could not reach it. The object
// must live in a shared_ptr, since the stream factories call shared_from_this.
std::shared_ptr<xgSDK> xgSDK::New(std::string key, int64_t fileLevel, libs::Logger logger) {
  return std::shared_ptr<xgSDK>(new xgSDK(std::move(key), fileLevel, std::move(logger)));
}

xgSDK::~xgSDK() {
  // An owner that forgot release still must not leave the library mapped.
  std::unique_lock lk(mu_);
  // Checked here as well as in releaseLocked so that a binding already released, or never loaded,
  // is destroyed without the warning.
  if (xgsdkDll != nullptr) releaseLocked();
}

// Does nothing when the library is already mapped, so a repeated Init does not load it twice. The
// members are set only after both the load and the resolver lookup succeeded; a failure before
// that leaves the binding in its unloaded state.
Error xgSDK::loadDLL() {
  if (xgsdkDll != nullptr) return {};
  auto folder = win::SHGetSpecialFolderPath(win::CSIDL_PROGRAM_FILESX86, false);
  if (!folder) {
    logger_.Errorf("failed to get CSIDL_PROGRAM_FILESX86: %v", folder.error());
    return folder.error();
  }
  auto platform = win::CurrentPlatform();
  std::string path = *folder + "/" + kXgSdkLibrary;
  auto dll = platform->LoadLibrary(path);
  if (!dll) {
    logger_.Errorf("failed to load dll '%v': %v", *folder, dll.error());
    return dll.error();
  }
  auto resolver = platform->GetProcAddress(*dll, abi::kResolverSymbol);
  if (!resolver) {
    // The handle is still local here and no later release would know of it, so it is freed on the
    // spot. A failure to free is only logged, and the caller gets the lookup error.
    if (Error e = platform->FreeLibrary(*dll)) logger_.Infof("failed to free library: %v", e);
    return resolver.error();
  }
  // The platform object is kept because releaseLocked frees the library through the same one.
  platform_ = std::move(platform);
  xgsdkDll = *dll;
  resolver_ = reinterpret_cast<abi::XG_Resolver>(*resolver);
  return {};
}

// Asks the resolver for each entry point by name and stops at the first one missing. The slots
// filled before that keep their addresses, which is why callers test resolved_ and not a pointer.
// The library stays mapped after such a failure until release or the destructor runs.
Error xgSDK::loadFunctions(const std::string& enterpriseId) {
  if (Error e = checkText(enterpriseId)) return e;
  auto resolve = [&](const char* name, auto& slot) -> Error {
    void* addr = resolver_(enterpriseId.c_str(), name);
    if (addr == nullptr) return Error(libs::Sprintf("failed to resolve %v", name));
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(addr);
    return {};
  };
// The member's name is also the text passed to the resolver, so renaming a member changes the name
// that is looked up. The macro returns from loadFunctions itself on failure.
#define RESOLVE(f) \
  if (Error e = resolve(#f, f)) return e;
  RESOLVE(XG_CheckXgService)
  RESOLVE(XG_DisablePrintScreenKey)
  RESOLVE(XG_EnableGroup)
  RESOLVE(XG_SetResourceInfo)
  RESOLVE(XG_GetInstalledPackageInfo)
  RESOLVE(XG_GetEncryptedFileInfo)
  RESOLVE(XG_DecryptFileEx)
  RESOLVE(XG_EncryptFileEx)
  RESOLVE(XG_CreateFileHeaderForEncrypt)
  RESOLVE(XG_SetAuthFile)
  RESOLVE(XG_SetUserData)
  RESOLVE(XG_GetHead)
  RESOLVE(XG_CreateFileHeaderForDecrypt)
  RESOLVE(XG_EncryptBuffer)
  RESOLVE(XG_DecryptBuffer)
  RESOLVE(XG_DeleteHeader)
  RESOLVE(XG_Init)
  RESOLVE(XG_Deinit)
  RESOLVE(XG_SetResult)
  RESOLVE(XG_Uninstall)
  RESOLVE(XG_SetExpireTime)
  RESOLVE(XG_IsEncryptedFileA)
#undef RESOLVE
  resolvedEnterpriseId_ = enterpriseId;
  // Set last, after every lookup has succeeded.
  resolved_ = true;
  return {};
}

// Holds the lock alone from loading to the end, so no other call runs between the steps. A failing
// step returns without unloading; the next Init then finds the library mapped and goes on from the
// lookups.
Error xgSDK::Init(const EnterpriseInfo& info) {
  std::unique_lock lk(mu_);
  if (Error e = loadDLL()) {
    logger_.Errorf("failed to load dll: %v", e);
    return e;
  }
  if (Error e = loadFunctions(info.EnterpriseId)) {
    logger_.Errorf("failed to load functions: %v", e);
    return e;
  }
  if (Error e = mapError(XG_CheckXgService())) {
    logger_.Errorf("XgService does not function: %v", e);
    return e;
  }
  std::string config = info.Config.String();
  // The config text is not put into the log on any path, because it carries the deployment's key.
  if (Error e = checkText(config)) return e;
  if (Error e = mapError(XG_Init(config.c_str()))) {
    logger_.Errorf("failed to init with enterprise config: %v", e);
    return e;
  }
  // Stored only on success. The calls that pass an enterprise id read it from here, and ReInit
  // takes its enterprise from here.
  enterprise_ = info;
  logger_.Infof("init successfully");
  return {};
}

// Needs an earlier successful Init, as that is where the enterprise id comes from. The new
// configuration is stored before Init runs and stays stored if Init fails.
Error xgSDK::ReInit(const XgsdkConfig& config) {
  release();
  EnterpriseInfo info;
  {
    std::unique_lock lk(mu_);
    enterprise_.Config = config;
    // Copied out so that the lock can be dropped: Init takes mu_ itself, and a std::shared_mutex
    // must not be locked again by the thread that holds it.
    info = enterprise_;
  }
  return Init(info);
}

void xgSDK::release() {
  // Waits for the calls in flight; later calls find the entry points gone.
  std::unique_lock lk(mu_);
  releaseLocked();
}

void xgSDK::releaseLocked() {
  if (xgsdkDll == nullptr) {
    logger_.Warningf("xgSDK is not init, nothing need to be released");
    return;
  }
  // A library that loaded but failed resolving never got as far as Deinit.
  if (XG_Deinit != nullptr) XG_Deinit();
  // Comes after XG_Deinit, whose code lies in the library, and before platform_ is reset, which
  // this call needs. If freeing fails, the binding still forgets the library.
  if (Error e = platform_->FreeLibrary(xgsdkDll)) logger_.Infof("failed to free library: %v", e);
  xgsdkDll = nullptr;
  resolver_ = nullptr;
  resolved_ = false;
  platform_.reset();
  // The addresses point into the unmapped library. Clearing them also keeps the XG_Deinit test
  // above right if a later load stops before resolving it.
  XG_CheckXgService = nullptr;
  XG_DisablePrintScreenKey = nullptr;
  XG_EnableGroup = nullptr;
  XG_SetResourceInfo = nullptr;
  XG_GetInstalledPackageInfo = nullptr;
  XG_GetEncryptedFileInfo = nullptr;
  XG_DecryptFileEx = nullptr;
  XG_EncryptFileEx = nullptr;
  XG_CreateFileHeaderForEncrypt = nullptr;
  XG_SetAuthFile = nullptr;
  XG_SetUserData = nullptr;
  XG_GetHead = nullptr;
  XG_CreateFileHeaderForDecrypt = nullptr;
  XG_EncryptBuffer = nullptr;
  XG_DecryptBuffer = nullptr;
  XG_DeleteHeader = nullptr;
  XG_Init = nullptr;
  XG_Deinit = nullptr;
  XG_SetResult = nullptr;
  XG_Uninstall = nullptr;
  XG_SetExpireTime = nullptr;
  XG_IsEncryptedFileA = nullptr;
  logger_.Infof("dlp is released");
}

Error xgSDK::EnableProgramGroup(const std::string& groupJson) {
  if (Error e = checkText(groupJson)) return e;
  std::shared_lock lk(mu_);
  // Tested under the same lock that covers the call; a test made before locking could be outdated
  // by a release.
  if (!resolved_) return notInit();
  return mapError(XG_EnableGroup(enterprise_.EnterpriseId.c_str(), groupJson.c_str()));
}

Error xgSDK::SetExpireTime(int32_t value) {
  std::shared_lock lk(mu_);
  if (!resolved_) return notInit();
  return mapError(XG_SetExpireTime(enterprise_.EnterpriseId.c_str(), value));
}

// Codes 0 and 1 are answers here, so they are taken out before mapError, which would turn 1 into
// an error. Code 40, for example, comes back as the error for 40.
Result<bool> xgSDK::IsEncryptedFile(const std::string& path) {
  if (Error e = checkText(path)) return Fail(e);
  std::shared_lock lk(mu_);
  if (!resolved_) return Fail(notInit());
  int32_t code = XG_IsEncryptedFileA(enterprise_.EnterpriseId.c_str(), path.c_str());
  if (code == 0) return false;
  if (code == 1) return true;
  return Fail(mapError(code));
}

// Passes null header bytes, which makes the library report only the length; no handle is made, so
// none has to be freed. Takes mu_ itself, so a caller must not hold it.
Result<uint32_t> xgSDK::HeaderLength() {
  if (Error e = checkText(key_)) return Fail(e);
  std::shared_lock lk(mu_);
  if (!resolved_) return Fail(notInit());
  uint32_t length = 0;
  if (Error e = mapError(XG_CreateFileHeaderForDecrypt(nullptr, &length, 0, key_.c_str(), nullptr))) return Fail(e);
  return length;
}

// Creates the handle, attaches the user data and then reads the header bytes. On success the
// handle belongs to the caller, who must free it through deleteHeader.
Result<xgSDK::newHeader> xgSDK::createEncryptHeader(bool withAuth) {
  if (Error e = checkText(key_)) return Fail(e);
  std::shared_lock lk(mu_);
  if (!resolved_) return Fail(notInit());
  abi::XgHeader header = nullptr;
  if (Error e = mapError(XG_CreateFileHeaderForEncrypt(enterprise_.EnterpriseId.c_str(), 0, key_.c_str(),
                                                       kFileDescription, static_cast<int32_t>(low(fileLevel_)),
                                                       &header))) {
    logger_.Errorf("failed to create file header for encrypt: %v", e);
    return Fail(e);
  }
  // From here on a handle exists, so each failing step goes through this helper, which frees it.
  // It uses the Locked variant because the shared lock is already held.
  auto fail = [&](const char* what, Error e) {
    logger_.Errorf(what, e);
    deleteHeaderLocked(header);
    return Fail(e);
  };
  if (withAuth) {
    if (Error e = mapError(XG_SetAuthFile(header, 0, 0))) return fail("failed to set auth file: %v", e);
  }
  const std::string userData = kUserData;
  // The length includes the terminating zero: the 23 characters of kUserData are passed as 24.
  if (Error e = mapError(XG_SetUserData(header, userData.c_str(), static_cast<int32_t>(userData.size() + 1)))) {
    return fail("failed to XG_SetUserData: %v", e);
  }
  uint32_t length = 0;
  // The first call, without a buffer, asks for the size; the second fills a buffer of that size.
  // got goes in as the capacity and comes back as the length the library reports.
  if (Error e = mapError(XG_GetHead(header, nullptr, &length))) return fail("failed to XG_GetHead: %v", e);
  std::string head(length, '\0');
  uint32_t got = length;
  if (Error e = mapError(XG_GetHead(header, head.data(), &got))) return fail("failed to XG_GetHead: %v", e);
  // The library must not claim more than the buffer it was given.
  if (got < length) head.resize(got);
  return newHeader{header, std::move(head)};
}

Result<std::unique_ptr<interceptor::ReadSeekCloser>> xgSDK::Encrypt(std::unique_ptr<interceptor::ReadSeekCloser> stream) {
  auto h = createEncryptHeader(false);
  if (!h) {
    stream->Close();
    return Fail(h.error());
  }
  return std::make_unique<encryptedReader>(shared_from_this(), std::move(stream), h->header, std::move(h->head));
}

Result<std::unique_ptr<interceptor::WriteSeekCloser>> xgSDK::EncryptWriter(
    std::unique_ptr<interceptor::WriteSeekCloser> writer) {
  auto h = createEncryptHeader(true);
  if (!h) {
    writer->Close();
    return Fail(h.error());
  }
  auto w = std::make_unique<encryptedWriter>(shared_from_this(), std::move(writer), h->header, std::move(h->head));
  if (Error e = w->writeHeader()) {
    logger_.Errorf("failed to write header: %v", e);
    // Must run without mu_ held by this thread, since freeing the header locks it again.
    // createEncryptHeader has already dropped its lock.
    w->Close();  // frees the header and closes the destination
    return Fail(e);
  }
  return w;
}

// Measures the header, reads that many bytes from the stream and lets the library turn them into a
// handle. The stream is then positioned just behind the header.
Result<std::unique_ptr<interceptor::ReadSeekCloser>> xgSDK::Decrypt(std::unique_ptr<interceptor::ReadSeekCloser> stream) {
  auto fail = [&](Error e) {
    stream->Close();
    return Fail(std::move(e));
  };
  if (Error e = checkText(key_)) return fail(e);
  auto measured = HeaderLength();
  if (!measured) {
    logger_.Errorf("failed to create file header for decrypt: %v", measured.error());
    return fail(measured.error());
  }
  const uint32_t length = *measured;
  std::string head(length, '\0');
  auto got = ReadFull(*stream, head);
  // A stream shorter than one header, an empty one included, ends here as an error.
  if (!got || *got < length) {
    Error e = got ? Error("unexpected end of stream") : got.error();
    logger_.Errorf("failed to read file header: %v", e);
    return fail(e);
  }
  // Not held while the stream is read: a release must not wait for I/O.
  std::shared_lock lk(mu_);
  // The library may have been released since HeaderLength returned, so the state is tested again.
  if (!resolved_) return fail(notInit());
  abi::XgHeader header = nullptr;
  uint32_t inLength = length;
  if (Error e = mapError(XG_CreateFileHeaderForDecrypt(head.data(), &inLength, 0, key_.c_str(), &header))) {
    logger_.Errorf("failed to create file header for decrypt: %v", e);
    return fail(e);
  }
  // A success code with a null handle means that the bytes are no header of this library. There is
  // nothing to free in that case.
  if (header == nullptr) {
    Error e("stream is not encrypted");
    logger_.Warningf("stream is not encrypted: %v", e);
    return fail(e);
  }
  return std::make_unique<decryptedReader>(shared_from_this(), std::move(stream), header, length);
}

// Works in place, in pieces of at most 1 GiB, so each count fits the low word. A 2.5 GiB buffer at
// offset 0 takes three calls, at 0, 1 GiB and 2 GiB, the last for 0.5 GiB. An empty buffer makes
// no call. After an error the earlier pieces stay transformed.
Error xgSDK::transform(bool encrypt, abi::XgHeader header, int64_t offset, std::span<char> buf) const {
  std::shared_lock lk(mu_);
  if (!resolved_) return notInit();
  abi::XG_EncryptBuffer_t fn = encrypt ? XG_EncryptBuffer : XG_DecryptBuffer;
  while (!buf.empty()) {
    size_t n = std::min(buf.size(), kMaxChunk);
    if (Error e = mapError(fn(header, low(offset), high(offset), buf.data(), static_cast<uint32_t>(n), 0))) return e;
    offset += static_cast<int64_t>(n);
    buf = buf.subspan(n);
  }
  return {};
}

Error xgSDK::encryptBuffer(abi::XgHeader header, int64_t offset, std::span<char> buf) const {
  return transform(true, header, offset, buf);
}

Error xgSDK::decryptBuffer(abi::XgHeader header, int64_t offset, std::span<char> buf) const {
  return transform(false, header, offset, buf);
}

// For callers that do not hold mu_; code already under the lock uses deleteHeaderLocked, as
// locking twice in one thread is not allowed.
void xgSDK::deleteHeader(abi::XgHeader header) const {
  std::shared_lock lk(mu_);
  deleteHeaderLocked(header);
}

// A header made before a release went with the library; there is nothing
// left to free it with.
void xgSDK::deleteHeaderLocked(abi::XgHeader header) const {
  if (header != nullptr && resolved_) XG_DeleteHeader(header);
}

}  // namespace orvane::dlp
