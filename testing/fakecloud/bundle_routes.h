// The create-small-files call of the fake service: one request makes a
// whole tree of folders and files below a folder (ParentId 0 is the root)
// and answers the created entries, each with its path stack. A file's Hash
// names its bytes as "<bundle>_<offset>-<size>": that range of the object
// completed for the multipart upload opened with the bundle's id. The files
// get those bytes, under their hash by the account's method.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libs/core/json.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/fakecloud/service.h"

namespace orvane::fakecloud {

class Bundles {
 public:
  Bundles(FakeCloud& cloud, Service& service);

  // Item names (at any depth) that the reply leaves out although they were
  // created, as a service that loses entries would.
  void OmitFromReply(std::set<std::string> names);
  // The bodies received, as JSON.
  std::vector<Json> Bodies() const;

 private:
  Reply create(const Call& c);

  FakeCloud& cloud_;
  Service& service_;
  mutable std::mutex mu_;  // guards everything below
  std::set<std::string> omit_;
  std::vector<Json> bodies_;
};

}  // namespace orvane::fakecloud
