// The binding to the DLP vendor's protection library.
//
// The library is not part of the program: it is installed with the vendor's
// client below the Program Files folder and loaded at run time through the
// platform layer. The binding loads it once, resolves its entry points
// through the library's resolver, initialises it with the enterprise
// configuration and turns its result codes into errors. It also makes the
// per-stream protection headers and wraps streams into the protected
// streams (protected_streams.h).
//
// Concurrency: loading and releasing hold mu_ alone; every call into the
// library holds it shared, so many tasks call at once (one header per
// stream) and release waits until the calls in flight have returned. A call
// after release, or one that loses the race with it (a stream still open at
// logout), never reaches the unloaded library: it fails with "xgSDK is not
// init".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

#include "internal/pkg/plugins/interceptor/dlp/xgsdk_abi.h"
#include "internal/pkg/plugins/interceptor/dlp/xgsdk_config.h"
#include "internal/pkg/plugins/interceptor/streams.h"
#include "internal/pkg/win/platform.h"
#include "libs/core/error.h"
#include "libs/log/log.h"

namespace orvane::dlp {

// Where the library lies below the Program Files (x86) folder.
inline constexpr const char* kXgSdkLibrary = "DSOC/SDK/XGSdk.so";

struct EnterpriseInfo {
  std::string EnterpriseId;
  std::string UserId;
  XgsdkConfig Config;
};

class xgSDK : public std::enable_shared_from_this<xgSDK> {
 public:
  // `key` is the user's protection key, `fileLevel` the level stamped into
  // new headers.
  static std::shared_ptr<xgSDK> New(std::string key, int64_t fileLevel, libs::Logger logger = libs::NewLogger("XgSDK"));
  ~xgSDK();
  xgSDK(const xgSDK&) = delete;
  xgSDK& operator=(const xgSDK&) = delete;

  // Loads the library, resolves the entry points and initialises the
  // library with `info`.
  Error Init(const EnterpriseInfo& info);
  // release, then Init with the same enterprise and a new configuration.
  Error ReInit(const XgsdkConfig& config);
  // Frees the library; a binding that never loaded it only warns.
  void release();

  Error EnableProgramGroup(const std::string& groupJson);
  Error SetExpireTime(int32_t value);
  Result<bool> IsEncryptedFile(const std::string& path);
  // The length of the header in front of every protected file, as the
  // library reports it.
  Result<uint32_t> HeaderLength();

  // Plaintext in, protected form out (header first). Takes `stream`; on an
  // error it has been closed.
  Result<std::unique_ptr<interceptor::ReadSeekCloser>> Encrypt(std::unique_ptr<interceptor::ReadSeekCloser> stream);
  // Protected form in (at its first byte), plaintext out. Takes `stream`; on
  // an error it has been closed.
  Result<std::unique_ptr<interceptor::ReadSeekCloser>> Decrypt(std::unique_ptr<interceptor::ReadSeekCloser> stream);
  // Writes the header to `writer` now and returns a writer that takes
  // plaintext. Takes `writer`; on an error it has been closed.
  Result<std::unique_ptr<interceptor::WriteSeekCloser>> EncryptWriter(
      std::unique_ptr<interceptor::WriteSeekCloser> writer);

  // Used by the protected streams: transform `buf` in place at the given
  // plaintext offset, and free a header.
  Error encryptBuffer(abi::XgHeader header, int64_t offset, std::span<char> buf) const;
  Error decryptBuffer(abi::XgHeader header, int64_t offset, std::span<char> buf) const;
  void deleteHeader(abi::XgHeader header) const;

  const EnterpriseInfo& enterprise() const { return enterprise_; }
  const std::string& key() const { return key_; }
  int64_t fileLevel() const { return fileLevel_; }
  const libs::Logger& logger() const { return logger_; }

 private:
  xgSDK(std::string key, int64_t fileLevel, libs::Logger logger)
      : logger_(std::move(logger)), key_(std::move(key)), fileLevel_(fileLevel) {}

  Error loadDLL();                                   // mu_ held alone
  Error loadFunctions(const std::string& enterpriseId);  // mu_ held alone
  void releaseLocked();                              // mu_ held alone
  void deleteHeaderLocked(abi::XgHeader header) const;  // mu_ held
  // A header for a new protected stream and its bytes; `withAuth` adds the
  // auth-file step the writer needs.
  struct newHeader {
    abi::XgHeader header = nullptr;
    std::string head;
  };
  Result<newHeader> createEncryptHeader(bool withAuth);
  Error transform(bool encrypt, abi::XgHeader header, int64_t offset, std::span<char> buf) const;

  libs::Logger logger_;
  // Exclusive: loading, initialising and releasing; shared: every call of
  // an entry point.
  mutable std::shared_mutex mu_;
  std::shared_ptr<win::Platform> platform_;  // the one the library was loaded with
  void* xgsdkDll = nullptr;
  abi::XG_Resolver resolver_ = nullptr;
  EnterpriseInfo enterprise_;
  std::string key_;
  int64_t fileLevel_ = 0;
  // The enterprise id the entry points were resolved with (the entry points
  // that are resolved but never called are bound to it).
  std::string resolvedEnterpriseId_;
  // Every entry point below is resolved: set once they all are, cleared by
  // the release. Calls check it, not the single pointer they use.
  bool resolved_ = false;

  abi::XG_CheckXgService_t XG_CheckXgService = nullptr;
  abi::XG_DisablePrintScreenKey_t XG_DisablePrintScreenKey = nullptr;
  abi::XG_EnableGroup_t XG_EnableGroup = nullptr;
  abi::XG_SetResourceInfo_t XG_SetResourceInfo = nullptr;
  abi::XG_GetInstalledPackageInfo_t XG_GetInstalledPackageInfo = nullptr;
  abi::XG_GetEncryptedFileInfo_t XG_GetEncryptedFileInfo = nullptr;
  abi::XG_DecryptFileEx_t XG_DecryptFileEx = nullptr;
  abi::XG_EncryptFileEx_t XG_EncryptFileEx = nullptr;
  abi::XG_CreateFileHeaderForEncrypt_t XG_CreateFileHeaderForEncrypt = nullptr;
  abi::XG_SetAuthFile_t XG_SetAuthFile = nullptr;
  abi::XG_SetUserData_t XG_SetUserData = nullptr;
  abi::XG_GetHead_t XG_GetHead = nullptr;
  abi::XG_CreateFileHeaderForDecrypt_t XG_CreateFileHeaderForDecrypt = nullptr;
  abi::XG_EncryptBuffer_t XG_EncryptBuffer = nullptr;
  abi::XG_DecryptBuffer_t XG_DecryptBuffer = nullptr;
  abi::XG_DeleteHeader_t XG_DeleteHeader = nullptr;
  abi::XG_Init_t XG_Init = nullptr;
  abi::XG_Deinit_t XG_Deinit = nullptr;
  abi::XG_SetResult_t XG_SetResult = nullptr;
  abi::XG_Uninstall_t XG_Uninstall = nullptr;
  abi::XG_SetExpireTime_t XG_SetExpireTime = nullptr;
  abi::XG_IsEncryptedFileA_t XG_IsEncryptedFileA = nullptr;
};

}  // namespace orvane::dlp
