/*
 * Runs one policy, which refuses "exe" and "gz" and caps size at 100 bytes, over a table of names
 * and sizes, then lifts the cap to check that 0 means unlimited.
 */
#include <gtest/gtest.h>

#include "internal/pkg/sync/backend_config.h"

namespace orvane::sync {
namespace {

TEST(BackendConfigTest, AllowUpload) {
  BackendConfig cfg;
  // "a.tar.gz" is refused through its last extension, since "tar.gz" is not listed; "a.tar.gzip"
  // matches neither way.
  cfg.Upload.BlacklistOfFileFormat = {"exe", "gz"};
  cfg.Upload.MaxFileSize = 100;
  struct Case {
    const char* name;
    int64_t size;
    std::string want;  // empty: allowed
  };
  const std::string format = kUploadRefusedFormat;
  const std::string tooBig = "您上传的文件超出最大上传限制 100 B,已被禁止上传";
  const Case cases[] = {
      {"setup.exe", 1, format},
      {"Setup.EXE", 1, format},
      {"x.v2.exe", 1, format},  // the last extension counts too
      {"a.tar.gz", 1, format},
      {"a.tar.gzip", 1, ""},
      {"exe", 1, ""},
      {"noext", 100, ""},
      {"noext", 101, tooBig},
      {"a.txt", 100, ""},
      {"a.txt.", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = cfg.AllowUpload(c.name, c.size);
    EXPECT_EQ(e ? e.Message() : "", c.want);
  }
  // Had 0 been taken as a real limit, this 2^50-byte file would be refused.
  cfg.Upload.MaxFileSize = 0;
  EXPECT_FALSE(cfg.AllowUpload("big.bin", int64_t{1} << 50));
}

}  // namespace
}  // namespace orvane::sync
