/*
 * Turns the bodies and query strings of control API requests into checked input records. A body
 * passes through parseBody, is decoded into its record by BindJson, and then meets the checkInput
 * overload for that type; a decoding failure that was thrown goes to decodeError instead. A query
 * goes straight to a bindQuery overload, which fills the fields one by one and applies any
 * required rule at the end. The functions share no mutable state, and the checks return at the
 * first failure, so a caller learns of one problem at a time.
 */
#include "internal/pkg/api/inputs.h"

#include <charconv>
#include <initializer_list>

#include "internal/pkg/sync/file_transfer_db.h"
#include "libs/fmtv/fmtv.h"

namespace orvane::api {

void to_json(Json& j, const OptionalBool& b) {
  if (b.value) {
    j = *b.value;
  } else {
    j = nullptr;
  }
}

// A value that is neither null nor a bool makes get throw, and BindJson turns that exception into
// a binding error.
void from_json(const Json& j, OptionalBool& b) {
  if (j.is_null()) {
    b.value.reset();
    return;
  }
  b.value = j.get<bool>();
}

// Language, limits, proxy and the other settings take no part, so two inputs that differ only
// there still count as the same login.
bool initInput::Equal(const initInput& o) const {
  return Endpoint == o.Endpoint && ClientUUID == o.ClientUUID && Username == o.Username && AccessKey == o.AccessKey &&
         SecretKey == o.SecretKey;
}

namespace detail {

namespace {

Error requiredError(std::string_view field) { return Error(libs::Sprintf("%v is required", field)); }

Error requireText(const std::string& v, std::string_view field) {
  return v.empty() ? requiredError(field) : Error{};
}

template <typename N>
Error requireNumber(N v, std::string_view field) {
  return v == 0 ? requiredError(field) : Error{};
}

// Exactly one of the listed texts; case matters, as the stores key by them.
Error requireOneOf(const std::string& v, std::string_view field, std::initializer_list<std::string> allowed) {
  for (const std::string& a : allowed) {
    if (v == a) return {};
  }
  std::string list;
  for (const std::string& a : allowed) list += (list.empty() ? "\"" : ", \"") + a + "\"";
  return Error(libs::Sprintf("%v must be one of %v", field, list));
}

// A task direction: anything but "up" is not taken for "down".
Error requireDirection(const std::string& v) {
  return requireOneOf(v, "Direction", {structs::DirectionUp.String(), structs::DirectionDown.String()});
}

// A required list must be present as a list; an empty list passes.
Error requireList(const Json& raw, std::string_view field) {
  // The raw body is asked because the bound vector is empty both for a missing list and for an
  // empty one.
  const Json* f = jsonx::Find(raw, field);
  if (f == nullptr || !f->is_array()) return requiredError(field);
  return {};
}

const std::string* first(const Query& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

template <typename N>
Error parseNumber(const std::string& text, N& out, std::string_view key) {
  // An empty value reads as 0, so an empty Limit is later refused as missing while an empty
  // FolderId passes.
  if (text.empty()) {
    out = 0;
    return {};
  }
  N v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that does not fit: for 2.5 it reads 2 and leaves p at
  // the point, so the end has to be checked too. A value outside the range of N comes back as an
  // error in ec.
  if (ec != std::errc() || p != text.data() + text.size()) {
    return Error(libs::Sprintf("query %v: not a number of this type", key));
  }
  out = v;
  return {};
}

template <typename N>
Error queryNumber(const Query& q, const char* key, N& out) {
  const std::string* v = first(q, key);
  // An absent key leaves the field at its default; for a repeated key only the first value counts.
  if (v == nullptr) return {};
  return parseNumber(*v, out, key);
}

Error queryText(const Query& q, const char* key, std::string& out) {
  if (const std::string* v = first(q, key)) out = *v;
  return {};
}

Error queryBool(const Query& q, const char* key, bool& out) {
  const std::string* v = first(q, key);
  if (v == nullptr || v->empty()) return {};
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (*v == t) {
      out = true;
      return {};
    }
  }
  for (const char* f : kFalse) {
    if (*v == f) {
      out = false;
      return {};
    }
  }
  return Error(libs::Sprintf("query %v: not a bool", key));
}

}  // namespace

Result<Json> parseBody(std::string_view body) {
  Json j;
  try {
    j = Json::parse(jsonx::SanitizeUtf8(body));
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(libs::Sprintf("invalid JSON at byte %v", e.byte));
  } catch (const std::exception&) {
    return Fail("invalid JSON");
  }
  if (!j.is_object()) return Fail(libs::Sprintf("expected a JSON object, got %v", j.type_name()));
  return j;
}

Error decodeError(const std::exception& e) {
  // Only the text of our own number error is passed on, as it names the field and its range.
  if (const auto* ne = dynamic_cast<const jsonx::NumberError*>(&e)) return Error(ne->what());
  if (const auto* je = dynamic_cast<const nlohmann::json::exception*>(&e)) {
    // The id names the category (type mismatch, out of range, ...);
    // nlohmann's text can quote the value, so it stays out.
    return Error(libs::Sprintf("JSON value of the wrong type (json error %v)", je->id));
  }
  return Error("JSON value of the wrong shape");
}

Error checkInput(const Json& raw, const initInput& in) {
  // The fields are tested in this order, so a body lacking both Endpoint and Lang is told about
  // Endpoint only.
  for (auto [v, name] : {std::pair{&in.Endpoint, "Endpoint"}, {&in.ClientUUID, "ClientUUID"}, {&in.Lang, "Lang"},
                         {&in.AppVersion, "AppVersion"}, {&in.ProjectName, "ProjectName"}}) {
    if (Error err = requireText(*v, name)) return err;
  }
  return {};
}

Error checkInput(const Json& raw, const createFolderInput& in) {
  if (Error err = requireText(in.LocalRootPath, "LocalRootPath")) return err;
  return requireList(raw, "ExcludePaths");
}

Error checkInput(const Json& raw, const folderPathInput& in) { return requireText(in.LocalRootPath, "LocalRootPath"); }

Error checkInput(const Json& raw, const excludePathInput& in) {
  if (Error err = requireText(in.LocalRootPath, "LocalRootPath")) return err;
  return requireList(raw, "ExcludePaths");
}

Error checkInput(const Json& raw, const langInput& in) { return requireText(in.Lang, "Lang"); }

Error checkInput(const Json& raw, const directionInput& in) { return requireDirection(in.Direction); }

// TaskId is not checked, so a body without it binds as task 0.
Error checkInput(const Json& raw, const taskIdInput& in) { return requireDirection(in.Direction); }

Error checkInput(const Json& raw, const transferListInput& in) {
  if (Error err = requireDirection(in.Direction)) return err;
  return requireOneOf(in.Queue, "Queue", {sync::TaskQueuePending.String(), sync::TaskQueueRunning.String(),
                                          sync::TaskQueueUnfinished.String(), sync::TaskQueueSuccess.String()});
}

Error checkInput(const Json& raw, const transferLimitInput& in) {
  // Only the upper bound is tested: 64 passes, 65 is refused, and 0 or a negative number goes
  // through with its meaning of one per processor.
  for (auto [v, name] : {std::pair{in.UploadConcurrentLimit, "UploadConcurrentLimit"},
                         {in.DownloadConcurrentLimit, "DownloadConcurrentLimit"}}) {
    if (v > kMaxTransferConcurrency) return Error(libs::Sprintf("%v: at most %v", name, kMaxTransferConcurrency));
  }
  return {};
}

Error bindQuery(const Query& q, queryBlacklistInput& in) {
  if (Error err = queryText(q, "LocalRootPath", in.LocalRootPath)) return err;
  if (Error err = queryNumber(q, "Offset", in.Offset)) return err;
  if (Error err = queryNumber(q, "Limit", in.Limit)) return err;
  if (Error err = requireText(in.LocalRootPath, "LocalRootPath")) return err;
  // A missing, empty or zero Limit ends here; a negative one passes.
  return requireNumber(in.Limit, "Limit");
}

// A query without FolderId binds as 0 and is no error.
Error bindQuery(const Query& q, folderIdInput& in) { return queryNumber(q, "FolderId", in.FolderId); }

Error bindQuery(const Query& q, syncLogQueryInput& in) {
  if (Error err = queryNumber(q, "Offset", in.Offset)) return err;
  if (Error err = queryNumber(q, "Limit", in.Limit)) return err;
  if (Error err = queryNumber(q, "SyncMode", in.SyncMode)) return err;
  if (Error err = queryBool(q, "Full", in.Full)) return err;
  return requireNumber(in.Limit, "Limit");
}

Error bindQuery(const Query& q, folderLogQueryInput& in) {
  if (Error err = queryNumber(q, "FolderId", in.FolderId)) return err;
  if (Error err = queryNumber(q, "Offset", in.Offset)) return err;
  if (Error err = queryNumber(q, "Limit", in.Limit)) return err;
  return requireNumber(in.Limit, "Limit");
}

Error bindQuery(const Query& q, folderListInput& in) {
  auto it = q.find("SyncMode");
  if (it == q.end()) return {};
  // Repeats are kept in order: SyncMode=1&SyncMode=2 gives 1, 2. An empty value adds 0, and no key
  // at all leaves the list empty.
  for (const std::string& v : it->second) {
    int mode = 0;
    if (Error err = parseNumber(v, mode, "SyncMode")) return err;
    in.SyncMode.push_back(mode);
  }
  return {};
}

Error bindQuery(const Query& q, syncModeInput& in) { return queryNumber(q, "SyncMode", in.SyncMode); }

}  // namespace detail
}  // namespace orvane::api
