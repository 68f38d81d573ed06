/*
 * Answers control API requests from a table of handlers keyed by path and then method, filled once
 * in the constructor. Most handlers are made by body or query, which bind the input first, answer
 * 400 if that fails, and otherwise run an executor operation. The operation's outcome goes out
 * with HTTP status 200 even when it failed; the envelope's Code tells the difference. Handle looks
 * up the handler and turns an exception from it into a 500. The stop route alone also asks for the
 * process to end once its reply is sent.
 */
#include "internal/pkg/api/routes.h"

#include <future>

#include "internal/pkg/api/response.h"
#include "internal/pkg/i18n/i18n.h"

namespace orvane::api {

std::string envelopeText(const BaseResponse& r) { return EncodeJson(Json(r)); }

namespace {

RouteReply ok200(BaseResponse r) { return RouteReply{200, envelopeText(r)}; }

// The envelope of an operation's outcome; Data only on success, and only
// for the routes that carry it.
RouteReply outcome(const Result<Json>& res, bool withData) {
  if (!res) return ok200(createErrResponse(res.error()));
  BaseResponse r = createErrResponse({});
  if (withData) r.Data = *res;
  return ok200(r);
}

}  // namespace

Routes::Routes(executor& ex, libs::Logger logger, std::chrono::milliseconds stopTimeout)
    : ex_(ex), logger_(std::move(logger)), stopTimeout_(stopTimeout) {
  // The handlers keep this pointer, and many keep the Routes object's own address as well. The
  // executor must therefore outlive the table, and the Routes object must stay where it was built.
  executor* e = &ex_;
  add("GET", "/api/ping", [e](const RouteRequest&) {
    auto status = e->ping();
    if (!status) return ok200(createErrResponse(status.error()));
    BaseResponse r = createErrResponse({});
    r.Data = *status;
    return ok200(r);
  });
  add("POST", "/api/stop", [this](const RouteRequest&) { return stop(); });
  add("POST", "/api/logout", [e](const RouteRequest&) { return ok200(createErrResponse(e->requestedWaitToStop())); });
  body<initInput>("POST", "/api/init", "解析初始化输入失败: %v", [e](const initInput& in) -> Result<Json> {
    if (Error err = e->initTarvo(in)) return Fail(err);
    // A Result needs some value to mean success. The null goes no further, because the false below
    // keeps Data out of the reply.
    return Json();
  }, false);
  body<speedLimitInput>("POST", "/api/speedLimit", "解析输入失败: %v", [e](const speedLimitInput& in) -> Result<Json> {
    if (Error err = e->setSpeedLimit(in.UploadLimit, in.DownloadLimit)) return Fail(err);
    return Json();
  }, false);
  body<langInput>("POST", "/api/lang", "解析 langInput 输入参数失败: %v", [e](const langInput& in) -> Result<Json> {
    e->setLang(in.Lang);
    return Json();
  }, false);
  body<networkProxyInput>("POST", "/api/networkProxy", "解析 networkProxyInput 输入参数失败: %v",
                          [e](const networkProxyInput& in) -> Result<Json> {
                            if (Error err = e->setNetworkProxy(in)) return Fail(err);
                            return Json();
                          }, false);

  // Turns a FolderManager member function into an operation that body and query accept. The inner
  // lambda is generic, so one adapter serves every input type, and each call goes through the
  // executor's folderOp rather than to a manager directly.
  auto folder = [e](auto op) {
    return [e, op](const auto& in) { return e->folderOp(op, in); };
  };
  using FM = FolderManager;
  query<folderListInput>("GET", "/api/folder/list", "解析初始化输入失败: %v", folder(&FM::folderList), true);
  body<createFolderInput>("POST", "/api/folder/create", "解析创建Folder输入参数失败: %v", folder(&FM::createFolder), true);
  body<folderPathInput>("POST", "/api/folder/delete", "解析删除Folder输入参数失败: %v", folder(&FM::destroyFolder), false);
  body<folderPathInput>("POST", "/api/folder/start", "解析Folder输入参数失败: %v", folder(&FM::startFolder), true);
  body<folderPathInput>("POST", "/api/folder/stop", "解析Folder输入参数失败: %v", folder(&FM::stopFolder), true);
  body<excludePathInput>("POST", "/api/folder/add/excludePath", "解析Folder输入参数失败: %v",
                         folder(&FM::addExcludePath), true);
  body<excludePathInput>("POST", "/api/folder/del/excludePath", "解析Folder输入参数失败: %v",
                         folder(&FM::delExcludePath), true);
  // The same path is registered again below for POST: GET reads the setting and POST changes it.
  query<folderIdInput>("GET", "/api/folder/setting", "解析Folder输入参数失败: %v", folder(&FM::getFolderSetting), true);
  body<folderSettingInput>("POST", "/api/folder/setting", "解析Folder输入参数失败: %v", folder(&FM::setFolderSetting),
                           false);
  body<changeFolderPathInput>("POST", "/api/folder/changePath", "解析输入参数失败: %v", folder(&FM::changeFolderPath),
                              false);
  query<queryBlacklistInput>("GET", "/api/blacklist/list", "解析Folder输入参数失败: %v", folder(&FM::listBlacklist),
                             true);
  query<syncLogQueryInput>("GET", "/api/sync-log/list", "解析 syncLogQueryInput 输入参数失败: %v",
                           folder(&FM::syncLogList), true);
  // A POST that takes its input from the query string; a request body is not looked at.
  query<syncModeInput>("POST", "/api/sync-log/clear", "解析 syncLogQueryInput 输入参数失败: %v",
                       folder(&FM::clearSyncLog), false);
  query<folderLogQueryInput>("GET", "/api/folder-sync-log/list", "解析 syncLogQueryInput 输入参数失败: %v",
                             folder(&FM::folderLogList), true);

  // The same adapter for FileTransferManager, through the executor's transferOp.
  auto transfer = [e](auto op) {
    return [e, op](const auto& in) { return e->transferOp(op, in); };
  };
  using TM = FileTransferManager;
  // The handlers store only the pointer and use it long after the constructor has returned, which
  // works because a string literal lives as long as the program.
  const char* kTransferLog = "解析输入参数失败: %v";
  body<fileTransferRequest>("POST", "/api/file/upload", kTransferLog, transfer(&TM::uploadFiles), false);
  body<fileTransferRequest>("POST", "/api/file/download", kTransferLog, transfer(&TM::downloadFiles), false);
  body<taskIdInput>("POST", "/api/file/startTask", kTransferLog, transfer(&TM::startTask), false);
  body<taskIdInput>("POST", "/api/file/stopTask", kTransferLog, transfer(&TM::stopTask), false);
  body<directionInput>("POST", "/api/file/startAllTask", kTransferLog, transfer(&TM::startAllTask), false);
  body<directionInput>("POST", "/api/file/stopAllTask", kTransferLog, transfer(&TM::stopAllTask), false);
  body<directionInput>("POST", "/api/file/cancelAllTask", kTransferLog, transfer(&TM::cancelAllFileTransferTask),
                       false);
  body<taskIdInput>("POST", "/api/file/cancelTask", kTransferLog, transfer(&TM::cancelTask), false);
  // The listing answers with an empty Message on success.
  add("POST", "/api/file/list", [this, e](const RouteRequest& req) {
    auto in = BindJson<transferListInput>(req.body);
    if (!in) return bindFailure("解析输入参数失败: %v", in.error());
    auto res = e->transferOp(&TM::listTransferItems, *in);
    if (!res) return ok200(createErrResponse(res.error()));
    // Built by hand, since outcome would put "OK" into Message.
    return ok200(BaseResponse{kCodeOK, "", *res});
  });
  body<clearTaskInput>("POST", "/api/file/clear", kTransferLog, transfer(&TM::clearTask), false);
  body<transferLimitInput>("POST", "/api/file/setTransferTaskLimit", kTransferLog,
                           transfer(&TM::resetTransferConcurrent), false);
  body<fileEditAtLocalRequest>("POST", "/api/file/editAtLocal", kTransferLog, transfer(&TM::editAtLocal), false);
}

// Adding the same path and method a second time replaces the earlier handler.
void Routes::add(const char* method, const char* path, Handler h) { table_[path][method] = std::move(h); }

// The operation runs only with an input that was bound in full. withData decides whether its
// result is sent as Data: when true, even a null result is written, and when false the result is
// dropped.
template <typename In>
void Routes::body(const char* method, const char* path, const char* logText, std::function<Result<Json>(const In&)> op,
                  bool withData) {
  add(method, path, [this, logText, op = std::move(op), withData](const RouteRequest& req) {
    auto in = BindJson<In>(req.body);
    if (!in) return bindFailure(logText, in.error());
    return outcome(op(*in), withData);
  });
}

// The counterpart of body for inputs that come from the query parameters.
template <typename In>
void Routes::query(const char* method, const char* path, const char* logText,
                   std::function<Result<Json>(const In&)> op, bool withData) {
  add(method, path, [this, logText, op = std::move(op), withData](const RouteRequest& req) {
    auto in = BindQuery<In>(req.query);
    if (!in) return bindFailure(logText, in.error());
    return outcome(op(*in), withData);
  });
}

// The details go to the log under the route's own logText, while the client gets one general
// translated message, with 400 both as HTTP status and as Code.
RouteReply Routes::bindFailure(const char* logText, const Error& err) {
  // The binding error names the category and the byte offset only; the
  // input itself may hold a password.
  logger_.Errorf(libs::FormatAt(std::string_view(logText)), err.Message());
  return RouteReply{400, envelopeText(BaseResponse{kCodeBadParam, i18n::Tr("参数错误"), std::nullopt})};
}

RouteReply Routes::stop() {
  // Every stop request waits for the same stop, until the same moment: a
  // burst of them does not hold threads one limit after the other.
  executor::finalStop stop = ex_.beginFinalStop();
  // The limit counts from when the stop began, not from this request. With a limit of 2 seconds, a
  // request that comes 1.5 seconds into the stop waits at most 0.5 seconds more, and one that
  // comes after 3 seconds does not wait at all.
  if (stop.done.wait_until(stop.began + stopTimeout_) == std::future_status::ready) {
    logger_.Errorf("executor successfully stops");
  } else {
    logger_.Errorf("executor does not stop after 2 seconds, force exist");
  }
  // The reply reports success whether or not the executor finished in time, and the process is to
  // end in both cases.
  RouteReply r = ok200(createErrResponse({}));
  r.endProcessAfterReply = true;
  return r;
}

// Looks at the path alone, so it is true even for a method the path does not serve.
bool Routes::Has(const std::string& path) const { return table_.contains(path); }

RouteReply Routes::Handle(const RouteRequest& req) {
  auto byPath = table_.find(req.path);
  if (byPath == table_.end()) return RouteReply{404, "404 page not found", "text/plain"};
  auto h = byPath->second.find(req.method);
  // A known path with the wrong method gets the same 404 as an unknown path.
  if (h == byPath->second.end()) return RouteReply{404, "404 page not found", "text/plain"};
  // No exception from a handler gets past this point: the log receives the method, the path and
  // the exception's text, the client an empty 500.
  try {
    return h->second(req);
  } catch (const std::exception& ex) {
    logger_.Errorf("%v %v: the handler failed: %v", req.method, req.path, ex.what());
  } catch (...) {
    logger_.Errorf("%v %v: the handler failed", req.method, req.path);
  }
  return RouteReply{500, "", "text/plain"};
}

}  // namespace orvane::api
