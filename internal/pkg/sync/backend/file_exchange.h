// fileExchange: hands the files a mode-3 folder uploaded to its counterparts
// with one signed call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/sync/file_exchange.h"
#include "libs/core/json.h"
#include "sdk/api/v3/api.h"

namespace orvane::sync {

using ExchangeMode = int;
inline constexpr ExchangeMode ExchangeModeAuto = 1;

// A counterpart. JSON: the bare user id without a tenant, else
// {"userId": .., "tenantId": ..}; both forms are read.
struct RivalId {
  int64_t UserId = 0;
  std::optional<int64_t> TenantId;
};
void to_json(Json& j, const RivalId& r);
void from_json(const Json& j, RivalId& r);

// The ExtraData of a mode-3 folder.
struct fileExchangeInput {
  std::string BusinessTag;          // "business_tag"
  std::vector<sync::RivalId> RivalId;  // "rivalId"
};
void to_json(Json& j, const fileExchangeInput& in);
void from_json(const Json& j, fileExchangeInput& in);

// The body of the hand-over call. "FileIds" and "TargetUserIdList" travel as
// JSON texts inside the JSON body.
struct FileExchangeRequest {
  int64_t FileId = 0;
  std::vector<int64_t> FileIds;
  int64_t TagId = 0;
  int64_t TargetUserId = 0;
  std::string TagName;
  std::vector<sync::RivalId> TargetUserIdList;
  ExchangeMode Auto = ExchangeModeAuto;
};
void to_json(Json& j, const FileExchangeRequest& r);

class fileExchange final : public FileExchange {
 public:
  fileExchange(std::shared_ptr<sdk::v3::APIv3> api, std::string tagName, std::vector<RivalId> targets)
      : api_(std::move(api)), tagName_(std::move(tagName)), targetUserId_(std::move(targets)) {}

  Error GiveFileTo(const std::vector<int64_t>& fileIds) override;

 private:
  std::shared_ptr<sdk::v3::APIv3> api_;
  std::string tagName_;
  std::vector<RivalId> targetUserId_;
  ExchangeMode mode_ = ExchangeModeAuto;
};

// The hand-over of a mode-3 folder from its ExtraData (JSON text).
Result<std::shared_ptr<FileExchange>> NewFileExchange(std::shared_ptr<sdk::v3::APIv3> api,
                                                      const std::string& extraData);

}  // namespace orvane::sync
