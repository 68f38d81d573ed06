// The calling convention of the DLP vendor's protection library.
//
// The library is loaded at run time; these are the shapes of its entry
// points as we call them. Strings are zero-terminated UTF-8. Integers are
// 32-bit; a 64-bit value goes as two 32-bit words, low word first. Result
// codes are 32-bit and 0 means success. A header is an opaque handle the
// library makes for one protected stream and frees in XG_DeleteHeader.
#pragma once

#include <cstdint>

namespace orvane::dlp::abi {

using XgHeader = void*;

// The library exports one function by symbol: the resolver. Given the
// enterprise id and an entry point's name it returns that entry point, or a
// null address when it has none.
inline constexpr const char* kResolverSymbol = "XG_ResolveEntry";

extern "C" {
typedef void* (*XG_Resolver)(const char* enterpriseId, const char* name);

typedef int32_t (*XG_CheckXgService_t)();
typedef int32_t (*XG_DisablePrintScreenKey_t)(uint8_t* flag);
typedef int32_t (*XG_EnableGroup_t)(const char* enterpriseId, const char* groupJson);
typedef int32_t (*XG_SetResourceInfo_t)(const char* enterpriseId, const char* resourceJson);
typedef int32_t (*XG_GetInstalledPackageInfo_t)(const char* enterpriseId, char* info /* 1024 bytes */);
typedef int32_t (*XG_GetEncryptedFileInfo_t)(const char* enterpriseId, const char* path, char* info /* 39 bytes */,
                                             char* extra /* 256 bytes */);
typedef int32_t (*XG_DecryptFileEx_t)(const char* enterpriseId, const char* src, const char* dst, int32_t reserved,
                                      const char* key);
typedef int32_t (*XG_EncryptFileEx_t)(const char* enterpriseId, const char* src, int32_t reserved, const char* key,
                                      int32_t fileLevel, const char* userData, int32_t userDataLen,
                                      const char* description, uint8_t* flag);
typedef int32_t (*XG_CreateFileHeaderForEncrypt_t)(const char* enterpriseId, int32_t reserved, const char* key,
                                                   const char* description, int32_t fileLevel, XgHeader* header);
typedef int32_t (*XG_SetAuthFile_t)(XgHeader header, int32_t a, int32_t b);
typedef int32_t (*XG_SetUserData_t)(XgHeader header, const char* userData, int32_t userDataLen);
// With a null buffer only *length is set; with a buffer of *length bytes
// the header bytes are written there.
typedef int32_t (*XG_GetHead_t)(XgHeader header, char* buffer, uint32_t* length);
// With null bytes only *length (the header length) is set. With *length
// header bytes, *header receives the handle, or stays null when the bytes
// are no header of this library.
typedef int32_t (*XG_CreateFileHeaderForDecrypt_t)(const char* headBytes, uint32_t* length, int32_t reserved,
                                                   const char* key, XgHeader* header);
typedef int32_t (*XG_EncryptBuffer_t)(XgHeader header, uint32_t offsetLow, uint32_t offsetHigh, char* buffer,
                                      uint32_t countLow, uint32_t countHigh);
typedef int32_t (*XG_DecryptBuffer_t)(XgHeader header, uint32_t offsetLow, uint32_t offsetHigh, char* buffer,
                                      uint32_t countLow, uint32_t countHigh);
typedef void (*XG_DeleteHeader_t)(XgHeader header);
typedef int32_t (*XG_Init_t)(const char* configJson);
typedef void (*XG_Deinit_t)();
typedef int32_t (*XG_SetResult_t)(const char* text);
typedef int32_t (*XG_Uninstall_t)();
typedef int32_t (*XG_SetExpireTime_t)(const char* enterpriseId, int32_t value);
// 0: not protected, 1: protected, anything else: an error code.
typedef int32_t (*XG_IsEncryptedFileA_t)(const char* enterpriseId, const char* path);
}

}  // namespace orvane::dlp::abi
