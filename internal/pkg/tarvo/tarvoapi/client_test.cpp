// The client against the fake second service: headers, body encoding,
// reply decoding, login, uploads, downloads, tasks and the debug output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <strings.h>

#include <future>
#include <thread>

#include "internal/pkg/tarvo/tarvoapi/api_impl.h"
#include "internal/pkg/tarvo/tarvoapi/crypto.h"
#include "internal/pkg/tarvo/tarvoapi/md5.h"
#include "libs/flags/flags.h"
#include "libs/hash/random.h"
#include "libs/ostype/ostype.h"
#include "sdk/digest.h"
#include "sdk/errors.h"
#include "testing/captured_log.h"
#include "testing/faketarvo/fake_tarvo.h"

namespace orvane::tarvo::tarvoapi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The fake is set up with these values and the builder sends the same ones, so token and password
// checks can match. The debug test later searches the log for the token and the password as plain
// substrings.
constexpr const char* kToken = "tok-Zq81-secret";
constexpr const char* kPassword = "pw-Yx72!secret";
constexpr const char* kUser = "13800000000";

// A header of a call the fake recorded, whatever the case of its name.
std::string header(const faketarvo::Call& call, const std::string& name) {
  // The first match wins, so a header sent twice shows only its first value.
  for (const auto& [k, v] : call.headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  // An absent header gets its own text, which keeps it apart from a header sent with an empty
  // value.
  return "<none>";
}

// Every test gets a fresh fake and its own keys. The order counts: keys_ must be filled before
// Start copies them into the fake, and NewBuilder must run after Start because it takes the
// address of the current fake.
class TarvoClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first two texts are 16 characters long, the length that run() in crypto.cpp demands of
    // an AES key. The random bytes differ from test to test, so no check may depend on a fixed
    // value for them.
    keys_ = ServiceKeys{"b0dyKey-for-test", "inf0Key-for-test", sdk::Base64Std(libs::hash::RandomBytes(256)),
                        "0123456789abcdef0123456789ABCDEF"};
    Start(kToken);
  }

  void Start(const std::string& token) {
    // The old fake is destroyed before the new one is built; the assignment below alone would keep
    // both alive for a moment. Whatever the old one recorded is lost, so calls() and errors()
    // start empty again.
    fake_.reset();
    faketarvo::Keys k;
    k.bodyKey = keys_.BodyKey;
    k.infoKey = keys_.InfoKey;
    k.longKey = keys_.EncryptedKey;
    k.token = token;
    // The expected text is built for the OS the test runs on and with the test's own serial, so
    // the check holds on every platform.
    k.remoteInfo = ClientInfoJson(libs::ostype::Type(), keys_.DeviceSerial);
    k.username = kUser;
    k.password = kPassword;
    k.userId = "4242";
    fake_ = std::make_unique<faketarvo::FakeTarvo>(k);
    fake_->setNumericIds(true);
  }

  // The builder is returned by value, so a test can change one member before Build without
  // touching what other tests get. It points at the fake that exists now; one made before a second
  // Start would keep the old address.
  Builder NewBuilder() {
    Builder b;
    b.endPointer = fake_->baseUrl();
    b.httpClient = sdk::NewCurlClient();
    b.commonHttpHeaders["User-Agent"] = "Orvane/test";
    b.grantType = "token";
    b.accessToken.SecretKey = kToken;
    b.keys = keys_;
    b.logger = log_.Logger("API");
    return b;
  }

  std::shared_ptr<Api> Client() {
    auto api = NewBuilder().Build();
    // ASSERT_TRUE needs a function that returns void, so a failed Build is recorded with
    // EXPECT_TRUE and nullptr is returned. Callers therefore assert the pointer before they use
    // it.
    EXPECT_TRUE(api) << api.error().Message();
    return api ? *api : nullptr;
  }

  void TearDown() override {
    // The fake notes protocol mistakes while it serves calls, and this check turns them into a
    // failure of the test that caused them. The pointer is still null if SetUp ended before Start
    // had made a fake.
    if (fake_) {
      EXPECT_THAT(fake_->errors(), ::testing::IsEmpty());
    }
  }

  ServiceKeys keys_;
  testsupport::CapturedLog log_;
  std::unique_ptr<faketarvo::FakeTarvo> fake_;
};

TEST_F(TarvoClientTest, TokenGrantAsksForTheAccountWithTheSessionHeaders) {
  auto api = Client();
  ASSERT_TRUE(api);
  // No call was made after Build, so the user id and the single recorded request both come from
  // Build itself.
  EXPECT_EQ(api->UserId(), "4242");
  auto calls = fake_->calls("/family/user/info/getUserInfo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, Json::object());
  // The fake checked Content-Type, remoteInfo, encrypted-key and the raw
  // token already; the rest is checked here.
  EXPECT_EQ(header(calls[0], "Authorization"), kToken);
  EXPECT_EQ(header(calls[0], "Accept-Language"), "zh-CN");
  EXPECT_EQ(header(calls[0], "User-Agent"), "Orvane/test");
  EXPECT_EQ(header(calls[0], "S-Content-Md5"), "<none>");
  EXPECT_EQ(header(calls[0], "Idempotency-Key"), "yes");

  Builder english = NewBuilder();
  english.language = "en-US";
  ASSERT_TRUE(english.Build());
  // This client talks to the same fake, whose list of calls keeps growing, so back() picks the
  // request of the second Build.
  EXPECT_EQ(header(fake_->calls("/family/user/info/getUserInfo").back(), "Accept-Language"), "en-US");
}

TEST_F(TarvoClientTest, EmptyTokenSendsNoAuthorization) {
  // The fake must expect the empty token too, so it is replaced first. NewBuilder follows because
  // the address may have changed.
  Start("");
  Builder b = NewBuilder();
  b.accessToken.SecretKey.clear();
  auto api = b.Build();
  ASSERT_TRUE(api) << api.error().Message();
  auto calls = fake_->calls("/family/user/info/getUserInfo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(header(calls[0], "Authorization"), "<none>");
  // The other session headers do not depend on the token and are still sent.
  EXPECT_EQ(header(calls[0], "encrypted-key"), keys_.EncryptedKey);
}

TEST_F(TarvoClientTest, PasswordLoginSignsAndKeepsTheToken) {
  Builder b = NewBuilder();
  b.grantType = "password";
  // With the preset token cleared, the token found after Build can only have come from the login
  // reply.
  b.accessToken = {};
  b.credential = {kUser, kPassword};
  auto api = b.Build();
  ASSERT_TRUE(api) << api.error().Message();
  EXPECT_EQ((*api)->UserId(), "4242");
  EXPECT_EQ(ExtractToken(**api).SecretKey, kToken);

  auto login = fake_->calls("/auth/through/login/pwd");
  ASSERT_EQ(login.size(), 1u);
  const Json& body = login[0].body;
  std::vector<std::string> keys;
  // Members are gathered in the order they were sent. The expected list is not alphabetical, so a
  // JSON type that sorts its members would fail here.
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "password", "phone", "random", "time", "sign"}));
  EXPECT_EQ(body["phone"], kUser);
  // The fake checked the sign; the next call carries the new token.
  ASSERT_TRUE((*api)->AccountInfo(Background()));
  EXPECT_EQ(header(fake_->calls("/family/user/info/getUserInfo").back(), "Authorization"), kToken);

  // Build logs in anew each time, so the same builder with another password gives a second,
  // refused login. The refusal must arrive as a service error with its code and message, not as a
  // bare text.
  b.credential.Password = "wrong";
  auto refused = b.Build();
  ASSERT_FALSE(refused);
  const sdk::SdkError* e = sdk::AsSdkError(refused.error());
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->Service(), nullptr);
  EXPECT_EQ(e->Service()->Code, 500);
  EXPECT_EQ(e->Service()->Message, "用户名或密码错误");
}

// No separator stands between the texts, so the fixed value pins both their order and the
// lower-case hex form of the result.
TEST(LoginSign, Md5OfTheFourTextsInOrder) {
  // md5("userpw170000000000012345"), from md5sum.
  EXPECT_EQ(LoginSign("user", "pw", "1700000000000", "12345"), "b74da0d13beeefbb33565fe3311f6989");
}

TEST_F(TarvoClientTest, BuildRefusesMissingGrantAndBadKeysBeforeAnyCall) {
  Builder b = NewBuilder();
  b.grantType.clear();
  auto none = b.Build();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no crendential is set");
  // A fresh builder brings the grant type back, so the next refusal is due to the key alone.
  b = NewBuilder();
  b.keys.BodyKey = "only-15-bytes!!";
  EXPECT_FALSE(b.Build());
  // Both refused builds used this fake, so one look at its empty list covers them together.
  EXPECT_TRUE(fake_->calls().empty());
}

// Each reply is queued for the next call on the path, so it must be set up right before the call
// that is to receive it. One client serves all cases, which also shows that a failed reply does
// not spoil later calls.
TEST_F(TarvoClientTest, ReplyDecoding) {
  auto api = Client();
  ASSERT_TRUE(api);
  const std::string path = "/family/user/info/getUserInfo";
  auto encrypted = [&](const std::string& key, const std::string& json) {
    // The result is dereferenced without a check, so the key must have 16 bytes; both keys used
    // below do. Quotes are left to the caller because the cases differ in them.
    return sdk::Base64Std(*encrypt(key, json));
  };

  // A quoted reply loses its quotes; a reply of three bytes or more loses
  // its first and last byte whatever they are.
  fake_->plainNext(path, "'" + encrypted(keys_.BodyKey, R"({"code":200,"data":{"userId":"77"}})") + "'");
  auto quoted = api->AccountInfo(Background());
  ASSERT_TRUE(quoted) << quoted.error().Message();
  EXPECT_EQ(quoted->userId.Int64(), 77);

  // Two bytes are decoded whole: "==" is no Base64 text, and that error is
  // reported as it is.
  fake_->plainNext(path, "==");
  auto two = api->AccountInfo(Background());
  ASSERT_FALSE(two);
  // A null here tells a decoding error apart from a refusal by the service, which would convert to
  // an SdkError.
  EXPECT_EQ(sdk::AsSdkError(two.error()), nullptr);

  // Nothing at all: there is nothing to decrypt and nothing to parse.
  fake_->plainNext(path, "");
  auto empty = api->AccountInfo(Background());
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().Message(), HasSubstr("json反序列化出错: "));

  // Encrypted with another key: the reply cannot be read.
  fake_->plainNext(path, "\"" + encrypted("another-key-16b!", R"({"code":200})") + "\"");
  auto foreign = api->AccountInfo(Background());
  ASSERT_FALSE(foreign);
  // A wrong key normally fails the padding check in decrypt, yet the caller is to see the JSON
  // message. This pins which of the two errors comes out.
  EXPECT_THAT(foreign.error().Message(), HasSubstr("json反序列化出错: "));

  fake_->failNext(path, 500, "服务繁忙");
  auto refused = api->AccountInfo(Background());
  ASSERT_FALSE(refused);
  const sdk::SdkError* e = sdk::AsSdkError(refused.error());
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->Service(), nullptr);
  EXPECT_EQ(e->Service()->Code, 500);
  EXPECT_EQ(e->Service()->Message, "服务繁忙");
  EXPECT_EQ(e->Service()->DisplayMessage, "服务繁忙");

  // Only 200 succeeds, even for an envelope that carries data.
  fake_->replyNext(path, Json{{"code", 0}, {"message", "ok"}, {"data", {{"userId", 1}}}});
  EXPECT_FALSE(api->AccountInfo(Background()));

  // A status outside 200-299 whose body is not the service's envelope is
  // reported by that status and its text.
  for (int status : {401, 502}) {
    fake_->httpStatusNext(path, status);
    auto http = api->AccountInfo(Background());
    ASSERT_FALSE(http);
    const sdk::SdkError* he = sdk::AsSdkError(http.error());
    ASSERT_NE(he, nullptr) << http.error().Message();
    // The details are in Http() here, while the refusals above carried theirs in Service().
    ASSERT_NE(he->Http(), nullptr) << http.error().Message();
    EXPECT_EQ(he->Http()->HttpCode, status);
    EXPECT_THAT(http.error().Message(), HasSubstr(std::to_string(status)));
    EXPECT_THAT(http.error().Message(), HasSubstr(status == 401 ? "Unauthorized" : "Bad Gateway"));
  }
}

TEST_F(TarvoClientTest, RequestRecordsCarryTheServiceKeys) {
  auto api = Client();
  ASSERT_TRUE(api);
  (void)api->FolderInfo(Background(), FolderInfoInput{0, 1, 0, 1});
  // The outcome of the call is ignored; only the recorded request matters.
  auto folder = fake_->calls("/family/file/getFolderInfo");
  ASSERT_EQ(folder.size(), 1u);
  // Comparing the whole text pins the member names, their order and the type of each value at
  // once.
  EXPECT_EQ(folder[0].body.dump(), R"({"source":1,"cloudId":0,"type":1})");

  fake_->addRemoteFolder("-11", "100", "docs");
  auto made = api->Mkdir(Background(), MkdirInput{100, "", "sub", 1, ""});
  ASSERT_TRUE(made) << made.error().Message();
  // cloudId is an empty string in this record but the number 0 in the one above, so the two must
  // not be given a common type.
  EXPECT_EQ(fake_->calls("/family/file/createFolderNotCheck")[0].body.dump(),
            R"({"ParentFolderId":100,"relativePath":"","folderName":"sub","source":1,"cloudId":""})");
  EXPECT_GT(made->id.Int64(), 0);
  EXPECT_EQ(made->parentId.Int64(), 100);
  EXPECT_EQ(made->md5, "");

  auto info = api->FileInfo(Background(), FileInfoInput{made->id.Int64(), "", 1, 0, 0});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "sub");

  auto gone = api->Delete(Background(), DeleteInput{1, 1, 0, DeleteTaskInfo{made->id.Int64(), 0, 0, 0}});
  ASSERT_TRUE(gone) << gone.error().Message();
  ASSERT_EQ(gone->taskIdList.size(), 1u);
  // The id is spliced in without quotes, so it must be sent as a number. taskInfos is a single
  // object here, not a list.
  EXPECT_EQ(fake_->calls("/family/recycle/deleteToRecycle")[0].body.dump(),
            R"({"type":1,"source":1,"cloudId":0,"taskInfos":{"fileId":)" + made->id.String() +
                R"(,"fileType":0,"isFolder":0,"fileSize":0}})");

  // The same query succeeded before the delete, so only the delete can explain the failure.
  auto missing = api->FileInfo(Background(), FileInfoInput{made->id.Int64(), "", 1, 0, 0});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("文件或文件夹不存在"));
}

TEST(Records, ValuesAndFlags) {
  // The flag is compared as text: "01" would equal 1 as a number and still counts as false.
  for (auto [text, exists] : std::vector<std::pair<std::string, bool>>{{"1", true}, {"true", false}, {"01", false},
                                                                        {"", false}, {"0", false}}) {
    S3InitOutput out;
    out.fileDataExists = text;
    EXPECT_EQ(out.IsDataExist(), exists) << text;
  }
  // Statuses 0 to 3 are still open and 4 to 7 are ended. The polling test below relies on the same
  // border: 1 and 3 go on, 4 stops.
  for (int status = 0; status <= 7; ++status) {
    TaskInfo t;
    t.taskStatus = status;
    EXPECT_EQ(t.IsEnd(), status > 3) << status;
  }

  // Ids are accepted as strings and as numbers. This one is above 2^53 (9007199254740992), so a
  // detour through double would round it to an even neighbour.
  auto file = DecodeJson<FileInfo>(R"({"id":"12345678901234567","parentId":-11,"rev":"3","md5":"AB","size":5})");
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->id.Int64(), 12345678901234567);
  EXPECT_EQ(file->parentId.Int64(), -11);
  auto commit = DecodeJson<S3MultipartCommitOutput>(R"({"fileName":"a"})");
  ASSERT_TRUE(commit);
  // A member missing from the reply leaves the id at 0 and is not an error.
  EXPECT_EQ(commit->userFileId.Int64(), 0);

  // A scheme is put in front only where none is present. Its detection ignores case, and an
  // address that has one comes back unchanged.
  EXPECT_EQ(NormalizeEndpoint("api.example.com/base"), "https://api.example.com/base");
  EXPECT_EQ(NormalizeEndpoint("http://127.0.0.1:80"), "http://127.0.0.1:80");
  EXPECT_EQ(NormalizeEndpoint("HTTPS://Example.com"), "HTTPS://Example.com");
}

// Cuts `data` into parts of `part` bytes the way ComputeMd5 would for a
// large file, so a test can upload several parts of a small file.
FileMd5 smallParts(const std::string& data, size_t part) {
  FileMd5 m;
  m.partSize = static_cast<int64_t>(part);
  // substr stops at the end of the data, so the last part may be shorter: 22 bytes in parts of 8
  // give 8, 8 and 6. Empty data gives no parts, and `part` must be above zero or the loop would
  // not advance.
  for (size_t off = 0; off < data.size(); off += part) m.sliceMd5s.push_back(faketarvo::Md5Raw(data.substr(off, part)));
  m.fileMd5 = "X";
  return m;
}

TEST_F(TarvoClientTest, MultipartUploadSendsEachPartWithItsSignedHeaders) {
  auto api = Client();
  ASSERT_TRUE(api);
  fake_->addRemoteFolder("-11", "100", "docs");
  const std::string data = "hello multipart world!";
  FileMd5 m = smallParts(data, 8);
  auto init = api->CreateUpload(Background(), S3InitInput{100, "a.txt", m.fileMd5, static_cast<int64_t>(data.size()),
                                                          m.fileMd5, m.partSize, "", "", 1, 0});
  ASSERT_TRUE(init) << init.error().Message();
  // The fake does not know this content yet; were the answer true, there would be no reason to
  // send parts.
  EXPECT_FALSE(init->IsDataExist());
  auto urls = api->GetUploadUrl(Background(), S3GetUploadUrlInput{1, 0, init->uploadFileId, m.ToPartInfo(), ""});
  ASSERT_TRUE(urls) << urls.error().Message();
  ASSERT_EQ(urls->size(), 3u);
  // Parts count from 1 while the loop counts from 0, so the refusal hits i == 1.
  fake_->failPart(2);
  for (size_t i = 0; i < urls->size(); ++i) {
    std::string part = data.substr(i * 8, 8);
    Error e = api->UploadBlock(Background(), (*urls)[i], std::make_shared<sdk::BytesReader>(part),
                               static_cast<int64_t>(part.size()));
    if (i == 1) {
      ASSERT_TRUE(e);  // refused once
      ASSERT_NE(sdk::AsSdkError(e), nullptr);
      // The retry gets a new reader, because the first attempt may already have consumed the old
      // one.
      e = api->UploadBlock(Background(), (*urls)[i], std::make_shared<sdk::BytesReader>(part),
                           static_cast<int64_t>(part.size()));
    }
    ASSERT_FALSE(e) << i << ": " << e.Message();
  }
  // Raw part requests: the signed headers and the common User-Agent, none
  // of the JSON calls' session headers.
  auto raw = fake_->rawCalls();
  // Three parts and one repeat of the second make four requests.
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(header(raw[0], "User-Agent"), "Orvane/test");
  EXPECT_EQ(header(raw[0], "remoteInfo"), "<none>");
  EXPECT_EQ(header(raw[0], "Accept-Language"), "<none>");
  EXPECT_EQ(header(raw[0], "encrypted-key"), "<none>");
  EXPECT_EQ(raw[0].path, "/part/" + init->uploadFileId + "/1?sig=s3cr3t");
  auto done = api->MultipartCommit(Background(), S3MultipartCommitInput{1, "3", init->uploadFileId, "Orvane"});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_GT(done->userFileId.Int64(), 0);
  EXPECT_EQ(done->fileName, "a.txt");
  // The stored file equals the original text, so the parts were joined in order and the refused
  // attempt left nothing behind.
  EXPECT_EQ(fake_->remoteTree("100"), (std::map<std::string, std::string>{{"a.txt", data}}));
  EXPECT_EQ(fake_->calls("/fileupload/service/commitMultiUploadFile")[0].body.dump(),
            R"({"source":1,"opertype":"3","uploadFileId":")" + init->uploadFileId + R"(","isLog":"Orvane"})");

  // A part URL that is not absolute never gets the part's credentials.
  S3UploadUrlParam relative = (*urls)[0];
  relative.httpURL = "/part/x";
  EXPECT_TRUE(api->UploadBlock(Background(), relative, std::make_shared<sdk::BytesReader>("x"), 1));
}

TEST_F(TarvoClientTest, DownloadRanges) {
  auto api = Client();
  ASSERT_TRUE(api);
  const std::string content = "0123456789abcdef";
  fake_->addRemoteFile("-11", "500", "f.bin", content);
  // Reads until the end or an error. An error just cuts the text short, and the comparison with
  // the expected content then fails.
  auto read = [](DownloadOutput& out) {
    std::string text;
    char buf[64];
    for (;;) {
      auto n = out.Body->Read(buf);
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    out.Body->Close();
    return text;
  };

  // The last two numbers are the first and last byte wanted, both included, and -1 means up to the
  // end. 0 and -1 together ask for the whole file and send no Range header.
  DownloadInput whole{500, false, 0, 1, 0, 0, -1};
  auto all = api->Download(Background(), whole);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->ContentLength, 16);
  EXPECT_EQ(read(*all), content);

  DownloadInput tail{500, false, 0, 1, 0, 10, -1};
  auto rest = api->Download(Background(), tail);
  ASSERT_TRUE(rest) << rest.error().Message();
  // From offset 10 of 16 bytes, 6 are left.
  EXPECT_EQ(rest->ContentLength, 6);
  EXPECT_EQ(read(*rest), "abcdef");

  DownloadInput span{500, false, 0, 1, 0, 4, 15};
  auto part = api->Download(Background(), span);
  ASSERT_TRUE(part);
  // Only the Range header matters for this download; the call drains and closes the body.
  read(*part);
  EXPECT_EQ(fake_->ranges(), (std::vector<std::string>{"", "bytes=10-", "bytes=4-15"}));
  // The GET carries the input's members after the storage URL's own query,
  // and the common User-Agent.
  auto gets = fake_->rawCalls();
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_THAT(gets[0].path, StartsWith("/dl/500?hops=0&sig=s3cr3t&"));
  for (const char* member : {"fileId=500", "ifShort=false", "forcedGet=0", "source=1", "cloudId=0"}) {
    EXPECT_THAT(gets[0].path, HasSubstr(member));
  }
  EXPECT_EQ(header(gets[0], "User-Agent"), "Orvane/test");
  EXPECT_EQ(header(gets[0], "Authorization"), "<none>");
  auto urlCall = fake_->calls("/family/file/getFileDownloadUrl")[0];
  EXPECT_EQ(urlCall.body.dump(), R"({"fileId":500,"ifShort":false,"forcedGet":0,"source":1,"cloudId":0})");

  // Both counters are taken first, so the refused range can be shown to cause neither a download
  // nor even a request for the URL.
  int before = fake_->downloadRequests();
  size_t urlCalls = fake_->calls("/family/file/getFileDownloadUrl").size();
  auto inverted = api->Download(Background(), DownloadInput{500, false, 0, 1, 0, 10, 5});
  ASSERT_FALSE(inverted);
  EXPECT_EQ(inverted.error().Message(), "wronge http range: 10-5");
  EXPECT_EQ(fake_->downloadRequests(), before);
  EXPECT_EQ(fake_->calls("/family/file/getFileDownloadUrl").size(), urlCalls);
}

TEST_F(TarvoClientTest, WaitTaskPollsUntilTheEndAndStopsOnCancelOrTimeLimit) {
  auto api = Client();
  ASSERT_TRUE(api);
  fake_->addRemoteFolder("-11", "100", "a");
  fake_->addRemoteFolder("-11", "200", "b");
  // The clock moves only when the test advances it, so no real seconds pass.
  auto clock = std::make_shared<libs::FakeClock>();

  // Running twice, then done; every check after a second.
  fake_->scriptTasks(faketarvo::TaskScript{{1, 3, 4}, -1, 0});
  TaskInput move{"4242", 1, TaskTypeMove, 1, "4242", 1, 200, {TaskDetail{2, 100, "a"}}};
  auto task = api->AddTask(Background(), move);
  ASSERT_TRUE(task) << task.error().Message();
  ASSERT_EQ(task->taskIdList.size(), 1u);
  CheckTaskInput check{TaskTypeMove, task->taskIdList[0], 1};
  // WaitTask blocks its caller, so it runs on a thread of its own while this one drives the clock.
  auto waiting = std::async(std::launch::async, [&] { return WaitTask(Background(), *api, check, *clock); });
  for (int i = 1; i <= 2; ++i) {
    // Time may move only once the waiter sleeps; an earlier step could pass before the sleep began
    // and leave it waiting for good.
    clock->BlockUntilSleepCalls(i);
    clock->Advance(std::chrono::seconds(1));
  }
  auto done = waiting.get();
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->taskStatus, 4);
  EXPECT_EQ(done->successedCount, 1);
  // Statuses 1, 3 and 4 were read in turn: three checks with two sleeps between them.
  EXPECT_EQ(fake_->taskChecks()[check.taskId], 3);
  // The fake has carried out the move, so folder 100 is now below folder 200.
  EXPECT_EQ(fake_->remoteChildren("200").size(), 1u);

  // A task that never ends: cancelled while waiting.
  fake_->scriptTasks(faketarvo::TaskScript{{2}, -1, 0});
  auto stuck = api->AddTask(Background(), move);
  ASSERT_TRUE(stuck);
  CheckTaskInput stuckCheck{TaskTypeMove, stuck->taskIdList[0], 1};
  auto [ctx, cancel] = WithCancel(Background());
  // The clock counts sleeps over its whole life, so later waits are measured from the count
  // reached so far.
  int64_t calls = clock->SleepCalls();
  // `ctx` is a structured binding, which C++17 does not let a lambda capture directly, hence the
  // copy `c`.
  auto canceled = std::async(std::launch::async, [&, c = ctx] { return WaitTask(c, *api, stuckCheck, *clock); });
  // Cancelling waits for the first sleep, so the test covers an interrupted sleep and not a
  // context that was dead from the start. The clock stands still here, so nothing but the cancel
  // can end the wait.
  clock->BlockUntilSleepCalls(calls + 1);
  cancel();
  auto r = canceled.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrContextCanceled));

  // ... or given up after the time limit.
  calls = clock->SleepCalls();
  auto limited = std::async(std::launch::async, [&] {
    // The task is checked every second with a limit of three, so three steps of the clock use up
    // the time. Cancelling the earlier wait did not end the task, so it can be watched again.
    return WaitTask(Background(), *api, stuckCheck, *clock, std::chrono::seconds(1), std::chrono::seconds(3));
  });
  for (int i = 1; i <= 3; ++i) {
    clock->BlockUntilSleepCalls(calls + i);
    clock->Advance(std::chrono::seconds(1));
  }
  auto late = limited.get();
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().Message(), HasSubstr("has not ended in time"));
}

TEST_F(TarvoClientTest, DebugOutputShowsNoSecret) {
  Builder b = NewBuilder();
  // A password login sends the password and the sign and gets the token back, so all three pass
  // through the debug output.
  b.grantType = "password";
  b.accessToken = {};
  b.credential = {kUser, kPassword};
  b.debug = true;
  auto api = b.Build();
  ASSERT_TRUE(api) << api.error().Message();
  // The download adds a storage URL with a signature in its query, and the refused call below adds
  // the error path.
  fake_->addRemoteFile("-11", "500", "f.bin", "content");
  auto dl = (*api)->Download(Background(), DownloadInput{500, false, 0, 1, 0, 0, -1});
  ASSERT_TRUE(dl);
  dl->Body->Close();
  fake_->failNext("/family/user/info/getUserInfo", 500, "x");
  EXPECT_FALSE((*api)->AccountInfo(Background()));

  std::string logged = log_.Text();
  // These texts must be present first; with an empty log the search for secrets would prove
  // nothing. The account name is expected to stay readable.
  EXPECT_THAT(logged, HasSubstr("--- http debug ("));
  EXPECT_THAT(logged, HasSubstr("input body: "));
  EXPECT_THAT(logged, HasSubstr("response body: "));
  EXPECT_THAT(logged, HasSubstr("<encrypted body withheld>"));
  EXPECT_THAT(logged, HasSubstr("\"account\":\"" + std::string(kUser) + "\""));
  // The sign depends on the random number and the time, so it is taken from the request the fake
  // recorded.
  const std::string sign = fake_->calls("/auth/through/login/pwd")[0].body["sign"];
  for (const std::string& secret : {std::string(kPassword), std::string(kToken), sign, keys_.BodyKey, keys_.InfoKey,
                                    keys_.EncryptedKey, std::string("s3cr3t")}) {
    EXPECT_THAT(logged, Not(HasSubstr(secret))) << secret;
  }
}

TEST(MaskSecrets, MasksTheSecretMembersOnly) {
  // An escaped quote does not end the value, names match in any case, blanks around the colon
  // stay, and a nested number is replaced by the quoted mask.
  EXPECT_EQ(MaskSecrets(R"({"account":"a","password":"p\"w","Sign" : "abc","token":"t","n":{"token":12}})"),
            R"({"account":"a","password":"***","Sign" : "***","token":"***","n":{"token":"***"}})");
  // A name must match as a whole, so "signature" is left alone, and "token" as a list element is a
  // value, not a name.
  EXPECT_EQ(MaskSecrets(R"({"signature":"x","list":["token","y"]})"), R"({"signature":"x","list":["token","y"]})");
  // A value cut off before its closing quote is masked to the end of the text.
  EXPECT_EQ(MaskSecrets(R"({"password":"unterminated)"), R"({"password":"***")");
  // Only the query of a URL is masked; one without a query stays as it is.
  EXPECT_EQ(MaskSecrets(R"({"downloadUrl":"https://s.example/a/b?sig=x&e=1","u":"http://h/p"})"),
            R"({"downloadUrl":"https://s.example/a/b?***","u":"http://h/p"})");
}

}  // namespace
}  // namespace orvane::tarvo::tarvoapi
