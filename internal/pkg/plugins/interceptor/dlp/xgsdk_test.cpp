/*
 * Drives xgSDK and mapError against a fake protection library that records its calls by name and
 * arguments and returns whatever result code a test sets. The load tests build their own fake,
 * program folder and SDK object, while the XgSdkBound tests share the fixture's sdk_, fake_ and
 * log_. A typical case sets a code, makes one SDK call and then checks the error text, the log,
 * the recorded calls and the number of headers still alive. The last two tests release the SDK
 * while a stream or other threads still use it.
 */
#include "internal/pkg/plugins/interceptor/dlp/xgsdk.h"

#include <fcntl.h>

#include <atomic>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/plugins/interceptor/dlp/dlp_test_support.h"
#include "internal/pkg/plugins/interceptor/dlp/xgsdk_errors.h"
#include "internal/pkg/win/test_support.h"

namespace orvane::dlp {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using orvane::testing::FakeXgSdk;
using orvane::testing::ProgramFilesWithXgSdk;

// The order counts: the load test compares this list element by element with the names Init asked
// the resolver for, so adding, dropping or moving an entry point in the SDK needs the same change
// here.
const std::vector<std::string> kEntryPoints = {
    "XG_CheckXgService",   "XG_DisablePrintScreenKey",     "XG_EnableGroup",      "XG_SetResourceInfo",
    "XG_GetInstalledPackageInfo", "XG_GetEncryptedFileInfo", "XG_DecryptFileEx",  "XG_EncryptFileEx",
    "XG_CreateFileHeaderForEncrypt", "XG_SetAuthFile",     "XG_SetUserData",      "XG_GetHead",
    "XG_CreateFileHeaderForDecrypt", "XG_EncryptBuffer",   "XG_DecryptBuffer",    "XG_DeleteHeader",
    "XG_Init",             "XG_Deinit",                    "XG_SetResult",        "XG_Uninstall",
    "XG_SetExpireTime",    "XG_IsEncryptedFileA",
};

// Codes 9 and -1 have no text, so their message ends after the number. The payload still has to
// carry the code, which lets a caller branch on it without parsing the message.
TEST(MapError, CodesBecomeTheirTexts) {
  EXPECT_TRUE(mapError(0).ok());
  struct Case {
    int32_t code;
    const char* text;
  } cases[] = {
      {102, "errcode: 102 - 密钥不对"},
      {9, "errcode: 9"},
      {41, "errcode: 41 - 文件不是指定密钥的加密文件"},
      {164, "errcode: 164 - 智能加密中出现了未定义的加密类型"},
      {-1, "errcode: -1"},
  };
  for (const auto& c : cases) {
    Error e = mapError(c.code);
    EXPECT_EQ(e.Message(), c.text);
    // ASSERT rather than EXPECT, because the next line dereferences this pointer.
    ASSERT_NE(As<XgError>(e), nullptr);
    EXPECT_EQ(As<XgError>(e)->Code, c.code);
  }
}

// The fake is ready but the folder holds no library, so Init has to fail before it asks for a
// single entry point; that is what the empty call list shows.
TEST(XgSdkLoad, MissingLibraryFailsWithTheLoadersErrorAndResolvesNothing) {
  FakeXgSdk fake;
  ProgramFilesWithXgSdk pf("");  // the folder exists, the library does not
  CapturedLog log;
  auto sdk = xgSDK::New(kKey, 1, log.Logger("XgSDK"));
  Error e = sdk->Init(Enterprise());
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), HasSubstr("XGSdk.so"));
  EXPECT_TRUE(log.Has("[INFO] XgSDK -- failed to load dll '" + pf.Dir() + "': " + e.Message()));
  EXPECT_TRUE(log.Has("failed to load dll: " + e.Message()));
  EXPECT_TRUE(fake.Calls().empty());

  // Nothing was loaded, so there is nothing to release.
  sdk->release();
  EXPECT_TRUE(log.Has("xgSDK is not init, nothing need to be released"));
  EXPECT_FALSE(log.Has("dlp is released"));
  EXPECT_TRUE(fake.CallsOf("XG_Deinit").empty());
}

// Here a library file does exist but lacks the resolver symbol. The release afterwards finds
// nothing to free, so a library refused at this stage does not count as loaded, unlike one that
// fails in a later step of Init.
TEST(XgSdkLoad, LibraryWithoutTheResolverIsRefused) {
  ProgramFilesWithXgSdk pf(orvane::testing::NoResolverLibraryPath());
  CapturedLog log;
  auto sdk = xgSDK::New(kKey, 1, log.Logger("XgSDK"));
  Error e = sdk->Init(Enterprise());
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), HasSubstr(abi::kResolverSymbol));
  EXPECT_TRUE(log.Has("failed to load dll: "));
  sdk->release();
  EXPECT_TRUE(log.Has("xgSDK is not init, nothing need to be released"));
}

TEST(XgSdkLoad, ResolvesEveryEntryPointInOrderAndInitialisesWithTheConfiguration) {
  FakeXgSdk fake;
  ProgramFilesWithXgSdk pf;
  CapturedLog log;
  auto sdk = xgSDK::New(kKey, 1, log.Logger("XgSDK"));
  EnterpriseInfo info = Enterprise();
  info.Config.TemplatePath = "/etc/dlp.xml";
  // An Error is true when it holds a failure, so ASSERT_FALSE on it means success. A Result, as
  // returned by IsEncryptedFile or Decrypt, reads the other way round: false is the failure.
  ASSERT_FALSE(sdk->Init(info));
  EXPECT_TRUE(log.Has("[INFO] XgSDK -- init successfully"));

  std::vector<std::string> resolved;
  for (const auto& c : fake.CallsOf("resolve")) {
    // A recorded call holds the function's name at index 0 and its arguments after it; for
    // "resolve" these are the enterprise id and the requested entry point.
    EXPECT_EQ(c[1], kEnterpriseId);
    resolved.push_back(c[2]);
  }
  EXPECT_THAT(resolved, ElementsAreArray(kEntryPoints));
  auto names = fake.Names();
  // With the resolve entries taken out, the order of the real library calls is left: the service
  // check has to come before XG_Init.
  names.erase(std::remove(names.begin(), names.end(), "resolve"), names.end());
  EXPECT_THAT(names, ElementsAre("XG_CheckXgService", "XG_Init"));
  EXPECT_EQ(fake.CallsOf("XG_Init")[0][1], info.Config.String());
  EXPECT_TRUE(fake.Inited());
  EXPECT_EQ(sdk->enterprise().EnterpriseId, kEnterpriseId);

  // A second Init keeps the one loaded library.
  ASSERT_FALSE(sdk->Init(info));

  sdk->release();
  // Two calls of Init went before this one release, yet XG_Deinit may run only once.
  EXPECT_EQ(fake.CallsOf("XG_Deinit").size(), 1u);
  EXPECT_FALSE(fake.Inited());
  EXPECT_TRUE(log.Has("dlp is released"));
  sdk->release();
  EXPECT_TRUE(log.Has("xgSDK is not init, nothing need to be released"));
}

// Each row breaks one stage of Init after the library itself has loaded: resolving, the service
// check, then XG_Init. Code 0 means success to the library and so could not make a call fail,
// which leaves it free to mark the row that hides an entry point.
TEST(XgSdkLoad, InitFailuresAreLoggedAndMapped) {
  struct Case {
    const char* hideOrFail;
    int32_t code;  // 0: hide the entry point from the resolver
    const char* logged;
    const char* error;
  } cases[] = {
      {"XG_GetHead", 0, "failed to load functions: failed to resolve XG_GetHead", "failed to resolve XG_GetHead"},
      {"XG_CheckXgService", 75, "XgService does not function: errcode: 75 - 服务组件异常",
       "errcode: 75 - 服务组件异常"},
      {"XG_Init", 130, "failed to init with enterprise config: errcode: 130 - 初始化配置失败",
       "errcode: 130 - 初始化配置失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hideOrFail);
    // Fake, folder and log are new for each row, so a code or log entry from one row cannot
    // satisfy the checks of the next.
    FakeXgSdk fake;
    ProgramFilesWithXgSdk pf;
    CapturedLog log;
    if (c.code == 0) {
      fake.Hide(c.hideOrFail);
    } else {
      fake.SetCode(c.hideOrFail, c.code);
    }
    auto sdk = xgSDK::New(kKey, 1, log.Logger("XgSDK"));
    Error e = sdk->Init(Enterprise());
    EXPECT_EQ(e.Message(), c.error);
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    EXPECT_FALSE(log.Has("init successfully"));
    if (c.code == 0) {
      // Resolution stopped at the first failure.
      EXPECT_EQ(fake.Calls().back()[2], c.hideOrFail);
      EXPECT_EQ(fake.CallsOf("XG_CheckXgService").size(), 0u);
    }
    sdk->release();  // the library was loaded: it is freed
    EXPECT_TRUE(log.Has("dlp is released"));
  }
}

// The tests below use sdk_ without calling Init on it: the fixture supplies one that already
// answers. A test that needs another key or file level builds its own SDK and logs to the
// fixture's log_.
class XgSdkBound : public BoundSdk {};

TEST_F(XgSdkBound, IsEncryptedFileTellsProtectedPlainAndErrors) {
  win::testsupport::TempDir dir;
  win::testsupport::WriteFile(dir / "plain", "hello");
  EXPECT_EQ(sdk_->IsEncryptedFile(dir / "plain").value(), false);
  EXPECT_EQ(fake_.CallsOf("XG_IsEncryptedFileA").back(),
            (std::vector<std::string>{"XG_IsEncryptedFileA", kEnterpriseId, dir / "plain"}));

  // This entry point has two good answers, 0 for plain and 1 for protected, and only other codes
  // such as 41 become errors. Sending 1 through mapError like any nonzero code would report each
  // protected file as a failure.
  fake_.SetCode("XG_IsEncryptedFileA", 1);
  EXPECT_EQ(sdk_->IsEncryptedFile(dir / "plain").value(), true);
  fake_.SetCode("XG_IsEncryptedFileA", 41);
  auto err = sdk_->IsEncryptedFile(dir / "plain");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "errcode: 41 - 文件不是指定密钥的加密文件");

  // A path with a zero byte would reach the library cut short.
  size_t before = fake_.Calls().size();
  // The explicit length 3 keeps the zero byte in the string; built from the bare literal it would
  // end after "a". The unchanged call count shows that the path is refused before the library sees
  // it.
  EXPECT_FALSE(sdk_->IsEncryptedFile(std::string("a\0b", 3)));
  EXPECT_EQ(fake_.Calls().size(), before);
}

TEST_F(XgSdkBound, EnableGroupAndExpireTimeUseTheEnterpriseId) {
  ASSERT_FALSE(sdk_->EnableProgramGroup(R"({"Groups":[]})"));
  ASSERT_FALSE(sdk_->SetExpireTime(1));
  EXPECT_EQ(fake_.CallsOf("XG_EnableGroup")[0],
            (std::vector<std::string>{"XG_EnableGroup", kEnterpriseId, R"({"Groups":[]})"}));
  EXPECT_EQ(fake_.CallsOf("XG_SetExpireTime")[0], (std::vector<std::string>{"XG_SetExpireTime", kEnterpriseId, "1"}));
  fake_.SetCode("XG_EnableGroup", 2);
  EXPECT_EQ(sdk_->EnableProgramGroup("{").Message(), "errcode: 2 - JSON解析失败");
}

// Protects the same plaintext in two ways, pushed through EncryptWriter and pulled through
// Encrypt, and checks that Decrypt restores both. Buffer sizes differ between writing and reading,
// so the result must not depend on where a chunk ends.
TEST_F(XgSdkBound, ProtectAndUnprotectRoundTripThroughFiles) {
  win::testsupport::TempDir dir;
  const std::string plain = Plaintext(70000);

  // Protect through the writer into a file ...
  auto out = interceptor::File::OpenFile(dir / "protected", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(out);
  auto w = sdk_->EncryptWriter(std::move(*out));
  ASSERT_TRUE(w) << w.error().Message();
  // 70000 bytes are 17 chunks of 4096 plus one of 368; substr shortens the last one, so the writer
  // also gets a piece of odd size.
  for (size_t at = 0; at < plain.size(); at += 4096) {
    ASSERT_TRUE((*w)->Write(std::string_view(plain).substr(at, 4096)));
  }
  ASSERT_FALSE((*w)->Close());
  std::string onDisk = win::testsupport::ReadFile(dir / "protected");
  ASSERT_EQ(onDisk.size(), 600 + plain.size());  // the stand-in's header is 600 bytes
  // The size check alone would also pass if the body had been copied unprotected behind the
  // header.
  EXPECT_TRUE(onDisk.substr(600) != plain);
  EXPECT_EQ(sdk_->IsEncryptedFile(dir / "protected").value(), true);

  // ... read it back in plaintext ...
  auto in = interceptor::File::Open(dir / "protected");
  ASSERT_TRUE(in);
  auto r = sdk_->Decrypt(std::move(*in));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(ReadAll(**r, 1000).value() == plain);
  ASSERT_FALSE((*r)->Close());

  // ... and the reader-side protection gives a file the writer's reader
  // understands just as well.
  win::testsupport::WriteFile(dir / "plain", plain);
  auto src = interceptor::File::Open(dir / "plain");
  ASSERT_TRUE(src);
  auto enc = sdk_->Encrypt(std::move(*src));
  ASSERT_TRUE(enc);
  // A 333-byte buffer cannot take the 600-byte header at once, so the header has to come out
  // correctly over several reads.
  std::string protectedForm = ReadAll(**enc, 333).value();
  ASSERT_FALSE((*enc)->Close());
  EXPECT_EQ(protectedForm.size(), 600 + plain.size());
  auto back = sdk_->Decrypt(std::make_unique<MemStream>(Mem(protectedForm)));
  ASSERT_TRUE(back);
  EXPECT_TRUE(ReadAll(**back).value() == plain);
  (*back)->Close();
  EXPECT_EQ(fake_.LiveHeaders(), 0);

  // The library was told what the headers carry.
  auto create = fake_.CallsOf("XG_CreateFileHeaderForEncrypt");
  // The writer made the first header and Encrypt the second; Decrypt makes none through this entry
  // point.
  ASSERT_EQ(create.size(), 2u);
  EXPECT_EQ(create[0], (std::vector<std::string>{"XG_CreateFileHeaderForEncrypt", kEnterpriseId, "0", kKey,
                                                 "encrypt test", "42"}));
  // The count 24 is one more than the 23 characters of the text, so changing the text means
  // changing the count as well.
  EXPECT_EQ(fake_.CallsOf("XG_SetUserData")[0],
            (std::vector<std::string>{"XG_SetUserData", "user set arbitrary data", "24"}));
  // Only the writer marks its header as an auth file.
  EXPECT_EQ(fake_.CallsOf("XG_SetAuthFile").size(), 1u);
  for (const auto& c : fake_.CallsOf("XG_EncryptBuffer")) EXPECT_EQ(c[3], "0");  // high word of the count
}

// Each row is refused for a different reason. The plain data is 5000 bytes, longer than a header,
// so its length cannot be the cause; 599 bytes are one short of the 600-byte header; the last row
// is an intact protected stream opened under the wrong key.
TEST_F(XgSdkBound, DecryptRefusesWhatIsNotOurs) {
  const std::string plain = Plaintext(5000);
  auto enc = sdk_->Encrypt(std::make_unique<MemStream>(Mem(plain)));
  ASSERT_TRUE(enc);
  std::string protectedForm = ReadAll(**enc).value();
  (*enc)->Close();

  struct Case {
    const char* name;
    std::string data;
    std::string key;
    std::string error;
    std::string logged;
  } cases[] = {
      {"plain data", plain, kKey, "stream is not encrypted", "stream is not encrypted: "},
      {"shorter than a header", protectedForm.substr(0, 599), kKey, "unexpected end of stream",
       "failed to read file header: unexpected end of stream"},
      {"another key", protectedForm, "other-key", "errcode: 102 - 密钥不对", "errcode: 102 - 密钥不对"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is given to New and not to Decrypt, so each row needs an SDK object of its own.
    auto other = xgSDK::New(c.key, 1, log_.Logger("XgSDK"));
    ASSERT_FALSE(other->Init(Enterprise()));
    // The test shares this state with the stream. Decrypt takes the stream over, and the state is
    // how the test can still see afterwards that a refused stream was closed.
    auto state = Mem(c.data);
    auto r = other->Decrypt(std::make_unique<MemStream>(state));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_TRUE(log_.Has(c.logged));
    EXPECT_TRUE(state->closed);
  }
  EXPECT_EQ(fake_.LiveHeaders(), 0);
}

TEST_F(XgSdkBound, HeaderFailuresFreeTheHeaderAndCloseTheStream) {
  struct Case {
    const char* entry;
    // Chooses EncryptWriter over Encrypt. The XG_SetAuthFile row needs it, because only the writer
    // makes that call.
    bool writer;
    const char* logged;
  } cases[] = {
      {"XG_CreateFileHeaderForEncrypt", false, "failed to create file header for encrypt: errcode: 91 - Key为空"},
      {"XG_SetUserData", false, "failed to XG_SetUserData: errcode: 91"},
      {"XG_GetHead", true, "failed to XG_GetHead: errcode: 91"},
      {"XG_SetAuthFile", true, "failed to set auth file: errcode: 91"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    fake_.SetCode(c.entry, 91);
    auto state = Mem();
    if (c.writer) {
      EXPECT_FALSE(sdk_->EncryptWriter(std::make_unique<MemStream>(state)));
    } else {
      EXPECT_FALSE(sdk_->Encrypt(std::make_unique<MemStream>(state)));
    }
    // Set back to success so that the next row gets as far as its own entry point; otherwise the
    // earlier failure would hide it.
    fake_.SetCode(c.entry, 0);
    EXPECT_TRUE(state->closed);
    EXPECT_TRUE(log_.Has(c.logged)) << log_.Text();
    EXPECT_EQ(fake_.LiveHeaders(), 0);
  }

  // A destination that cannot take the header.
  auto state = Mem();
  // Here the library calls succeed and the destination fails, at a point where the header already
  // exists and so has to be freed on this path too.
  state->failWrites = true;
  auto w = sdk_->EncryptWriter(std::make_unique<MemStream>(state));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "injected write failure");
  EXPECT_TRUE(log_.Has("failed to write header: injected write failure"));
  EXPECT_TRUE(state->closed);
  EXPECT_EQ(fake_.LiveHeaders(), 0);
}

// The level is 3 * 2^32 + 7 = 12884901895. Its low 32 bits are 7, and that is the value the
// library must get as the last argument.
TEST_F(XgSdkBound, HeadersCarryTheLow32BitsOfTheFileLevel) {
  auto wide = xgSDK::New(kKey, (int64_t{3} << 32) + 7, log_.Logger("XgSDK"));
  ASSERT_FALSE(wide->Init(Enterprise()));
  auto enc = wide->Encrypt(std::make_unique<MemStream>(Mem("x")));
  ASSERT_TRUE(enc);
  (*enc)->Close();
  EXPECT_EQ(fake_.CallsOf("XG_CreateFileHeaderForEncrypt").back()[5], "7");
}

TEST_F(XgSdkBound, ReportsTheLibrarysHeaderLength) {
  EXPECT_EQ(sdk_->HeaderLength().value(), 600u);
  fake_.SetHeadLen(1500);
  // The same SDK object has to report the new length, so it must not keep the first answer.
  EXPECT_EQ(sdk_->HeaderLength().value(), 1500u);
}

// A stream still open at logout, and every call made after the release,
// must never jump into the unloaded library.
TEST_F(XgSdkBound, CallsAfterReleaseAnswerNotInit) {
  auto enc = sdk_->Encrypt(std::make_unique<MemStream>(Mem(Plaintext(5000))));
  ASSERT_TRUE(enc);
  std::vector<char> head(600);
  ASSERT_EQ((*enc)->Read(head).value(), 600u);  // the header alone, no library call yet
  sdk_->release();

  std::vector<char> buf(100);
  // The header has been read out, so the next byte needs the library to encrypt it. This is the
  // first read that has to notice the release.
  auto n = (*enc)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "xgSDK is not init");
  EXPECT_FALSE((*enc)->Close());  // its header went with the library

  win::testsupport::TempDir dir;
  win::testsupport::WriteFile(dir / "f", "hello");
  // The Decrypt stream has 700 bytes, more than a header, so a stream that ends too early cannot
  // be what makes that call fail.
  const std::vector<std::pair<std::string, Error>> calls = {
      {"IsEncryptedFile", sdk_->IsEncryptedFile(dir / "f").error()},
      {"HeaderLength", sdk_->HeaderLength().error()},
      {"Encrypt", sdk_->Encrypt(std::make_unique<MemStream>(Mem("x"))).error()},
      {"Decrypt", sdk_->Decrypt(std::make_unique<MemStream>(Mem(std::string(700, 'x')))).error()},
      {"EncryptWriter", sdk_->EncryptWriter(std::make_unique<MemStream>(Mem())).error()},
      {"EnableProgramGroup", sdk_->EnableProgramGroup("{}")},
      {"SetExpireTime", sdk_->SetExpireTime(1)},
  };
  for (const auto& [name, err] : calls) EXPECT_EQ(err.Message(), "xgSDK is not init") << name;
}

// Callers racing the release either get the library's answer or "not
// init"; none calls into it once it is gone (a crash under the sanitizers).
TEST_F(XgSdkBound, CallsRacingTheReleaseNeverReachTheUnloadedLibrary) {
  win::testsupport::TempDir dir;
  win::testsupport::WriteFile(dir / "f", "hello");
  constexpr int kThreads = 4;
  std::latch started(kThreads);
  std::atomic<int> notInit{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // Lets a thread count down the latch once only. The latch starts at the number of threads,
        // so a second count from one thread would open it before the others had made a call.
        bool counted = false;
        for (;;) {
          auto r = sdk_->IsEncryptedFile(dir / "f");
          std::vector<char> buf(64, 'p');
          (void)sdk_->encryptBuffer(nullptr, 0, buf);  // the library's own refusal, or not init
          // Counting comes before the check of r, so a thread whose first call fails still counts
          // and the wait below cannot hang on it.
          if (!counted) {
            started.count_down();
            counted = true;
          }
          if (!r) {
            EXPECT_EQ(r.error().Message(), "xgSDK is not init");
            ++notInit;
            return;
          }
        }
      });
    }
    // Release starts only after each thread has finished a full round of both calls, so it meets
    // threads that are already using the library.
    started.wait();
    sdk_->release();
  }
  // The jthreads join when the block above ends, so the counter is final here. A thread that never
  // got the "not init" answer would keep that block from ending.
  EXPECT_EQ(notInit.load(), kThreads);
}

}  // namespace
}  // namespace orvane::dlp
