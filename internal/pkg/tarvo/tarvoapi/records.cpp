/*
 * Converts two request records to and from JSON with hand-written functions, and one of them to
 * query parameters as well. They differ from a plain field-by-field mapping in that
 * FolderInfoInput has a conditional key and DownloadInput has members that stay out of every form
 * written here.
 */
#include "internal/pkg/tarvo/tarvoapi/records.h"

namespace orvane::tarvo::tarvoapi {

void to_json(Json& j, const FolderInfoInput& t) {
  j = Json::object();
  if (t.fileId != 0) j["fileId"] = t.fileId;
  j["source"] = t.source;
  j["cloudId"] = t.cloudId;
  j["type"] = t.type;
}

void from_json(const Json& j, FolderInfoInput& t) {
  // Arrays, null and plain values are refused with an exception, not a Result, before any field is
  // touched.
  if (!j.is_object()) throw std::runtime_error("expected an object for FolderInfoInput");
  jsonx::Take(j, "fileId", t.fileId);
  jsonx::Take(j, "source", t.source);
  jsonx::Take(j, "cloudId", t.cloudId);
  jsonx::Take(j, "type", t.type);
}

void to_json(Json& j, const DownloadInput& t) {
  j = Json::object();
  j["fileId"] = t.fileId;
  j["ifShort"] = t.ifShort;
  j["forcedGet"] = t.forcedGet;
  j["source"] = t.source;
  j["cloudId"] = t.cloudId;
}

void from_json(const Json& j, DownloadInput& t) {
  if (!j.is_object()) throw std::runtime_error("expected an object for DownloadInput");
  jsonx::Take(j, "fileId", t.fileId);
  jsonx::Take(j, "ifShort", t.ifShort);
  jsonx::Take(j, "forcedGet", t.forcedGet);
  jsonx::Take(j, "source", t.source);
  jsonx::Take(j, "cloudId", t.cloudId);
}

// Lists the same five keys as to_json, so a new request field has to be added in both.
sdk::QueryParams ToQuery(const DownloadInput& t) {
  sdk::QueryParams q;
  q.Add("fileId", t.fileId).Add("ifShort", t.ifShort).Add("forcedGet", t.forcedGet).Add("source", t.source);
  q.Add("cloudId", t.cloudId);
  return q;
}

}  // namespace orvane::tarvo::tarvoapi
