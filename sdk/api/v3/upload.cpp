// The instant upload by hash and the form upload.
#include "sdk/api/v3/upload.h"

#include <algorithm>

#include "libs/fmtv/fmtv.h"
#include "libs/hash/random.h"
#include "sdk/api/v3/v3_impl.h"
#include "sdk/errors.h"

namespace orvane::sdk::v3 {

// Builds and sends the two uploads that skip the multipart route. An instant upload turns its
// input into a JSON body and makes one signed call; a form upload wraps the caller's reader in a
// streamed body, puts the file's details in headers and lets the request pull the bytes. That body
// has to exist before the headers are filled, since it supplies both the boundary and the total
// length. Both calls end in the same check that the reply names a file.
void to_json(Json& j, const FileFlashInput& in) {
  // Keys go out in the order they are assigned; the FileFlash test compares the whole body text,
  // so moving a line here changes the wire and breaks it.
  j = Json::object();
  j["Hash"] = in.Hash;
  j["FileName"] = in.FileName;
  j["ParentId"] = in.ParentId;
  j["Overwrite"] = in.Overwrite;
  if (in.SMode != 0) j["SMode"] = in.SMode;
  if (in.SetLastModifyTime != 0) j["SetLastModifyTime"] = in.SetLastModifyTime;
  j["Bucket"] = in.Bucket;
  j["ObjectKey"] = in.ObjectKey;
  j["FileSize"] = in.FileSize;
  j["Nx"] = in.Nx;
}

std::string PathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKeep = "-_.~$&+:=@";
  std::string out;
  for (unsigned char c : s) {
    // The limit at 0x80 keeps a locale from passing bytes of a UTF-8 sequence as letters. For é,
    // the bytes C3 A9 leave as %C3%A9.
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else if (kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// ---- the form body --------------------------------------------------------------

std::shared_ptr<fileMultipart> newFileMultipart(const Context& ctx, const std::string& fieldName,
                                                std::shared_ptr<Reader> stream, int64_t length) {
  auto m = std::shared_ptr<fileMultipart>(new fileMultipart());
  // RandomBytes ends the process when the system's random source fails: a
  // predictable boundary could collide with the file's own bytes.
  std::string random = libs::hash::RandomHex(30);
  std::string delimiter = "----------" + random;
  m->ctx_ = ctx;
  m->raw_ = std::move(stream);
  // The delimiter is 10 dashes and 60 hex digits. The header's boundary drops two dashes because
  // multipart bodies write "--" in front of the boundary.
  m->boundary_ = delimiter.substr(2);
  m->boundary1_ = delimiter + "\r\n" + "Content-Disposition: form-data; name=\"" + fieldName + "\"; filename=\"" +
                  fieldName + "\"\r\n" + "Content-Type: application/octet-stream" + "\r\n\r\n";
  m->boundary2_ = "\r\n" + delimiter + "--\r\n";
  m->fileSize_ = std::max<int64_t>(length, 0);
  m->fileLeft_ = m->fileSize_;
  m->length_ = static_cast<int64_t>(m->boundary1_.size()) + m->fileSize_ + static_cast<int64_t>(m->boundary2_.size());
  return m;
}

Result<size_t> fileMultipart::Read(std::span<char> buf) {
  if (ctx_.Done()) return Fail(ctx_.Err());
  if (buf.empty()) return size_t{0};
  // A read never answers 0 before the tail is through: 0 ends the body.
  for (;;) {
    if (stat_ == 0) {
      if (headPos_ < boundary1_.size()) {
        size_t n = std::min(buf.size(), boundary1_.size() - headPos_);
        std::copy_n(boundary1_.data() + headPos_, n, buf.data());
        headPos_ += n;
        return n;
      }
      stat_ = 1;
    }
    if (stat_ == 1) {
      // Tested before the reader is touched, so an empty file may come with a null reader, and the
      // tail follows within the same call.
      if (fileLeft_ == 0) {
        stat_ = 2;
        continue;
      }
      if (!raw_) return Fail(Error("文件数据未设置"));
      size_t want = static_cast<size_t>(std::min<int64_t>(fileLeft_, static_cast<int64_t>(buf.size())));
      auto n = raw_->Read(buf.first(want));
      if (!n) return Fail(n.error());
      if (*n == 0) {
        return Fail(Error(libs::Sprintf("the file ended after %v of its %v bytes", fileSize_ - fileLeft_, fileSize_)));
      }
      fileLeft_ -= static_cast<int64_t>(*n);
      return *n;
    }
    // When the tail is through, n is 0, and it stays 0 on later calls: that is the end of the
    // body.
    size_t n = std::min(buf.size(), boundary2_.size() - tailPos_);
    std::copy_n(boundary2_.data() + tailPos_, n, buf.data());
    tailPos_ += n;
    return n;
  }
}

// ---- calls ------------------------------------------------------------------------

Error RequireCreatedFile(const FileMetadata& m) {
  // A reply can decode well and still name no file, as {} does; an Id of 0 or less turns that into
  // an error.
  if (m.Metadata.Id <= 0) return NewNetworkError(kMissingResult, Error());
  return {};
}

Result<FileMetadata> v3Impl::FileFlash(const Context& ctx, const FileFlashInput& in) {
  auto m = signedCall<FileMetadata>(ctx, "POST", "/upload/flash", BodyTypeJson, Param(in),
                                    "fail to upload file by flash: %v", true);
  if (!m) return m;
  if (Error e = RequireCreatedFile(*m)) return Fail(e);
  return m;
}

Result<FileMetadata> v3Impl::Upload(const Context& ctx, const UploadInput& in) {
  // Reading starts wherever in.Body stands and nothing here rewinds it, so a second upload needs a
  // fresh or rewound reader.
  std::shared_ptr<fileMultipart> body = newFileMultipart(ctx, "filename", in.Body, in.FileSize);
  Reply<FileMetadata> out;
  Request r = newNoSignRequest(session_.Snapshot(), HttpOperation{ctx, "POST", "/upload/file", BodyTypeStream},
                               Param(streamBody{body}), Output(out));
  r.Headers["S-FileName"] = PathSegmentEscape(in.FileName);
  r.Headers["S-Hash"] = in.Hash;
  r.Headers["S-Pid"] = std::to_string(in.ParentPathID);
  r.Headers["S-FileSize"] = std::to_string(in.FileSize);
  r.Headers["Content-Type"] = "multipart/form-data; boundary=" + body->Boundary();
  r.Headers["Content-Length"] = std::to_string(body->Len());
  r.Headers["S-Overwrite"] = in.Overwrite ? "1" : "0";
  // The request is made by newNoSignRequest, so its signing handler has to be set here before
  // Send.
  r.SignHandle = DefaultSignHandle;
  if (Error e = r.Send()) {
    logger_.Warningf("上传失败: %v", e);
    return Fail(e);
  }
  if (Error e = out.Check(true)) return Fail(e);
  if (Error e = RequireCreatedFile(out.Content)) return Fail(e);
  return std::move(out.Content);
}

}  // namespace orvane::sdk::v3
