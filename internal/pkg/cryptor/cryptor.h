// AES-CBC stream encryption with PKCS#7 padding.
//
// Streams of any size pass through a fixed 4 KiB buffer. The output is plain
// AES-CBC of the whole padded input, so any standard AES-CBC implementation
// with PKCS#7 padding reads what this writes and the other way round.
//
// One object serves one stream: the chain state carries over from one call
// to the next, so a second stream through the same object would not start
// from the IV. Make a new object per stream.
#pragma once

#include <memory>
#include <string_view>

#include "libs/core/context.h"
#include "libs/core/error.h"
#include "libs/core/io.h"

namespace orvane::cryptor {

// The padding of the decrypted stream is malformed: almost always a wrong
// key or IV. The errors returned carry the pad value in their text
// ("错误的padding: 200") and wrap this sentinel.
extern const Error ErrInvalidPadding;  // "错误的padding"
// The input is not a whole number of AES blocks.
extern const Error ErrNotEncryptedFile;  // "不是加密文件或者文件损坏"

class Encryptor {
 public:
  virtual ~Encryptor() = default;
  // Encrypts all of in into out. Returns the first read, cipher or write
  // error, or ctx's error when it ends between chunks.
  virtual Error Encrypt(const Context& ctx, Reader& in, Writer& out) = 0;
};

class Decryptor {
 public:
  virtual ~Decryptor() = default;
  // Decrypts all of in into out and removes the padding. What was written
  // before a failure stays written; callers write to a temporary file.
  virtual Error Decrypt(const Context& ctx, Reader& in, Writer& out) = 0;
};

// key of 16, 24 or 32 bytes (AES-128/192/256), iv of 16 bytes; other
// lengths are a programming error that ends the process.
std::unique_ptr<Encryptor> NewAESCryptor(std::string_view key, std::string_view iv);
std::unique_ptr<Decryptor> NewAESDecryptor(std::string_view key, std::string_view iv);

// True for a padding failure, the sign of a wrong password or key.
bool IsPasswordWrong(const Error& err);

}  // namespace orvane::cryptor
