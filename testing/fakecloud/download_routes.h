// Downloads of the fake service: single files behind the query signature,
// any version, with ranges answered as HTTP has them (206 with the part that
// exists for a satisfiable range, a range running past the end cut at the
// end, 200 without one, 416 for one that starts at or past the end), and
// bundles of several objects served by the storage extension under
// "/nimbora-storage-extension" on the API's own host.
//
// The bytes come from the service's content store: a version's own bytes,
// and for a bundle the content of each listed object key (a content hash)
// or the stored object of that key.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "libs/core/json.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/fakecloud/service.h"

namespace orvane::fakecloud {

class Downloads {
 public:
  // The path below which the storage extension serves bundles.
  static constexpr const char* kBundlePath = "/nimbora-storage-extension/bundle/download";

  Downloads(FakeCloud& cloud, Service& service);

  // A new file under `parent` holding `content`; returns its id.
  int64_t AddFile(int64_t parent, const std::string& name, const std::string& content);
  // A new current version of a file holding `content`; returns its id.
  int64_t AddVersion(int64_t fileId, const std::string& content);
  // The storage endpoint the bundle request names ("host:port" or a URL);
  // the client moves it onto the API host.
  void SetBundleEndpoint(std::string endpoint);

  // The bodies the storage extension received, as JSON.
  std::vector<Json> BundleBodies() const;

 private:
  Reply download(const Call& c);
  Reply bundleParam(const Call& c);
  Reply bundleStream(const Call& c);

  FakeCloud& cloud_;
  Service& service_;

  mutable std::mutex mu_;  // guards everything below
  std::string bundleEndpoint_ = "storage.example.invalid:9000";
  std::string bundleToken_;
  std::vector<Json> bundleBodies_;
};

}  // namespace orvane::fakecloud
