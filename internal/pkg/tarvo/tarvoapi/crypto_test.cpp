// Body encoding against the openssl tool, the client-info text and the
// service settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/tarvo/tarvoapi/crypto.h"
#include "internal/pkg/tarvo/tarvoapi/keys.h"
#include "libs/hash/random.h"
#include "sdk/digest.h"
#include "testing/fakecloud/openssl_cli.h"

namespace orvane::tarvo::tarvoapi {
namespace {

// Drops line ends from the tool's output, so that the comparison with Base64Std does not depend on
// whether openssl closes its text with one.
std::string trimNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Checks encrypt and decrypt against an independent implementation and then against each other; a
// round trip alone would also pass if both shared the same mistake.
TEST(Aes128Ecb, MatchesOpensslBothWays) {
  const std::string key = "k3y-0f-16-bytes!";
  // openssl's -K option takes the raw key as hex digits and uses it directly, with no password
  // derivation and no salt in the output.
  const std::string hexKey = sdk::HexLower(key);
  // The lengths 0, 1, 15, 16 and 17 sit around the block boundary, where padding changes; the last
  // text adds non-ASCII bytes and several blocks.
  const std::string texts[] = {"",
                               "a",
                               "fifteen bytes!!",
                               "sixteen bytes!!!",
                               "seventeen bytes!!",
                               R"({"account":"用户","password":"pw","list":[1,2,3]})" + std::string(100, 'x')};
  for (const std::string& plain : texts) {
    auto cipher = encrypt(key, plain);
    ASSERT_TRUE(cipher) << cipher.error().Message();
    // Padding adds at least one byte, so the size goes to the next multiple of 16 above the
    // text's: 0 and 15 bytes give 16, while 16 and 17 bytes give 32.
    EXPECT_EQ(cipher->size(), (plain.size() / 16 + 1) * 16) << plain;
    auto ref = fakecloud::Openssl({"enc", "-aes-128-ecb", "-K", hexKey, "-a", "-A"}, plain);
    ASSERT_EQ(ref.ExitCode, 0);
    EXPECT_EQ(sdk::Base64Std(*cipher), trimNewlines(ref.Out)) << plain;

    auto back = fakecloud::Openssl({"enc", "-d", "-aes-128-ecb", "-K", hexKey, "-a", "-A"},
                                   sdk::Base64Std(*cipher) + "\n");
    ASSERT_EQ(back.ExitCode, 0);
    EXPECT_EQ(back.Out, plain);
    auto mine = decrypt(key, *cipher);
    ASSERT_TRUE(mine);
    EXPECT_EQ(*mine, plain);
  }
}

TEST(Aes128Ecb, RefusesBadKeysAndBrokenText) {
  // 24 and 32 bytes are proper key lengths for AES-192 and AES-256, so these cases show that a
  // longer key does not quietly select another cipher.
  for (size_t len : {0, 15, 17, 24, 32}) {
    std::string key(len, 'k');
    EXPECT_FALSE(encrypt(key, "x")) << len;
    EXPECT_FALSE(decrypt(key, std::string(16, 'x'))) << len;
  }
  const std::string key = "k3y-0f-16-bytes!";
  // Zero bytes is a multiple of 16, yet it cannot be the result of padding, which yields one block
  // at the least.
  EXPECT_FALSE(decrypt(key, ""));
  EXPECT_FALSE(decrypt(key, std::string(15, 'x')));
  // These 15 characters and one byte of padding fill a single block. A wrong key shows only
  // through the padding, which random bytes can satisfy by chance; key and text are fixed here, so
  // the outcome is the same on every run.
  auto cipher = encrypt(key, "some plain text");
  ASSERT_TRUE(cipher);
  auto wrong = decrypt("another-key-16b!", *cipher);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "invalid padding");
}

TEST(ClientInfo, ByteExactLayout) {
  EXPECT_EQ(ClientInfoJson("3", "0123456789abcdef0123456789ABCDEF"),
            "{\"deviceNo\":\"\",\"tv_remoteType\" : \"3\",\"tv_deviceSerialNum\" : "
            "\"0123456789abcdef0123456789ABCDEF\",\"tv_version\" :  \" 1.0.0.0\",\"tv_remoteChannel\" : \"100\","
            "\"tv_manufcaturer\" : \"3\",\"tv_model\" : \"33\",\"tv_osVersion\" : \"28\",\"tv_osVersion2\" : \"9\","
            "\"tv_os\" : \"Windows\"}");
}

// A set that passes Validate, for the tests to spoil or write out. The 256 random bytes become 344
// Base64 characters (86 groups of four), and the values follow the order of the struct's fields.
ServiceKeys goodKeys() {
  return ServiceKeys{"b0dyKey-for-test", "inf0Key-for-test", sdk::Base64Std(libs::hash::RandomBytes(256)),
                     "0123456789abcdef0123456789ABCDEF"};
}

TEST(ServiceKeys, ValidateRefusesWrongForms) {
  // An Error tests true when it holds a failure, so false here means that the unspoiled set is
  // accepted. Without this check the cases below could fail for a reason other than the spoiled
  // field.
  EXPECT_FALSE(goodKeys().Validate());
  struct Case {
    const char* what;
    void (*spoil)(ServiceKeys&);
  };
  // Each case breaks one field of a fresh set. 255 bytes encode to 340 characters, which fails on
  // length, while 344 exclamation marks have the right length and fail only because they do not
  // decode.
  const Case cases[] = {
      {"short body key", [](ServiceKeys& k) { k.BodyKey.pop_back(); }},
      {"long body key", [](ServiceKeys& k) { k.BodyKey += "x"; }},
      {"unprintable body key", [](ServiceKeys& k) { k.BodyKey[3] = '\n'; }},
      {"long info key", [](ServiceKeys& k) { k.InfoKey += "x"; }},
      {"empty info key", [](ServiceKeys& k) { k.InfoKey.clear(); }},
      {"encrypted-key of 255 bytes", [](ServiceKeys& k) { k.EncryptedKey = sdk::Base64Std(std::string(255, 'e')); }},
      {"encrypted-key not Base64", [](ServiceKeys& k) { k.EncryptedKey = std::string(344, '!'); }},
      {"short serial", [](ServiceKeys& k) { k.DeviceSerial.pop_back(); }},
  };
  for (const Case& c : cases) {
    ServiceKeys k = goodKeys();
    c.spoil(k);
    Error e = k.Validate();
    ASSERT_TRUE(e) << c.what;
    EXPECT_THAT(e.Message(), ::testing::Not(::testing::HasSubstr(k.BodyKey))) << c.what;
  }
}

TEST(ServiceKeys, ParsesTheSettingsFile) {
  ServiceKeys k = goodKeys();
  // The extra "other" member shows that unknown keys in the file are ignored.
  std::string text = R"({"bodyKey":")" + k.BodyKey + R"(","infoKey":")" + k.InfoKey + R"(","encryptedKey":")" +
                     k.EncryptedKey + R"(","deviceSerial":")" + k.DeviceSerial + R"(","other":1})";
  auto got = ParseServiceKeys(text);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->BodyKey, k.BodyKey);
  EXPECT_EQ(got->InfoKey, k.InfoKey);
  EXPECT_EQ(got->EncryptedKey, k.EncryptedKey);
  EXPECT_EQ(got->DeviceSerial, k.DeviceSerial);

  // The opening 12 characters and the 16 of the body key end at 28, so a cut at 40 leaves broken
  // JSON that still holds the whole key. A message quoting its input would show it.
  auto broken = ParseServiceKeys(text.substr(0, 40));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().Message(), ::testing::Not(::testing::HasSubstr(k.BodyKey)));
  EXPECT_FALSE(ParseServiceKeys(R"({"bodyKey":"short"})"));
  EXPECT_FALSE(LoadServiceKeys("/nonexistent/tarvo.json"));
}

}  // namespace
}  // namespace orvane::tarvo::tarvoapi
