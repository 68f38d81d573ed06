/*
 * Turns the settings text of a folder into a hand-over object and sends uploaded files to the
 * counterparts named there. NewFileExchange decodes the text and keeps the tag and the
 * counterparts, and GiveFileTo puts them into a request with the file ids and posts it. The JSON
 * converters define both formats, and the ones that read throw on a wrong shape, which DecodeJson
 * hands back as an error.
 */
#include "internal/pkg/sync/backend/file_exchange.h"

#include <stdexcept>

#include "sdk/errors.h"
#include "sdk/request.h"

namespace orvane::sync {

void to_json(Json& j, const RivalId& r) {
  if (r.TenantId) {
    j = Json::object();
    j["userId"] = r.UserId;
    j["tenantId"] = *r.TenantId;
  } else {
    j = r.UserId;
  }
}

void from_json(const Json& j, RivalId& r) {
  r = RivalId{};
  // A bare id must be a whole number of 0 or more. A value such as -5 or 5.5 is no object either,
  // so it ends in the throw below.
  if (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) {
    r.UserId = j.get<int64_t>();
    return;
  }
  if (!j.is_object()) throw std::invalid_argument("a counterpart is a user id or an object");
  if (const Json* u = jsonx::Find(j, "userId"); u != nullptr && !u->is_null()) r.UserId = u->get<int64_t>();
  if (const Json* t = jsonx::Find(j, "tenantId"); t != nullptr && !t->is_null()) r.TenantId = t->get<int64_t>();
}

void to_json(Json& j, const fileExchangeInput& in) {
  j = Json::object();
  j["business_tag"] = in.BusinessTag;
  j["rivalId"] = in.RivalId;
}

void from_json(const Json& j, fileExchangeInput& in) {
  in = fileExchangeInput{};
  if (!j.is_object()) throw std::invalid_argument("the exchange settings are not an object");
  if (const Json* t = jsonx::Find(j, "business_tag"); t != nullptr && !t->is_null()) in.BusinessTag = t->get<std::string>();
  if (const Json* r = jsonx::Find(j, "rivalId"); r != nullptr && !r->is_null()) {
    in.RivalId = r->get<std::vector<RivalId>>();
  }
}

void to_json(Json& j, const FileExchangeRequest& r) {
  j = Json::object();
  j["FileId"] = r.FileId;
  j["TagId"] = r.TagId;
  j["TargetUserId"] = r.TargetUserId;
  j["TagName"] = r.TagName;
  j["Auto"] = r.Auto;
  // Encoded twice on purpose: the ids 11 and 12 travel as the string "[11,12]", not as an array.
  j["FileIds"] = EncodeJson(Json(r.FileIds));
  j["TargetUserIdList"] = EncodeJson(Json(r.TargetUserIdList));
}

// The single-value fields FileId, TagId and TargetUserId stay 0, as the lists carry the real
// values. A failure can come from the call itself or from the envelope of a delivered reply, so
// both are checked.
Error fileExchange::GiveFileTo(const std::vector<int64_t>& fileIds) {
  FileExchangeRequest req;
  req.FileIds = fileIds;
  req.TargetUserIdList = targetUserId_;
  req.TagName = tagName_;
  req.Auto = mode_;
  sdk::BaseResponse reply;
  sdk::HttpOperation op{Background(), "POST", "/sse/file-exchange/send", sdk::BodyTypeJson};
  if (Error e = api_->GenerateApi(op, sdk::Param(req), sdk::Output(reply))) return e;
  return reply.Err();
}

Result<std::shared_ptr<FileExchange>> NewFileExchange(std::shared_ptr<sdk::v3::APIv3> api,
                                                      const std::string& extraData) {
  auto in = DecodeJson<fileExchangeInput>(extraData);
  if (!in) return Fail(in.error());
  return std::shared_ptr<FileExchange>(
      std::make_shared<fileExchange>(std::move(api), std::move(in->BusinessTag), std::move(in->RivalId)));
}

}  // namespace orvane::sync
