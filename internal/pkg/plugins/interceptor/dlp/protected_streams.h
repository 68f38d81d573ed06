// Streams that turn plaintext into the protected form and back while the
// data flows, so nothing is ever staged whole in memory or on disk.
//
// The protected form is the library's header followed by a ciphertext as
// long as the plaintext, each byte encrypted by its plaintext offset. Data
// is transformed in place in the caller's buffer (the writer works on a
// copy), one library call per inner read or write.
//
// Seeks are absolute and only backwards (or to where the stream stands):
// the library's transform is positional, so going back is just a matter of
// repositioning the inner stream, while going forward would mean
// transforming what was skipped.
//
// A stream is used by one task at a time; each has its own header, freed
// when the stream is closed (or destroyed unclosed).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "internal/pkg/plugins/interceptor/dlp/xgsdk_abi.h"
#include "internal/pkg/plugins/interceptor/streams.h"
#include "libs/core/error.h"

namespace orvane::dlp {

class xgSDK;

// What every protected stream holds: the binding (for the buffer and header
// calls), its inner stream and its header, which it frees when it is closed
// or destroyed unclosed.
template <typename Inner>
class protectedStream {
 protected:
  protectedStream(std::shared_ptr<const xgSDK> sdk, std::unique_ptr<Inner> inner, abi::XgHeader header)
      : sdk(std::move(sdk)), inner(std::move(inner)), header(header) {}
  ~protectedStream() { freeHeader(); }
  protectedStream(const protectedStream&) = delete;
  protectedStream& operator=(const protectedStream&) = delete;

  void freeHeader();
  // Frees the header, then closes the inner stream and returns its result.
  Error closeStream() {
    freeHeader();
    return inner->Close();
  }
  // Reads from the inner stream into buf[n..] until the buffer is full or
  // the source ends, transforming each read in place at plaintext offset
  // `offset - shift` and advancing `offset`. Returns the new fill.
  Result<size_t> fill(std::span<char> buf, size_t n, int64_t& offset, int64_t shift, bool encrypt)
    requires std::is_base_of_v<interceptor::ReadSeekCloser, Inner>;
  // Clears what a failure left behind once a seek has put the inner stream
  // and the position back in step.
  void resync() {
    broken_ = Error();
    pending_ = Error();
  }

  std::shared_ptr<const xgSDK> sdk;
  std::unique_ptr<Inner> inner;
  abi::XgHeader header = nullptr;
  // A failure that comes after bytes already went into the caller's buffer
  // is reported by the next call.
  Error pending_;
  // Set when the inner stream moved past what the position says (bytes
  // read but not transformed, or a write of unknown extent); only a seek
  // puts the two in step again.
  Error broken_;
};

// Plaintext source in, protected form (header first) out. Positions are
// positions in the protected output.
class encryptedReader final : public interceptor::ReadSeekCloser,
                              private protectedStream<interceptor::ReadSeekCloser> {
 public:
  encryptedReader(std::shared_ptr<const xgSDK> sdk, std::unique_ptr<interceptor::ReadSeekCloser> reader,
                  abi::XgHeader header, std::string head);

  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override { return closeStream(); }

 private:
  int64_t offset = 0;  // in the output, header included
  std::string head;
  int64_t headLen = 0;
};

// Protected source (positioned right behind the header) in, plaintext out.
// Positions are plaintext positions.
class decryptedReader final : public interceptor::ReadSeekCloser,
                              private protectedStream<interceptor::ReadSeekCloser> {
 public:
  decryptedReader(std::shared_ptr<const xgSDK> sdk, std::unique_ptr<interceptor::ReadSeekCloser> reader,
                  abi::XgHeader header, uint32_t headLen);

  Result<size_t> Read(std::span<char> buf) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override { return closeStream(); }

 private:
  uint32_t headLen = 0;
  int64_t offset = 0;  // in the plaintext
};

// Plaintext in, protected form written to the destination. Seek takes a
// plaintext position and returns the destination position (plus header).
class encryptedWriter final : public interceptor::WriteSeekCloser,
                              private protectedStream<interceptor::WriteSeekCloser> {
 public:
  encryptedWriter(std::shared_ptr<const xgSDK> sdk, std::unique_ptr<interceptor::WriteSeekCloser> writer,
                  abi::XgHeader header, std::string head);

  // Writes what is left of the header; the binding calls it once when it
  // makes the writer.
  Error writeHeader();

  Result<size_t> Write(std::span<const char> data) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override { return closeStream(); }

 private:
  int64_t offset = 0;  // in the destination, header included
  std::string head;
  int64_t headLen = 0;
};

}  // namespace orvane::dlp
