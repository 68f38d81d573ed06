// The fake service's own CPU per uploaded file, road by road: the form
// upload (one request) against the multipart route with one part and with
// three (open, a part request and a part per part, create). The fake runs in
// this process on a data directory, as the standalone program does; the
// client's calls are made on the main thread, so the fake's share is the
// process's CPU less the main thread's.
//
//   bench_fakecloud_uploads [FILES [SIZE_BYTES]]
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "libs/core/context.h"
#include "libs/core/io.h"
#include "sdk/api/v3/api.h"
#include "sdk/api/v3/upload.h"
#include "sdk/transport/http_client.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/fakecloud/service.h"
#include "testing/fakecloud/upload_routes.h"
#include "bench/common/distinct_content.h"

namespace {

using namespace orvane;

// Uploads the same number of files to an in-process fake by three roads in turn and prints the CPU
// time the fake used per file and per request. Process and main-thread CPU are read before and
// after a road's loop; taking the second difference from the first leaves the work of the other
// threads. The fake has to be started before the client is built, since the client gets its
// endpoint from it. A failed upload ends its own road but lets the next ones run, and makes the
// exit status 1.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double processCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// Reads the clock of the calling thread, so both readings of a pair must be taken on the main
// thread.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

using orvane::bench::DistinctContent;

}  // namespace

int main(int argc, char** argv) {
  const int64_t files = argc > 1 ? std::atoll(argv[1]) : 2000;
  const size_t size = argc > 2 ? static_cast<size_t>(std::atoll(argv[2])) : 4096;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/fakecloud-uploads.XXXXXX";
  // mkdtemp replaces the six X's in place, so from here on dir holds the real path.
  if (mkdtemp(dir.data()) == nullptr) return 1;

  int rc = 0;
  {
    // The inner scope destroys the fake and its helpers before the directory they work in is
    // removed.
    fakecloud::Config cfg;
    cfg.DataDir = dir;
    cfg.Record = false;
    cfg.Users.push_back(fakecloud::User{1, "bench", "pw", "ak-bench", "sk-bench"});
    fakecloud::FakeCloud cloud(cfg);
    fakecloud::Service service(cloud);
    fakecloud::Uploads uploads(cloud, service);
    if (Error e = cloud.Start()) {
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      return 1;
    }
    sdk::v3::Builder b;
    b.WithEndPointer(cloud.Endpoint())
        .WithHttpClient(sdk::NewCurlClient())
        .WithDefaultClientIdentity(cfg.ClientID, cfg.ClientSecret)
        .WithAccessToken(sdk::AccessToken{"ak-bench", "sk-bench"});
    auto api = b.Build();
    if (!api) {
      std::fprintf(stderr, "%s\n", api.error().Message().c_str());
      return 1;
    }
    auto v2 = (*api)->NewS3UploadAPIV2(Background());

    auto multipart = [&](int64_t folder, const std::string& name, const std::string& data, int parts) -> Error {
      auto up = v2->CreateMultipartUpload(service.HashOf(data));
      if (!up) return up.error();
      sdk::v3::S3BlockInfoSlice blocks;
      // Rounded up so that the parts cover every byte: 4096 bytes in 3 parts gives 1366, 1366 and
      // 1364.
      const size_t piece = (data.size() + parts - 1) / parts;
      for (int p = 0; p < parts; ++p) {
        std::string bytes = data.substr(static_cast<size_t>(p) * piece, piece);
        // Part numbers start at 1, while the offsets above count from 0.
        auto param = v2->CreateUploadPartParam(*up, p + 1);
        if (!param) return param.error();
        auto block = v2->UploadBlock(*param, std::make_shared<StringReader>(bytes), static_cast<int64_t>(bytes.size()));
        if (!block) return block.error();
        blocks.push_back(*block);
      }
      sdk::v3::S3CreateFileInputV2 in;
      in.FileName = name;
      in.ParentId = folder;
      in.Hash = service.HashOf(data);
      in.FileSize = static_cast<int64_t>(data.size());
      in.Bucket = up->Bucket;
      in.ObjectKey = up->ObjectKey;
      in.UploadId = up->UploadId;
      in.Parts = blocks;
      auto created = v2->CreateFile(in);
      return created ? Error() : created.error();
    };
    struct Road {
      const char* name;
      int requests;  // per file
      std::function<Error(int64_t, const std::string&, const std::string&)> upload;
    };
    // A multipart file of p parts takes 2p + 2 requests, hence 4 for one part and 8 for three.
    const Road roads[] = {
        {"form", 1,
         [&](int64_t folder, const std::string& name, const std::string& data) -> Error {
           sdk::v3::UploadInput in;
           in.Body = std::make_shared<StringReader>(data);
           in.Hash = service.HashOf(data);
           in.FileName = name;
           in.ParentPathID = folder;
           in.FileSize = static_cast<int64_t>(data.size());
           auto out = (*api)->Upload(Background(), in);
           return out ? Error() : out.error();
         }},
        {"multipart-1", 4, [&](int64_t f, const std::string& n, const std::string& d) { return multipart(f, n, d, 1); }},
        {"multipart-3", 8, [&](int64_t f, const std::string& n, const std::string& d) { return multipart(f, n, d, 3); }},
    };
    std::printf("%lld files of %zu bytes per road\n", static_cast<long long>(files), size);
    for (const Road& r : roads) {
      // A folder per road keeps the repeated names f0, f1 and so on apart. It is made before the
      // clocks are read, so it stays out of the figures.
      const int64_t folder = service.AddFolder(fakecloud::Service::kRootId, r.name);
      const double p0 = processCpu(), t0 = threadCpu(), w0 = wall();
      for (int64_t i = 0; i < files; ++i) {
        // The request count is added because both multipart names begin with 'm': 'm' + 4 is 'q'
        // and 'm' + 8 is 'u', so their contents differ. Building and hashing the contents happens
        // on this thread, which keeps it out of the fake's share but not out of the wall time.
        if (Error e = r.upload(folder, "f" + std::to_string(i), DistinctContent(size, i, r.name[0] + r.requests))) {
          std::fprintf(stderr, "%s: %s\n", r.name, e.Message().c_str());
          rc = 1;
          break;
        }
      }
      const double fake = (processCpu() - p0) - (threadCpu() - t0);
      // If 3.2 s remain for 2000 files, this prints 1.6 ms per file, and for multipart-3 a further
      // division by 8 gives 0.2 ms per request.
      std::printf("%-12s fake CPU %7.3f ms/file  %6.3f ms/request  wall %6.2f s\n", r.name, 1000 * fake / files,
                  1000 * fake / files / r.requests, wall() - w0);
    }
    cloud.Stop();
  }
  // With an error code given, a failed removal does not throw, and rc still tells only how the
  // uploads went.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
