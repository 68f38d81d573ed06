#include "internal/pkg/version/version.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace orvane::version {
namespace {

TEST(Version, PrintsTwoLines) {
  std::ostringstream out;
  Print(out);
  EXPECT_EQ(out.str(), std::string("client-version: ") + Version + "\ngit-rev: " + GitRev + "\n");
  EXPECT_STRNE(Version, "");
  // A short hex revision, or "unknown" when built outside a checkout.
  std::string rev = GitRev;
  EXPECT_TRUE(rev == "unknown" || (rev.size() >= 4 && rev.find_first_not_of("0123456789abcdef") == std::string::npos))
      << rev;
}

}  // namespace
}  // namespace orvane::version
