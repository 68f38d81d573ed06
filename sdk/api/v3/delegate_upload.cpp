// The delegated multipart upload through the storage extension.
#include "sdk/api/v3/delegate_upload.h"

#include <charconv>

#include "sdk/api/v3/v3_impl.h"
#include "sdk/errors.h"
#include "sdk/redact.h"

namespace orvane::sdk::v3 {

// Works byte by byte; the replaced characters are all ASCII, so multi-byte UTF-8 passes through
// unchanged. Tab, LF and CR become numeric references because XML parsers may normalise them when
// they stand literally. xmlUnescape turns every form written here back.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes all six elements in a fixed order, empty ones included. Values are escaped, so a '<' in a
// message cannot open or close an element.
Error DelegateUploadError::ToError() const {
  std::string xml = "<DelegateUploadError>";
  auto put = [&](const char* name, const std::string& v) {
    xml += std::string("<") + name + ">" + XmlEscape(v) + "</" + name + ">";
  };
  put("Code", Code);
  put("Message", Message);
  put("BucketName", BucketName);
  put("Resource", Resource);
  put("RequestId", RequestId);
  put("HostId", HostId);
  xml += "</DelegateUploadError>";
  return Error(xml);
}

namespace {

// Resolves the five predefined entities and numeric references.
Result<std::string> xmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // The entity is the text between '&' and the next ';', so a bare '&' in the text is an error,
    // either unterminated or unknown.
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) return Fail("xml: unterminated entity");
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (ent.starts_with("#")) {
      // "#x9" is read as hexadecimal "9" and "#38" as decimal "38".
      bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      std::string_view digits = ent.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // The whole reference must be digits: "&#;" has none and "&#12z;" stops early, so both fail.
      // 0x10FFFF is the last Unicode code point.
      if (ec != std::errc() || p != digits.data() + digits.size() || cp > 0x10FFFF) {
        return Fail("xml: bad character reference");
      }
      // Encodes the code point as one to four UTF-8 bytes. For example 0xE9 takes the second
      // branch and becomes 0xC3 0xA9, and 0x20AC takes the third and becomes 0xE2 0x82 0xAC.
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      return Fail("xml: unknown entity &" + std::string(ent) + ";");
    }
    // Resumes after the ';', so decoded text is not decoded again: "&amp;lt;" gives "&lt;" and not
    // "<".
    i = semi;
  }
  return out;
}

// The text of the first element named `name` ("" and found for <name/>).
Result<std::optional<std::string>> elementText(std::string_view xml, const std::string& name) {
  for (size_t pos = 0;;) {
    size_t open = xml.find("<" + name, pos);
    // An empty optional means the element is absent, which callers can tell from an element that
    // is present but empty.
    if (open == std::string_view::npos) return std::optional<std::string>();
    size_t after = open + 1 + name.size();
    if (after >= xml.size()) return Fail("xml: truncated element " + name);
    char next = xml[after];
    if (next == '/' && xml.substr(after, 2) == "/>") return std::optional<std::string>(std::string());
    // A search for "Bucket" also hits "<BucketName>"; the 'N' after the match shows that it is
    // another element, and the search goes on behind it.
    if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r') {
      pos = after;  // a longer name that begins with this one
      continue;
    }
    size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos) return Fail("xml: truncated element " + name);
    // Catches the self-closing form with a blank or attributes before the slash, such as <Code
    // a="1"/>; the plain <Code/> was handled above.
    if (xml[gt - 1] == '/') return std::optional<std::string>(std::string());
    size_t close = xml.find("</" + name + ">", gt + 1);
    if (close == std::string_view::npos) return Fail("xml: element " + name + " is not closed");
    auto text = xmlUnescape(xml.substr(gt + 1, close - gt - 1));
    if (!text) return Fail(text.error());
    return std::optional<std::string>(std::move(*text));
  }
}

}  // namespace

Error FromXml(std::string_view xml, DelegateUploadResponse& out) {
  // A body that is not markup, such as plain text, is refused here; otherwise every lookup would
  // find nothing and the reply would look like an empty document.
  size_t start = xml.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || xml[start] != '<') return Error("xml: no root element");
  struct Field {
    const char* name;
    std::string* dst;
  };
  Field fields[] = {{"Code", &out.Code},         {"Message", &out.Message},   {"BucketName", &out.BucketName},
                    {"Resource", &out.Resource}, {"RequestId", &out.RequestId}, {"HostId", &out.HostId},
                    {"Location", &out.Location}, {"Bucket", &out.Bucket},     {"Key", &out.Key},
                    {"ETag", &out.ETag}};
  // An absent element leaves its field as it was. An error stops at once, with the fields before
  // it already filled, so `out` is not to be used after a failure.
  for (const Field& f : fields) {
    auto text = elementText(xml, f.name);
    if (!text) return text.error();
    if (*text) *f.dst = std::move(**text);
  }
  auto size = elementText(xml, "Size");
  if (!size) return size.error();
  // An absent or empty Size keeps the current value, 0 in a fresh response. Anything else must be
  // a number to its last character, so "12kb" is an error.
  if (*size && !(*size)->empty()) {
    const std::string& s = **size;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out.Size);
    if (ec != std::errc() || p != s.data() + s.size()) return Error("xml: Size is not a number: " + s);
  }
  return {};
}

namespace {

// Runs the upload in two requests: the first asks the service for a signed request, the second
// sends that to the storage extension.
class delegateMultipartUploadAPI : public DelegateMultipartUploadAPI {
 public:
  delegateMultipartUploadAPI(Context ctx, std::shared_ptr<v3Impl> c) : ctx_(std::move(ctx)), c_(std::move(c)) {}

  Result<DelegateMultipartUploadParam> CreateDelegateMultipartUpload(const DelegateMultipartUploadInput& in) {
    Reply<DelegateMultipartUploadParam> out;
    Request r = newNoSignRequest(c_->Snapshot(),
                                 HttpOperation{ctx_, "POST", "/oss/s3-extension-delegate-multipart-upload",
                                               BodyTypeJson},
                                 Param(in), Output(out));
    // This request goes to the service itself and gets the client's signature; the later one
    // carries the headers the service signed.
    r.SignHandle = DefaultSignHandle;
    if (Error e = r.Send()) return Fail(e);
    if (out.IsOK()) return out.Content;
    if (Error e = out.Err()) return Fail(e);
    // A reply that is neither OK nor an error yields an empty param, which DelegateMultipartUpload
    // reports as kMissingResult.
    return DelegateMultipartUploadParam{};
  }

  Result<DelegateUploadResult> DelegateMultipartUpload(const DelegateMultipartUploadInput& in) override {
    auto param = CreateDelegateMultipartUpload(in);
    if (!param) return Fail(param.error());
    // An empty signed request names nothing to send to.
    if (param->Method.empty() || param->Uri.empty()) return Fail(NewNetworkError(kMissingResult, Error()));
    // One snapshot serves both the URL and the request, so they agree on the session's settings.
    Session s = c_->Snapshot();
    auto url = replaceStorageExtensionHost(s, param->GetPath(s.Endpoint));
    if (!url) return Fail(url.error());

    DelegateUploadResponse out;
    // The same input goes out again as the JSON body, this time to the extension.
    Request r = newNoSignRequest(s, HttpOperation{ctx_, param->GetMethod(), *url, BodyTypeJson}, Param(in),
                                 Output(out));
    UseSignedHeaders(r, param->Headers);
    r.UnmarshalResponse = DefaultXmlUnmarshalResponseHandle;
    // The extension answers its errors in XML, whatever the status.
    r.UnmarshalMeta = nullptr;
    // The error is kept and not returned at once, because the reply may explain more. Without a
    // response it is all there is; otherwise the extension's own Code comes first, then a status
    // outside 2xx, and only then this error.
    Error sent = r.Send();
    if (!r.HttpResponse) return Fail(sent);
    if (!out.Code.empty()) return Fail(out.ToError());
    int status = r.HttpResponse->StatusCode;
    if (status / 100 != 2) {
      return Fail(NewHttpError(RedactUrl(r.HttpRequest.Url), status, r.HttpResponse->Status + ", " + BodyExcerpt(r.body)));
    }
    if (sent) return Fail(sent);
    // A success names the object it made; a reply without it (an empty
    // document, a page of some proxy) has done nothing we can rely on.
    if (out.Bucket.empty() || out.Key.empty() || out.ETag.empty()) {
      return Fail(NewNetworkError("xml反序列化出错: " + BodyExcerpt(r.body), Error("no Bucket, Key or ETag")));
    }
    // Copies just the result half of the response; the error fields stay behind.
    return static_cast<const DelegateUploadResult&>(out);
  }

 private:
  Context ctx_;
  std::shared_ptr<v3Impl> c_;
};

}  // namespace

std::shared_ptr<DelegateMultipartUploadAPI> v3Impl::NewDelegateMultipartUploadAPI(const Context& ctx) {
  // shared_from_this keeps the client alive for as long as the returned object exists.
  return std::make_shared<delegateMultipartUploadAPI>(ctx, shared_from_this());
}

}  // namespace orvane::sdk::v3
