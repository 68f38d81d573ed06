/*
 * Checks the strict Base64 decoder, the choice between opening a result and showing its folder,
 * and the logger's split between two streams. The decoder and logger cases run in memory, while
 * the launcher cases need real files because the file type and mode bits are read from disk.
 */
#include "internal/pkg/plugins/etffile/decrypt_mode.h"

#include <sys/stat.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/pkg/plugins/etffile/simple_logger.h"
#include "internal/pkg/win/test_support.h"

namespace orvane::etffile {
namespace {

using win::testsupport::TempDir;
using win::testsupport::WriteFile;

TEST(DecodeBase64, StrictStandardAlphabetWithPadding) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"eyJhIjoxfQ==", "{\"a\":1}"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},        // padding required
      {"Zg=", std::nullopt},       // short
      {"Z===", std::nullopt},      // too much padding
      {"Zg==Zg==", std::nullopt},  // padding only at the end
      {"Zh==", std::nullopt},      // dropped bits must be zero
      {"-_-_", std::nullopt},      // URL alphabet is not standard
      {"Zm9v\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeBase64(c.in);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
  // Eight valid characters come before the "*", so the offset is 8. Comparing the whole message
  // also shows that the input isn't echoed in it.
  auto bad = DecodeBase64("c2VjcmV0*c2VjcmV0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "illegal base64 data at input byte 8");
}

TEST(OpenTarget, ProgramsAndLaunchersShowTheirFolder) {
  TempDir dir;
  struct Case {
    std::string name;
    mode_t mode;
    bool launcher;
  } cases[] = {
      {"report.pdf", 0644, false}, {"notes.txt", 0600, false},   {"tool", 0755, true},
      {"setup.EXE", 0644, true},   {"run.bat", 0644, true},      {"a.cmd", 0644, true},
      {"x.com", 0644, true},       {"p.msi", 0644, true},        {"l.lnk", 0644, true},
      {"s.js", 0644, true},        {"s.vbs", 0644, true},        {"s.ps1", 0644, true},
      {"app.jar", 0644, true},     {"go.sh", 0644, true},        {"app.desktop", 0644, true},
      {"App.AppImage", 0644, true}, {"json.json", 0644, false},  {".sh", 0644, false},
  };
  // The names probe the edges of the extension match: "setup.EXE" needs lower-casing, "json.json"
  // ends in ".json" and not ".js", and a bare ".sh" has nothing before the extension, so it
  // doesn't count as a launcher.
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    WriteFile(path, "x");
    // The exec bits must be exact, since they alone make "tool", which has no extension, a
    // program.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(IsProgramOrLauncher(path), c.launcher) << c.name;
    EXPECT_EQ(OpenTarget({path}, 1, "/dest"), c.launcher ? dir.path() : path) << c.name;
    EXPECT_EQ(OpenTarget({path}, 2, "/dest"), "/dest") << c.name;
    EXPECT_EQ(OpenTarget({path}, 0, "/dest"), "/dest") << c.name;
  }
  // A single folder is opened itself; two results open the destination.
  EXPECT_EQ(OpenTarget({dir.path()}, 1, "/dest"), dir.path());
  EXPECT_EQ(OpenTarget({dir / "report.pdf", dir / "notes.txt"}, 1, "/dest"), "/dest");
  // With no results there is no single file to open, so the destination is used even in mode 1.
  EXPECT_EQ(OpenTarget({}, 1, "/dest"), "/dest");
}

TEST(SimpleLogger, SplitsByLevelAndEndsOnlyLnLines) {
  std::ostringstream out, err;
  simpleLogger l(out, err);
  l.Debugf("d%v", 1);
  l.Infoln("i", 2, "x");
  l.V(20).Infof("[%s]", "f");
  l.Warningf("w%d", 3);
  l.Errorln("e", 4);
  // Fatalf returns to its caller here, so the next call is reached; Fatalln without values adds
  // just the newline after "f".
  l.Fatalf("f");
  l.Fatalln();
  EXPECT_EQ(out.str(), "d1i 2 x\n[f]");
  EXPECT_EQ(err.str(), "w3e 4\nf\n");
}

}  // namespace
}  // namespace orvane::etffile
