/*
 * Checks the catalogue's shape, lookup and its fallbacks, language normalising, formatting, and
 * reading while another thread changes the language. The process language is shared by these
 * tests, so the fixture resets it after each one and the next may start from zh-CN.
 */
#include "internal/pkg/i18n/i18n.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::i18n {
namespace {

// Restores the default language after each test.
class I18nTest : public testing::Test {
 protected:
  void TearDown() override { SetLang("zh-CN"); }
};

// Collects each "%" with the character after it, in order: "%v%%" gives "%v" and "%%". Comparing
// these lists shows whether a translation dropped or reordered a placeholder, which would put
// values in the wrong place.
std::vector<std::string> Verbs(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '%') {
      out.emplace_back(s.substr(i, 2));
      // Steps past the character just taken, so the second "%" of "%%" can't start another verb.
      ++i;
    }
  }
  return out;
}

TEST_F(I18nTest, CatalogueShape) {
  const auto& all = Catalogue();
  ASSERT_EQ(all.size(), 90u);
  size_t withFrench = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& s = all[i];
    EXPECT_FALSE(s.en.empty()) << s.key;
    // Rows with French must fill places 0 to 65 and the rest have none, so adding a row means
    // changing the numbers in this test.
    EXPECT_EQ(!s.fr.empty(), i < 66) << s.key;
    withFrench += !s.fr.empty();
    // Every text keeps the key's placeholders, in order.
    for (std::string_view t : {s.zh, s.en, s.fr}) {
      if (!t.empty()) {
        EXPECT_EQ(Verbs(t), Verbs(s.key)) << s.key << " -> " << t;
      }
    }
    if (s.key != "创建s3上传失败: %v") {
      EXPECT_EQ(s.zh, s.key);
    }
  }
  EXPECT_EQ(withFrench, 66u);
}

TEST_F(I18nTest, LookupPerLanguage) {
  EXPECT_EQ(Tr("网络异常"), "网络异常");
  EXPECT_EQ(Tr("网络异常", "fr-fr"), "Exception de réseau");
  EXPECT_EQ(Tr("网络异常", "EN_us"), "network down");
  EXPECT_EQ(SetLang("en_us"), "en-US");
  EXPECT_EQ(Tr("网络异常"), "network down");
  EXPECT_EQ(Tr("本地存储不足"), "insufficient local storage");
  EXPECT_EQ(Tr("s3上传失败: %v"), "s3 upload failed: %v");
  EXPECT_EQ(Tr("网络异常", "zh-CN"), "网络异常");
  EXPECT_EQ(Tr("创建s3上传失败: %v", "zh-CN"), "创建s3上传失败:%v");
  // No French text, no key, unknown language: the key itself.
  EXPECT_EQ(Tr("文件独占打开中", "fr-FR"), "文件独占打开中");
  EXPECT_EQ(Tr("不在目录里的句子"), "不在目录里的句子");
  EXPECT_EQ(Tr("不在目录里的句子", "fr-FR"), "不在目录里的句子");
  EXPECT_EQ(Tr("网络异常", "de-DE"), "网络异常");
}

TEST_F(I18nTest, SetLangAndFormatLang) {
  EXPECT_EQ(formatLang("zh_cn"), "zh-CN");
  EXPECT_EQ(formatLang("ZH-cn"), "zh-CN");
  EXPECT_EQ(formatLang("en_us-x"), "en-US-X");
  EXPECT_EQ(formatLang("en"), "");
  EXPECT_EQ(SetLang(""), "");
  EXPECT_EQ(Lang(), "zh-CN");
  EXPECT_EQ(SetLang("en"), "");  // no separator: the empty language, no texts
  EXPECT_EQ(Tr("网络异常"), "网络异常");
}

TEST_F(I18nTest, TrFmtFillsTheTranslation) {
  EXPECT_EQ(TrFmt("网络异常: %v", "timeout"), "网络异常: timeout");
  SetLang("en-US");
  EXPECT_EQ(TrFmt("网络异常: %v", "timeout"), "network down: timeout");
  EXPECT_EQ(TrFmt("[ %v ] %v -- 计算文件散列值... %v%%", 3, "a.txt", 42.5), "[ 3 ] a.txt -- compute file hash... 42.5%");
  EXPECT_EQ(TrFmt("获取云端文件列表: 已读取 %v,剩余 %v", 10, uint64_t{5}), "fetching cloud file list: fetched 10, remain 5");
  EXPECT_EQ(TrFmt("无法获取临时文件 '%v' 的文件信息: %v", "t.tmp", Error("gone")),
            "cannot get file info of temporary file 't.tmp': gone");
  EXPECT_EQ(TrFmt("不在目录里: %d %s %q %x", 7, "s", "q", 255), "不在目录里: 7 s \"q\" ff");
  // A missing argument leaves a visible marker in the text instead of failing.
  EXPECT_EQ(TrFmt("网络异常: %v"), "network down: %!v(MISSING)");
  SetLang("fr_FR");
  EXPECT_EQ(TrFmt("获取本地文件列表: 已读取 %v", 12), "Obtenir la liste des fichiers locaux : 12 lu");
}

TEST_F(I18nTest, LanguageChangesWhileReading) {
  std::atomic<bool> stop = false;
  std::thread reader([&] {
    while (!stop) {
      std::string t = Tr("网络异常");
      ASSERT_TRUE(t == "网络异常" || t == "network down" || t == "Exception de réseau") << t;
    }
  });
  // Cycles through en-US, fr-FR and zh-CN. The last step is i = 1999, remainder 1, so fr-FR is
  // left for TearDown to reset.
  for (int i = 0; i < 2000; ++i) SetLang(i % 3 == 0 ? "en-US" : i % 3 == 1 ? "fr-FR" : "zh-CN");
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace orvane::i18n
