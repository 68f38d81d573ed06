// Accepted requests kept in the store until their scan ends: a request
// answered "OK" is never lost to a crash. At the next start its scan goes
// on from the source it had reached, and the tasks that source had made
// already are used again rather than made twice.
#include "internal/pkg/sync/transfer/file_transfer_manager_impl.h"

namespace orvane::sync {

namespace {

constexpr int kListPage = 1000;

// The record is written once, when the request is accepted; the progress
// of its scan is a small record of its own, rewritten at each source, so
// that a request of many sources costs writes in step with its sources
// rather than with their square. The record never holds the password: an
// encrypted request that is resumed makes tasks that fail for the missing
// password, as the tasks of any encrypted request do after a restart.
std::string encodeRecord(const TransferSession& s) {
  Json src = Json::array();
  for (const TransferFileSource& x : s.Req.Src) {
    src.push_back(Json{{"Path", x.Path},
                       {"RemoteFileId", x.RemoteFileId},
                       {"VersionId", x.VersionId},
                       {"IsLibraryFile", x.IsLibraryFile}});
  }
  const TransferFileDest& d = s.Req.Dest;
  Json j{{"Direction", s.Direction.String()},
         {"Src", std::move(src)},
         {"Dest", Json{{"Path", d.Path}, {"RemoteFileId", d.RemoteFileId}, {"IsLibraryFile", d.IsLibraryFile}}},
         {"EncryptScheme", s.Req.Encrypt.Scheme},
         {"NextSource", s.NextSource},
         {"SourceFloor", s.SourceFloor}};
  return EncodeJson(j);
}

Result<TransferSession> decodeRecord(const std::string& text) {
  Result<Json> j = ParseJson(text);
  if (!j) return Fail(j.error());
  try {
    TransferSession s;
    s.Direction = structs::Direction(j->at("Direction").get<std::string>());
    if (s.Direction != structs::DirectionUp && s.Direction != structs::DirectionDown) {
      return Fail(Error("unknown direction"));
    }
    for (const Json& x : j->at("Src")) {
      s.Req.Src.push_back(TransferFileSource{x.at("Path").get<std::string>(), x.at("RemoteFileId").get<int64_t>(),
                                             x.at("VersionId").get<int64_t>(), x.at("IsLibraryFile").get<bool>()});
    }
    const Json& d = j->at("Dest");
    s.Req.Dest = TransferFileDest{d.at("Path").get<std::string>(), d.at("RemoteFileId").get<int64_t>(),
                                  d.at("IsLibraryFile").get<bool>()};
    s.Req.Encrypt.Scheme = j->at("EncryptScheme").get<std::string>();
    s.NextSource = j->at("NextSource").get<size_t>();
    s.SourceFloor = j->at("SourceFloor").get<uint64_t>();
    return s;
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

std::string encodeProgress(const TransferSession& s) {
  return EncodeJson(Json{{"NextSource", s.NextSource}, {"SourceFloor", s.SourceFloor}});
}

// Applies a noted progress to a decoded request. A record stored before the
// progress had a key of its own carries its progress inside and has none.
Error applyProgress(TransferSession& s, const std::string& text) {
  if (text.empty()) return {};
  Result<Json> j = ParseJson(text);
  if (!j) return j.error();
  try {
    const size_t next = j->at("NextSource").get<size_t>();
    const uint64_t floor = j->at("SourceFloor").get<uint64_t>();
    s.NextSource = next;
    s.SourceFloor = floor;
    return {};
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

Error fileTransferManagerImpl::keepScanSession(TransferSession& session) {
  Result<uint64_t> id = db_->NextTaskId();
  if (!id) return id.error();
  session.RecordId = *id;
  session.NextSource = 0;
  session.SourceFloor = *id;
  return db_->StoreScanSession(*id, encodeRecord(session));
}

void fileTransferManagerImpl::beginScanSource(TransferSession& session, size_t index) {
  if (session.RecordId == 0) return;
  // The source a resumed scan starts with keeps its floor: the tasks it
  // made before the restart must still be found after a second one.
  if (session.Resumed && index == session.NextSource) return;
  session.Resumed = false;
  Result<uint64_t> floor = db_->NextTaskId();
  if (!floor) {
    // The record keeps naming an earlier source; a resume then walks that
    // one again and finds all its tasks, and those made since, as made.
    logger_.Errorf("fail to note the scan progress of request %v: %v", session.RecordId, floor.error());
    return;
  }
  session.NextSource = index;
  session.SourceFloor = *floor;
  if (Error err = db_->StoreScanProgress(session.RecordId, encodeProgress(session))) {
    logger_.Errorf("fail to note the scan progress of request %v: %v", session.RecordId, err);
  }
}

void fileTransferManagerImpl::endScanSession(const TransferSession& session) {
  if (session.RecordId == 0) return;
  // A scan cut by the stop goes on at the next start.
  if (ctx_.Done()) return;
  if (Error err = db_->DeleteScanSession(session.RecordId)) {
    logger_.Errorf("fail to drop the finished request %v: %v", session.RecordId, err);
  }
}

std::vector<FileTransferEntity> fileTransferManagerImpl::tasksOfResumedSource(const TransferSession& session,
                                                                             size_t index) {
  std::vector<FileTransferEntity> out;
  if (session.RecordId == 0 || !session.Resumed || index != session.NextSource) return out;
  const structs::Direction& d = session.Direction;
  const uint64_t floor = session.SourceFloor;
  auto failed = [&](const Error& err) {
    // Without the list a task may be made twice; nothing is lost.
    logger_.Errorf("fail to list the tasks request %v made before the restart: %v", session.RecordId, err);
    return out;
  };
  for (int offset = 0;; offset += kListPage) {
    Result<std::vector<FileTransferEntity>> page = db_->ListTasks(d, TaskQueueUnfinished, offset, kListPage);
    if (!page) return failed(page.error());
    for (auto& t : *page) {
      if (t.Id > floor) out.push_back(std::move(t));
    }
    if (static_cast<int>(page->size()) < kListPage) break;
  }
  // The task log of both directions, newest first.
  for (int offset = 0;; offset += kListPage) {
    Result<std::vector<FileTransferEntity>> page = db_->ListTasks(d, TaskQueueSuccess, offset, kListPage);
    if (!page) return failed(page.error());
    bool older = false;
    for (auto& t : *page) {
      if (t.Id <= floor) {
        older = true;
        break;
      }
      if (t.Direction == d) out.push_back(std::move(t));
    }
    if (older || static_cast<int>(page->size()) < kListPage) break;
  }
  logger_.Infof("request %v goes on with source %v, which made %v tasks before the restart", session.RecordId,
                index, out.size());
  return out;
}

void fileTransferManagerImpl::restoreScanSessions() {
  Result<std::vector<FileTransferDB::KeptScanSession>> kept = db_->ListScanSessions();
  if (!kept) {
    logger_.Errorf("fail to read the accepted requests: %v", kept.error());
    return;
  }
  for (const FileTransferDB::KeptScanSession& k : *kept) {
    const uint64_t id = k.Id;
    Result<TransferSession> decoded = decodeRecord(k.Record);
    if (!decoded) {
      logger_.Errorf("accepted request %v cannot be read and is dropped: %v", id, decoded.error());
      (void)db_->DeleteScanSession(id);
      continue;
    }
    if (Error err = applyProgress(*decoded, k.Progress)) {
      // The scan starts again where the record says; what the lost
      // progress had passed is queued again, nothing is lost.
      logger_.Errorf("the scan progress of request %v cannot be read: %v", id, err);
    }
    auto session = std::make_shared<TransferSession>(std::move(*decoded));
    auto [ctx, cancel] = WithCancel(ctx_);
    session->Ctx = ctx;
    session->Cancel = cancel;
    session->RecordId = id;
    session->Resumed = true;
    logger_.Infof("resume the scan of request %v (direction: %v, source %v of %v)", id, session->Direction.String(),
                  session->NextSource + 1, session->Req.Src.size());
    {
      std::lock_guard lk(scanningMu_);
      scanning_.push_back(session);
    }
    livingData(session->Direction).SetState(FileTransferStateRunning);
    sessionQueue_->Send(session);
  }
}

}  // namespace orvane::sync
