/*
 * Checks the reporting rules of progressbar on a fake clock, and the exact text and JSON of the
 * transfer and job-end messages. The bar tests feed counts through Update and compare what reached
 * the two callbacks, so no real time passes. The message tests build their counters by hand and
 * need no propagator.
 */
#include "internal/pkg/sync/twoway/progressbar.h"

#include <gtest/gtest.h>

#include "internal/pkg/i18n/i18n.h"

namespace orvane::sync {
namespace {

// The bar comes last because its initializer uses the clock and its callbacks write to the
// vectors. Those callbacks capture this, so a fixture must stay where it was built.
struct barFixture {
  std::shared_ptr<libs::FakeClock> clock = std::make_shared<libs::FakeClock>();
  std::vector<int64_t> relayed;       // nowSize of each relay call
  std::vector<int> reported;          // percent of each callback
  progressbar bar{libs::speedometer::New(nullptr, clock),
                  [this](int64_t, int64_t now, int64_t) { relayed.push_back(now); },
                  [this](int percent, int64_t) { reported.push_back(percent); }, clock};
};

TEST(ProgressbarTest, ReportsAtMostOnceASecondButAlwaysTheFirstAndTheLast) {
  barFixture f;
  f.bar.Update(1000, 100, 100);  // first growth: reported
  f.bar.Update(1000, 200, 100);
  f.clock->Advance(std::chrono::milliseconds(999));
  // At 999 ms the count is relayed but not reported; one more millisecond reaches the limit, which
  // is inclusive, and 400 of 1000 gives 40.
  f.bar.Update(1000, 300, 100);
  EXPECT_EQ(f.reported, std::vector<int>{10});
  f.clock->Advance(std::chrono::milliseconds(1));
  f.bar.Update(1000, 400, 100);
  EXPECT_EQ(f.reported, (std::vector<int>{10, 40}));
  f.bar.Update(1000, 1000, 600);  // completion is reported within the second
  EXPECT_EQ(f.reported, (std::vector<int>{10, 40, 100}));
  // Every growth is relayed.
  EXPECT_EQ(f.relayed, (std::vector<int64_t>{100, 200, 300, 400, 1000}));
}

TEST(ProgressbarTest, ARestartIsSilentUntilItPassesTheOldCount) {
  barFixture f;
  f.bar.Update(100, 40, 40);
  // Five seconds rule out the one-second limit as the cause of the silence. The repeated 40 is
  // silent too, because a count must exceed the old one.
  f.clock->Advance(std::chrono::seconds(5));
  for (int64_t now : {10, 20, 40}) f.bar.Update(100, now, 10);
  EXPECT_EQ(f.relayed, std::vector<int64_t>{40});
  EXPECT_EQ(f.reported, std::vector<int>{40});
  f.bar.Update(100, 41, 1);
  EXPECT_EQ(f.relayed, (std::vector<int64_t>{40, 41}));
  EXPECT_EQ(f.reported, (std::vector<int>{40, 41}));
}

// The single report comes from the first growth, as a total of 0 never counts as finished.
TEST(ProgressbarTest, UnknownTotalReportsZeroPercent) {
  barFixture f;
  f.bar.Update(0, 5, 5);
  EXPECT_EQ(f.reported, std::vector<int>{0});
  EXPECT_EQ(percentOf(5, 0), 0);
  EXPECT_EQ(percentOf(1, 3), 33);
}

TEST(ProgressEventsTest, PayloadsKeepTheirFieldOrder) {
  // In order: finished jobs, total jobs, overall percent, upload speed and download speed.
  transferCounters counters{2, 9, 37, 1024, 2048};
  OrvaneMessage m = transferProgressMessage(structs::NewPath("/l"), counters, structs::NewPath("a/b.txt"),
                                            structs::DirectionDown, 50, 1572864);
  Event e = NewFileEvent(m);
  EXPECT_EQ(e.EventType, "file-message");
  // Comparing the whole string catches a reordered or dropped field. The speed of 1572864 is 1.5
  // times 1048576, hence 1.50 MB/s in the text and the plain number in FileDetail.
  EXPECT_EQ(EncodeJson(e.Detail),
            "{\"LocalRootPath\":\"/l\",\"Message\":\"[ 2/9 ] a/b.txt -- \xE2\xAD\xA3 1.50 MB/s\",\"Progress\":37,"
            "\"FolderUploadSpeed\":1024,\"FolderDownloadSpeed\":2048,"
            "\"FileDetail\":{\"Filename\":\"a/b.txt\",\"Speed\":1572864,\"SpeedType\":\"download\",\"Progress\":50}}");

  m = transferProgressMessage(structs::NewPath("/l"), counters, structs::NewPath("c"), structs::DirectionUp, 1, 0);
  EXPECT_EQ(m.FileDetail.SpeedType, SpeedTypeUpload);
  EXPECT_EQ(m.Message, "[ 2/9 ] c -- \xE2\xAD\xA1 0 B/s");
}

TEST(ProgressEventsTest, JobEndMessageInEnglish) {
  // SetLang answers the language it set, so the one to go back to is read
  // first.
  const std::string old = i18n::Lang();
  i18n::SetLang("en-US");
  transferCounters counters{4, 9, 0, 0, 0};
  OrvaneMessage m = jobFinishMessage(structs::NewPath("/l"), counters, structs::NewPath("a/b.txt"),
                                     structs::NewPath("a/b.txt"), false);
  // The language is shared state, so it is put back as soon as the message is built; the text in m
  // no longer depends on it.
  i18n::SetLang(old.empty() ? "zh-CN" : old);
  EXPECT_EQ(m.Message, "[ 4/9 ] " + std::string(i18n::Lookup("失败", "en-US")) + " -- a/b.txt");
  EXPECT_EQ(m.FileDetail.Progress, 100);
  EXPECT_TRUE(m.FileDetail.SpeedType.empty());
  EXPECT_EQ(m.FileDetail.Speed, 0);
  EXPECT_EQ(EncodeJson(Json(m.FileDetail)), R"({"Filename":"a/b.txt","Speed":0,"SpeedType":"","Progress":100})");
}

}  // namespace
}  // namespace orvane::sync
