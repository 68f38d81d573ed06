// The "other user" routes of the fake service: changes to the tree by path,
// as another member of the account would make them through the service's
// own web pages, so that a person or a script can change the remote side
// while a client runs. They live on the host outside the API's base path,
// take no signature, and are served on 127.0.0.1 only like everything else.
//
//   PUT    /other-user/file?path=P        body: the content (any size; streamed
//                                         to disk); a new file or a new
//                                         version, missing folders made
//   GET    /other-user/file?path=P        the current content
//   POST   /other-user/folder?path=P      makes the folder and its parents
//   DELETE /other-user/entry?path=P       deletes a file or a folder with
//                                         everything in it
//   POST   /other-user/move?from=P&to=Q   moves or renames; Q must not exist
//   GET    /other-user/list?path=P        the entry and, for a folder, its
//                                         children (JSON)
//
// Paths are relative to the account's root ("" or "/" is the root itself).
// Answers are JSON: {"ok": true, ...} or {"ok": false, "error": "..."} with
// status 400 or 404.
#pragma once

#include <cstdint>

#include "testing/fakecloud/fakecloud.h"
#include "testing/fakecloud/service.h"

namespace orvane::fakecloud {

class OtherUser {
 public:
  // The user id the entries made here carry.
  static constexpr int64_t kUserId = 2;

  OtherUser(FakeCloud& cloud, Service& service);

 private:
  Reply put(const Call& c);
  Reply get(const Call& c);
  Reply mkdir(const Call& c);
  Reply remove(const Call& c);
  Reply move(const Call& c);
  Reply list(const Call& c);
  Json entry(int64_t id) const;

  FakeCloud& cloud_;
  Service& service_;
};

}  // namespace orvane::fakecloud
