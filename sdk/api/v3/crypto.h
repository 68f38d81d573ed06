// The cryptographic operations of the login.
//
// The login wraps a fresh AES session key in the service's RSA key and sends
// the credentials AES-CBC encrypted under it; the token comes back encrypted
// under the same key. Everything here goes through OpenSSL EVP.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "libs/core/error.h"
#include "sdk/digest.h"  // HmacSha1, HexLower, Base64Std

typedef struct evp_pkey_st EVP_PKEY;

namespace orvane::sdk::v3 {

// AES-CBC with PKCS#7 padding (a whole block when the text already fills
// whole blocks). The key's length selects AES-128, -192 or -256; the IV has
// 16 bytes. Other lengths are a programming error.
std::string CbcAesEncrypt(std::string_view key, std::string_view iv, std::string_view plain);
// The reverse. Fails with "ciphertext too short" below one block, "ciphertext
// is not a multiple of the block size", or "invalid padding" when the last
// block does not end in valid PKCS#7 padding.
Result<std::string> CbcAesDecrypt(std::string_view key, std::string_view iv, std::string_view cipher);

using PublicKey = std::shared_ptr<EVP_PKEY>;

// Reads the first PEM block of `pem` as a PKIX (SubjectPublicKeyInfo) RSA
// public key. Fails with "no PEM block in server key" when there is none,
// "公钥格式错误: <why>" when the block is no public key and "公钥不是RSA" when
// the key is of another kind.
Result<PublicKey> ParseRsaPublicKeyPem(std::string_view pem);

// RSA PKCS#1 v1.5 encryption, padding drawn from OpenSSL's secure source.
Result<std::string> RsaEncrypt(const PublicKey& key, std::string_view message);

// Standard Base64 with padding, strictly (no blanks, no missing padding).
Result<std::string> Base64StdDecode(std::string_view text);

}  // namespace orvane::sdk::v3
