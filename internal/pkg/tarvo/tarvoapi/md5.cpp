/*
 * Picks a part size from the file size, then computes the MD5 of the whole file and of each part
 * in one pass over the reader. ComputeMd5 feeds every piece it reads to two running digests, one
 * for the file and one renewed per part, and derives the combined digest once the byte count
 * matches. ToPartInfo later formats the raw part digests it stored.
 */
#include "internal/pkg/tarvo/tarvoapi/md5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "libs/hash/digest.h"
#include "sdk/digest.h"

namespace orvane::tarvo::tarvoapi {

const Error ErrFileChanged = Error::Sentinel("file changed");

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A raw MD5 fed in pieces.
class md5Raw {
 public:
  md5Raw() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr); }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string Final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

int64_t PartSizeFor(int64_t fileSize) {
  if (fileSize < 1000 * 10 * kMiB) return 10 * kMiB;
  if (fileSize < 1000 * 20 * kMiB) return 20 * kMiB;
  if (fileSize < 100000 * kMiB) return 50 * kMiB;
  // The division must come first, as it drops the remainder: 104857600000 bytes are 5 whole steps
  // of 20,000 MiB, giving 5 * 10 + 10 = 60 MiB.
  return fileSize / (20000 * kMiB) * 10 * kMiB + 10 * kMiB;
}

Result<FileMd5> ComputeMd5(const Context& ctx, Reader& r, int64_t fileSize) {
  FileMd5 out;
  out.partSize = PartSizeFor(fileSize);
  md5Raw whole;
  int64_t total = 0;
  std::vector<char> buf(libs::hash::kHashReadSize);
  // An empty file is one empty part; reading it still notices data that
  // appeared since its size was taken.
  int64_t offset = 0;
  do {
    md5Raw part;
    int64_t left = out.partSize;
    // A read may return less than was asked for, so the loop goes on until the part is full or the
    // input ends.
    while (left > 0) {
      if (ctx.Done()) return Fail(ctx.Err());
      auto n = r.Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<int64_t>(left, std::ssize(buf)))));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      std::string_view data(buf.data(), *n);
      whole.Update(data);
      part.Update(data);
      total += static_cast<int64_t>(*n);
      left -= static_cast<int64_t>(*n);
    }
    out.sliceMd5s.push_back(part.Final());
    offset += out.partSize;
    if (left > 0) break;  // the input ended inside this part
  } while (offset < fileSize);
  if (total != fileSize) return Fail(ErrFileChanged);
  out.fileMd5 = upper(sdk::HexLower(whole.Final()));
  // A single part uses the file's digest as it is. With more, the hex text of the digests is
  // itself hashed, so upper case and the line feeds between them affect the result.
  if (out.sliceMd5s.size() < 2) {
    out.concatSliceMd5 = out.fileMd5;
  } else {
    std::string joined;
    for (size_t i = 0; i < out.sliceMd5s.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += upper(sdk::HexLower(out.sliceMd5s[i]));
    }
    out.concatSliceMd5 = upper(sdk::Md5Hex(joined));
  }
  return out;
}

std::string FileMd5::ToPartInfo() const {
  std::string out;
  for (size_t i = 0; i < sliceMd5s.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(i + 1) + "-" + sdk::Base64Std(sliceMd5s[i]);
  }
  return out;
}

}  // namespace orvane::tarvo::tarvoapi
