/*
 * Checks the login's cryptography against the openssl command line, so that a mistake made the
 * same way in both directions cannot hide. AES and HMAC results are compared with the tool's
 * output for the same input. RSA output is random, so there the tool decrypts what RsaEncrypt
 * produced. The V3Rsa fixture makes fresh key pairs in a temporary directory for each test, and
 * the remaining tests feed malformed input and check that it is refused.
 */
#include "sdk/api/v3/crypto.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/fakecloud/openssl_cli.h"

namespace orvane::sdk::v3 {
namespace {

using fakecloud::Openssl;

const std::string kKey = "0123456789abcdef";  // 16 ASCII bytes, as the login uses them
const std::string kIv = "fedcba9876543210";

TEST(V3CbcAes, MatchesOpensslEncForEveryPaddingLength) {
  // The lengths sit on both sides of the block boundaries: 15 needs one padding byte, while 0, 16
  // and 32 gain a whole block.
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 100}) {
    std::string plain(len, '\0');
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>('a' + i % 26);
    std::string ours = CbcAesEncrypt(kKey, kIv, plain);
    auto ref = Openssl({"enc", "-aes-128-cbc", "-K", HexLower(kKey), "-iv", HexLower(kIv)}, plain);
    ASSERT_EQ(ref.ExitCode, 0);
    EXPECT_EQ(ours, ref.Out) << "length " << len;
    // Whole-block padding makes the size grow even for full blocks: 15 gives 16, 16 gives 32.
    EXPECT_EQ(ours.size(), (len / 16 + 1) * 16);
    auto back = CbcAesDecrypt(kKey, kIv, ours);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(V3CbcAes, LongerKeysSelectAes192And256) {
  for (auto [key, cipher] : {std::pair<std::string, std::string>{std::string(24, 'k'), "-aes-192-cbc"},
                             {std::string(32, 'k'), "-aes-256-cbc"}}) {
    auto ref = Openssl({"enc", cipher, "-K", HexLower(key), "-iv", HexLower(kIv)}, "hello");
    ASSERT_EQ(ref.ExitCode, 0);
    EXPECT_EQ(CbcAesEncrypt(key, kIv, "hello"), ref.Out) << cipher;
  }
}

TEST(V3CbcAes, DecryptRefusesMalformedCipherText) {
  std::string good = CbcAesEncrypt(kKey, kIv, "payload");
  // A last block whose padding bytes disagree.
  std::string badPad = CbcAesEncrypt(kKey, kIv, std::string(15, 'x') + "\x02");
  // The 16-byte text was encrypted to 32 bytes, the second block being pure padding; cutting it
  // off exposes the 0x02 as the final byte.
  badPad = badPad.substr(0, 16);  // decrypts to 15 x and 0x02: a pad length the bytes do not repeat
  struct Case {
    std::string cipher;
    std::string want;
  } cases[] = {
      {"", "ciphertext too short"},
      {good.substr(0, 15), "ciphertext too short"},
      {good + "x", "ciphertext is not a multiple of the block size"},
      {badPad, "invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = CbcAesDecrypt(kKey, kIv, c.cipher);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto wrongKey = CbcAesDecrypt(std::string(16, 'z'), kIv, good);
  // A wrong key yields noise that can end in valid padding by chance, for instance a last byte of
  // 1, so success is allowed as long as the text differs.
  if (wrongKey) {
    EXPECT_NE(*wrongKey, "payload");
  }
}

TEST(V3Hmac, MatchesOpenssl) {
  auto ref = Openssl({"dgst", "-sha1", "-hmac", "client-secret"}, "uuid-1234");
  ASSERT_EQ(ref.ExitCode, 0);
  // The tool prints a label before the digest, so the test searches for the hex after "= " instead
  // of comparing the whole output.
  EXPECT_NE(ref.Out.find("= " + HexLower(HmacSha1("client-secret", "uuid-1234"))), std::string::npos) << ref.Out;
}

class V3Rsa : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/orvane-rsa-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A key pair made by openssl: the private key's file and the public PEM.
  std::pair<std::string, std::string> KeyPair(std::vector<std::string> genArgs) {
    // The counter gives each pair its own file when a test makes several.
    std::string priv = dir_ + "/key-" + std::to_string(n_++) + ".pem";
    genArgs.insert(genArgs.begin(), {"genpkey", "-quiet"});
    genArgs.push_back("-out");
    genArgs.push_back(priv);
    // EXPECT is used because ASSERT returns without a value, which a function returning a pair
    // cannot do.
    EXPECT_EQ(Openssl(genArgs).ExitCode, 0);
    auto pub = Openssl({"pkey", "-in", priv, "-pubout"});
    EXPECT_EQ(pub.ExitCode, 0);
    return {priv, pub.Out};
  }

  std::string dir_;
  int n_ = 0;
};

TEST_F(V3Rsa, OpensslDecryptsWhatWeEncrypt) {
  auto [priv, pub] = KeyPair({"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
  auto key = ParseRsaPublicKeyPem(pub);
  ASSERT_TRUE(key) << key.error().Message();
  const std::string msg = R"({"K":"0011223344556677","I":"8899aabbccddeeff"})";
  auto c1 = RsaEncrypt(*key, msg);
  auto c2 = RsaEncrypt(*key, msg);
  ASSERT_TRUE(c1 && c2);
  // RSA output is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(c1->size(), 256u);
  EXPECT_NE(*c1, *c2) << "PKCS#1 v1.5 padding must be random";
  auto plain = Openssl({"pkeyutl", "-decrypt", "-inkey", priv, "-pkeyopt", "rsa_padding_mode:pkcs1"}, *c1);
  ASSERT_EQ(plain.ExitCode, 0);
  EXPECT_EQ(plain.Out, msg);
}

TEST_F(V3Rsa, ParseRefusesWhatIsNoRsaPublicKey) {
  auto [ecPriv, ecPub] = KeyPair({"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  std::ifstream in(ecPriv);
  // The private key is a well-formed PEM block of the wrong structure, so it gets past the PEM
  // reader and fails in the key parser.
  std::string privatePem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    std::string pem;
    std::string wantPrefix;
  } cases[] = {
      {"", "no PEM block"},
      {"just some text", "no PEM block"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "公钥格式错误: "},
      {privatePem, "公钥格式错误: "},
      {ecPub, "公钥不是RSA"},
  };
  for (const auto& c : cases) {
    auto r = ParseRsaPublicKeyPem(c.pem);
    ASSERT_FALSE(r) << c.pem;
    // Only the prefix is compared, since OpenSSL's own reason may follow it.
    EXPECT_TRUE(r.error().Message().starts_with(c.wantPrefix)) << r.error().Message();
  }
}

TEST(V3Base64, StrictStandardAlphabet) {
  EXPECT_EQ(*Base64StdDecode("aGVsbG8="), "hello");
  EXPECT_EQ(*Base64StdDecode(""), "");
  EXPECT_EQ(*Base64StdDecode("+/8="), "\xfb\xff");
  // In order: missing padding, a blank, a character of the URL-safe alphabet, characters of no
  // alphabet, and too many '='.
  for (const char* bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG8-", "%%%%", "a==="}) {
    EXPECT_FALSE(Base64StdDecode(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvane::sdk::v3
