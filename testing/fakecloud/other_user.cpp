/*
 * Lets a caller act on the file tree by plain path, as a second member would, through HTTP routes
 * under /other-user/. The constructor binds each route to a handler, which has the shared Service
 * resolve or change the path. Answers are JSON with an "ok" flag, except that a successful
 * download returns the raw bytes.
 */
#include "testing/fakecloud/other_user.h"

#include "testing/fakecloud/util.h"

namespace orvane::fakecloud {

namespace {

Reply answer(int status, Json j) { return Reply::Raw(status, EncodeJson(j), "application/json"); }
Reply failure(int status, const std::string& why) { return answer(status, Json{{"ok", false}, {"error", why}}); }

}  // namespace

OtherUser::OtherUser(FakeCloud& cloud, Service& service) : cloud_(cloud), service_(service) {
  // The handlers capture this, so the object must stay alive at the same address while cloud_ can
  // still dispatch to them.
  auto bind = [this](Reply (OtherUser::*f)(const Call&)) {
    return [this, f](const Call& c) { return (this->*f)(c); };
  };
  // Spool matters here: put takes the body from the file named by BodyPath, not from memory.
  cloud_.HostRoute("PUT", "/other-user/file", bind(&OtherUser::put), Auth::None, BodyMode::Spool);
  cloud_.HostRoute("GET", "/other-user/file", bind(&OtherUser::get));
  cloud_.HostRoute("POST", "/other-user/folder", bind(&OtherUser::mkdir));
  cloud_.HostRoute("DELETE", "/other-user/entry", bind(&OtherUser::remove));
  cloud_.HostRoute("POST", "/other-user/move", bind(&OtherUser::move));
  cloud_.HostRoute("GET", "/other-user/list", bind(&OtherUser::list));
}

// An id without a node gives JSON null, which callers place in their answer as it is.
Json OtherUser::entry(int64_t id) const {
  auto n = service_.Get(id);
  if (!n) return nullptr;
  return Json{{"FileId", n->Id},   {"Name", n->Name},        {"Type", n->Type == 0 ? "file" : "folder"},
              {"Size", n->Size()}, {"Hash", n->Hash()},      {"VersionId", n->VersionId()},
              {"UserId", n->UserId}, {"ModifyTime", n->ModifyTime}};
}

Reply OtherUser::put(const Call& c) {
  std::string path = c.Param("path");
  if (c.BodyPath.empty()) return failure(400, "no body");
  std::string hash = service_.HashOfSpooled(c.BodyPath, c.BodyMd5);
  // Content is stored under its hash before PutPath runs, so the tree entry refers to content the
  // service already has.
  if (hash.empty() || !service_.AddContentFile(hash, c.BodyPath)) return failure(500, "cannot store the content");
  auto id = service_.PutPath(path, hash, kUserId);
  if (!id) return failure(400, id.error().Message());
  return answer(200, Json{{"ok", true}, {"entry", entry(*id)}});
}

Reply OtherUser::get(const Call& c) {
  auto id = service_.Lookup(c.Param("path"));
  // An unknown path and an id without a node both end as nullopt, so they share the 404 with
  // folders.
  auto n = id ? service_.Get(*id) : std::nullopt;
  if (!n || n->Type != 0) return failure(404, "no such file");
  Reply r = Reply::Raw(200, "", "application/octet-stream");
  // A newest version with no backing file is answered with zero bytes of the recorded length: size
  // 5 gives five NULs. A backed but empty file adds no span and keeps the empty body.
  if (n->Versions.back().Path.empty()) {
    r.Body.assign(static_cast<size_t>(n->Size()), '\0');
  } else if (n->Size() > 0) {
    r.Spans.push_back(FileSpan{n->Versions.back().Path, 0, n->Size()});
  }
  return r;
}

Reply OtherUser::mkdir(const Call& c) {
  auto id = service_.MkdirPath(c.Param("path"), kUserId);
  if (!id) return failure(400, id.error().Message());
  return answer(200, Json{{"ok", true}, {"entry", entry(*id)}});
}

Reply OtherUser::remove(const Call& c) {
  if (Error e = service_.RemovePath(c.Param("path"))) return failure(404, e.Message());
  return answer(200, Json{{"ok", true}});
}

Reply OtherUser::move(const Call& c) {
  if (Error e = service_.MovePath(c.Param("from"), c.Param("to"), kUserId)) return failure(400, e.Message());
  // The destination is looked up afresh after the move, so the answer shows the entry as it now
  // stands.
  auto id = service_.Lookup(c.Param("to"));
  return answer(200, Json{{"ok", true}, {"entry", id ? entry(*id) : Json(nullptr)}});
}

Reply OtherUser::list(const Call& c) {
  auto id = service_.Lookup(c.Param("path"));
  if (!id) return failure(404, "no such entry");
  Json self = entry(*id);
  Json children = Json::array();
  // Goes one level down only; a subfolder appears as an entry without its own children.
  for (int64_t k : service_.Children(*id)) children.push_back(entry(k));
  return answer(200, Json{{"ok", true}, {"entry", self}, {"children", children}});
}

}  // namespace orvane::fakecloud
