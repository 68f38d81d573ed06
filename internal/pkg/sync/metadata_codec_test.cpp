#include "internal/pkg/sync/metadata_codec.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::sync {
namespace {

// The fast readers must give exactly what the general reader gives, on the
// form the stores write and on anything else.
void expectSameMetadata(const std::string& text) {
  auto fast = DecodeMetadata(text);
  auto general = DecodeJson<Metadata>(text);
  ASSERT_EQ(fast.has_value(), general.has_value()) << text;
  auto kind = DecodeMetadataKindAndSize(text);
  ASSERT_EQ(kind.has_value(), general.has_value()) << text;
  if (!general) {
    EXPECT_EQ(fast.error().Message(), general.error().Message()) << text;
    return;
  }
  EXPECT_EQ(ToJsonText(*fast), ToJsonText(*general)) << text;
  EXPECT_EQ(kind->FileType, general->FileType) << text;
  EXPECT_EQ(kind->Size, general->Size) << text;
}

void expectSameExtraData(const std::string& text) {
  auto fast = DecodeExtraData(text);
  auto general = DecodeJson<structs::ExtraData>(text);
  ASSERT_EQ(fast.has_value(), general.has_value()) << text;
  if (!general) return;
  EXPECT_EQ(fast->PluginDLP.Encrypted, general->PluginDLP.Encrypted) << text;
  EXPECT_EQ(fast->LocalTime, general->LocalTime) << text;
}

std::vector<std::string> storedRecords() {
  std::vector<std::string> out;
  structs::DbFileInfo info;
  info.Path = structs::NewPath("a/b/c.txt");
  info.Hash = structs::ParseHash(std::string(32, 'f'));
  info.Inode = UINT64_MAX;
  info.FileID = 77;
  info.VersionID = 8;
  info.Size = 5;
  info.LocalModTime = -11;
  info.RemoteModTime = 12;
  info.ParentFileID = 6;
  info.Conflict = "c \"quoted\" \\ /";
  out.push_back(ToJsonText(createMetadataFromDbFileInfo(info)));
  info.ExtraData.PluginDLP.Encrypted = true;
  info.ExtraData.LocalTime = {1700000000123456789, -5};
  info.Path = structs::NewPath("目录/文件 ü\tname.txt");
  info.FileType = structs::FileTypeDirectory;
  out.push_back(ToJsonText(createMetadataFromDbFileInfo(info)));
  return out;
}

TEST(MetadataCodecTest, StoredFormMatchesTheGeneralReader) {
  for (const std::string& text : storedRecords()) expectSameMetadata(text);
  const char* cases[] = {
      R"({})",
      R"( { "Path" : "x" , "Size" : 0 } )",
      R"({"Path":"x","path":"y"})",        // another letter case: the general reader decides
      R"({"path":"x"})",
      R"({"Path":"x","Path":"y"})",        // twice
      R"({"Path":null,"Size":3})",
      R"({"Size":1.5})",
      R"({"Size":1e3})",
      R"({"Size":-0})",
      R"({"Size":01})",
      R"({"Size":true})",
      R"({"Size":"3"})",
      R"({"Path":3})",
      R"({"FileType":2147483648})",
      R"({"FileType":-2147483649})",
      R"({"FileType":-2147483648})",
      R"({"Inode":-1})",
      R"({"Inode":18446744073709551615})",
      R"({"Inode":18446744073709551616})",
      R"({"Size":9223372036854775807})",
      R"({"Size":9223372036854775808})",
      R"({"Size":-9223372036854775808})",
      R"({"Size":-9223372036854775809})",
      R"({"Path":"a\u00e9b"})",
      R"({"Path":"a\ud83d\ude00"})",
      R"({"Path":"a\qb"})",
      R"({"Path":"tab	inside"})",
      R"({"Other":1,"Path":"x"})",
      R"({"Path":"x"} trailing)",
      R"({"Path":"x"}})",
      R"({"Path":"x",})",
      R"({"Path":"x")",
      R"([1,2])",
      R"("text")",
      R"()",
      R"({"Path":"x" "Size":1})",
      "{\"Path\":\"\xff\xfe\"}",          // not UTF-8: the general reader replaces it
      "{\"Path\":\"\xed\xa0\x80\"}",      // a surrogate
      "{\"Path\":\"\xc0\xaf\"}",          // an overlong form
      "{\"Path\":\"\xf4\x90\x80\x80\"}",  // past U+10FFFF
      "{\"Path\":\"\xe4\xb8\"}",          // cut short
      "\xef\xbb\xbf{\"Path\":\"x\"}",     // a byte-order mark
  };
  for (const char* text : cases) expectSameMetadata(text);
}

TEST(MetadataCodecTest, ExtraDataMatchesTheGeneralReader) {
  const char* cases[] = {
      R"({"PluginDLP":{"Encrypted":false}})",
      R"({"PluginDLP":{"Encrypted":true},"LocalTime":{"ModTimeNs":12,"ChangeTimeNs":-3}})",
      R"({"LocalTime":{"ChangeTimeNs":4}})",
      R"({})",
      R"({"PluginDLP":{}})",
      R"({"PluginDLP":{"Encrypted":1}})",
      R"({"PluginDLP":{"encrypted":true}})",
      R"({"PluginDLP":null})",
      R"({"PluginDLP":5})",
      R"({"PluginDLP":{"Encrypted":true,"Encrypted":false}})",
      R"({"LocalTime":{"ModTimeNs":1.0}})",
      R"({"Other":{}})",
      R"(5)",
      R"([1])",
      R"({not json)",
      R"()",
  };
  for (const char* text : cases) expectSameExtraData(text);
}

// Plain text is skipped eight bytes at a time: a byte that ends the run (a
// quote, an escape, a control character, the start of a multi-byte or an
// invalid sequence) is seen at every place within such a group.
TEST(MetadataCodecTest, EveryByteOfALongNameIsLookedAt) {
  const std::string specials[] = {"\\\"", "\\\\", "\\t", "\"", "\t", "\x1f", "\x7f", "\xc3\xa9", "\xff", "\xc3"};
  for (const std::string& special : specials) {
    for (size_t at = 0; at <= 24; ++at) {
      std::string name(24, 'n');
      name.insert(at, special);
      expectSameMetadata("{\"Path\":\"" + name + "\",\"Hash\":\"" + name + name + "\"}");
      if (HasFailure()) return;
    }
  }
}

// Random damage to the stored form: whatever the reader makes of it, it is
// what the general reader makes of it.
TEST(MetadataCodecTest, DamagedRecordsMatchTheGeneralReader) {
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \\/u\xc3\xa9\xff\tatrufnl";
  for (const std::string& base : storedRecords()) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = base;
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: text.erase(at, 1); break;
          default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        }
      }
      expectSameMetadata(text);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace orvane::sync
