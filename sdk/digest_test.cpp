#include "sdk/digest.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::sdk {
namespace {

// Published test vectors. The HMACs run one after another on one thread,
// so a key left over from the call before (the empty key right after a
// long one, or a kept key taken for another) would show.
TEST(Digest, KnownValues) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");

  struct Case {
    std::string key, text, want;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // The same key again is kept, a key of the same length but other
      // bytes is not (values from the openssl command line).
      {"Jefe", "abc", "1f81e4c0f425d93623df95a0eb5672555612abbb"},
      {"Jeff", "abc", "cf47b6d253ea8697d7e92a21d1e4b31bde4228ca"},
      {"Jefe", "abc", "1f81e4c0f425d93623df95a0eb5672555612abbb"},
  };
  for (const Case& c : cases) EXPECT_EQ(HmacSha1Hex(c.key, c.text), c.want) << c.text;
  EXPECT_EQ(HmacSha1(std::string_view(), ""), HmacSha1("", ""));
}

// Each thread has its own HMAC context: threads signing with different
// keys at once get their own answers.
TEST(Digest, HmacFromManyThreads) {
  std::vector<std::jthread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::string key = t % 2 ? "Jefe" : std::string(20, '\x0b');
      const std::string text = t % 2 ? "what do ya want for nothing?" : "Hi There";
      const std::string want =
          t % 2 ? "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" : "b617318655057264e28bc0b6fb378c8ef146be00";
      for (int i = 0; i < 500; ++i) wrong[t] += HmacSha1Hex(key, text) != want;
    });
  }
  threads.clear();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace orvane::sdk
