/*
 * Runs the request pipeline end to end: a test builds a Request from a session, calls Send(), and
 * compares both the returned Error and the call that a fake cloud on the local machine recorded.
 * Expected signatures and digests are recomputed by the openssl program, so a mistake in the
 * signing code cannot confirm itself. The fixture holds the cloud and the session; a test adds its
 * routes and faults and adjusts the session before it makes the request. Tests that hold a reply
 * back synchronise through a gate instead of sleeping. The last tests check the header-name and
 * URL helpers directly, without a server.
 */
#include "sdk/request.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/clock/sleep_ticker.h"
#include "sdk/digest.h"
#include "sdk/transport/raw_server_test_support.h"
#include "testing/captured_log.h"
#include "testing/fakecloud/fakecloud.h"

// Handed to posix_spawnp so that the openssl child gets this process's environment; POSIX leaves
// the declaration to the program.
extern char** environ;

namespace orvane::sdk {
namespace {

using fakecloud::Auth;
using fakecloud::Fault;
using FReply = fakecloud::Reply;
using namespace std::chrono_literals;

// The values are distinctive so that the debug dump test can search the captured log for each one.
// The signing key of alice's calls is kSecretKey directly followed by kClientSecret.
const char* kSecretKey = "sk-SECRET-0451";
const char* kClientSecret = "cs-SECRET-9931";
const char* kPassword = "pw-SECRET-7777";
const char* kReplySecret = "reply-SECRET-2024";

// Runs openssl with the argument vector (no shell), `input` on its standard
// input; returns what it printed.
std::string Openssl(std::vector<std::string> args, const std::string& input) {
  // In each pair index 0 is the read end and index 1 the write end: `in` carries the input to the
  // child, `out` its output back.
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child must not keep the write end of its own standard input, or it would wait for an end
  // of input that never comes.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  args.insert(args.begin(), "openssl");
  // The pointers refer to the strings in `args`, which must not change from here until the spawn;
  // the list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends. While it still held out[1], the read loop below would never
  // see the end of the output.
  close(in[0]);
  close(out[1]);
  // All of the input is written before any output is read, so this helper is for short inputs that
  // fit into the pipe.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Closing the write end is the end of input for openssl; a digest is printed only after that.
  close(in[1]);
  std::string result;
  char buf[4096];
  // read() gives 0 at the end of the output and -1 on failure; both end the loop.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Collects the child so that no zombie stays behind; a crash or a non-zero exit then fails the
  // test.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return result;
}

// The hex digest openssl prints after "= ".
std::string OpensslHex(std::vector<std::string> args, const std::string& input) {
  // The tool prints a label, "= ", the digits and a newline. Searching from the right finds the
  // last "= ", whatever the label holds.
  std::string out = Openssl(std::move(args), input);
  size_t eq = out.rfind("= ");
  std::string hex = out.substr(eq + 2);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  // Only bare digits are left, so the result can be compared with a header or placed inside a text
  // to be signed.
  return hex;
}

// Finds a logged header without regard to case and returns the first match. The marker "<missing>"
// keeps an absent header apart from one sent empty, which the tests for an unsigned call rely on.
std::string HeaderOf(const fakecloud::LoggedCall& c, std::string_view name) {
  for (const auto& [k, v] : c.Headers) {
    if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
  }
  return "<missing>";
}

// Has both a query and a JSON form, so one record serves GET and POST calls; it is also the output
// record when /echo sends the body back.
struct FileIdInput {
  int64_t FileId = 0;
};
ORVANE_QUERY(FileIdInput, FileId)
ORVANE_JSON(FileIdInput, FileId)

struct LoginInput {
  // Has a JSON form only, so it belongs in calls of body type 1. Its password puts a secret into
  // the request body for the debug dump test.
  std::string Username;
  std::string Password;
};
ORVANE_JSON(LoginInput, Username, Password)

struct Token {
  // The reply record of /login, whose SecretKey puts a secret into a reply body.
  std::string AccessKey;
  std::string SecretKey;
};
ORVANE_JSON(Token, AccessKey, SecretKey)

struct UploadInput {
  // Only FileId is listed for the query; the stream reaches the pipeline through
  // Parameter::Body(), which finds the member by its name.
  int64_t FileId = 0;
  std::shared_ptr<Reader> Body;
};
ORVANE_QUERY(UploadInput, FileId)

struct DownloadInput {
  // The order of the fields matters: the expected signed text joins their values in this order, as
  // in "/file/download$5$<policy>$2".
  int64_t FileId = 0;
  std::string Policy;
  int64_t VersionId = 0;
};
ORVANE_QUERY(DownloadInput, FileId, Policy, VersionId)

struct DownloadOutput {
  // The member named Body is what makes TakeBody() accept the reply stream; a record without it
  // would return false there.
  std::shared_ptr<ReadCloser> Body;
};

// Reads until the end or the first failure and returns what came so far. The two look the same to
// the caller, so tests compare the complete content.
std::string ReadAllOf(Reader& r) {
  std::string out;
  char buf[1024];
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The reply body is not JSON, so the resulting error can only be derived from the HTTP status.
Fault StatusFault(int status) {
  Fault f;
  f.Status = status;
  f.Body = Fault::BodyKind::NonJson;
  return f;
}
// The call gets no reply until the test opens the gate.
Fault HoldFault(std::shared_ptr<fakecloud::Gate> g) {
  Fault f;
  f.Hold = std::move(g);
  return f;
}
// Ends the reply body after `after` bytes. With a gate the reply stalls at that point instead,
// which leaves time to cancel in the middle of a read.
Fault CutFault(int64_t after, std::shared_ptr<fakecloud::Gate> stall) {
  Fault f;
  f.CutAfter = after;
  f.StallGate = std::move(stall);
  return f;
}

// Gives each test a fresh fake cloud and a session for its user alice. Identity and keys are the
// same on both sides, so the cloud can verify signatures and report the result in a logged call's
// Verified and Problem.
class PipelineTest : public testing::Test {
 protected:
  void SetUp() override {
    fakecloud::Config cfg;
    cfg.ClientID = "client-1";
    cfg.ClientSecret = kClientSecret;
    cfg.Users.push_back({1, "alice", kPassword, "AK-alice", kSecretKey});
    cloud_ = std::make_unique<fakecloud::FakeCloud>(cfg);
    // Start() returns an Error, which is true on failure; ASSERT ends the setup there, since no
    // test can work without an endpoint.
    ASSERT_FALSE(cloud_->Start());
    session_.Endpoint = cloud_->Endpoint();
    session_.ClientIdentity = {"uuid-1", "client-1", kClientSecret};
    session_.AccessToken = {"AK-alice", kSecretKey};
    // Appears on the wire as the tail of "S-Ver": "6.0.0:3-PC1".
    session_.DeviceInfo = {"3", "PC1"};
    session_.HttpHeader["User-Agent"] = "orvane-test";
    CurlOptions opts;
    // Short, so that the test of a silent server ends after about a second. It also bounds the
    // cancellation tests if a cancel were ever missed.
    opts.StallTimeout = 1s;
    session_.HttpClient = NewCurlClient(opts);
    // /echo returns the JSON body as the reply's content and /file/list the raw query, so a test
    // can see what arrived through the decoded reply as well.
    cloud_->Route("POST", "/echo", [](const fakecloud::Call& c) { return FReply::Ok(ParseJson(c.Body).value()); });
    cloud_->Route("GET", "/file/list", [](const fakecloud::Call& c) { return FReply::Ok(c.RawQuery); });
  }

  // Replaces the missing signature handle of a fresh request; every other handle stays at its
  // default.
  Request Signed(HttpOperation op, std::shared_ptr<Parameter> in, std::shared_ptr<Response> out) {
    Request r = newNoSignRequest(session_, std::move(op), std::move(in), std::move(out));
    r.SignHandle = DefaultSignHandle;
    return r;
  }

  // Version 2 of file 5, with a fresh policy.
  DownloadInput FileDownload() { return {5, DownloadPolicyParam(session_, std::chrono::system_clock::now()), 2}; }
  // A query-signed download of /file/download into `out`.
  Request Download(const DownloadInput& in, DownloadOutput& out) {
    Request r =
        newNoSignRequest(session_, {Background(), "GET", "/file/download", BodyTypeForm}, Param(in), Output(out));
    // Both handles are exchanged together: the signature goes into the query instead of a header,
    // and the reply is handed over as a stream instead of being decoded. Redirects keeps its
    // default here, so a test that needs another host sets it itself.
    r.SignHandle = DownloadSignHandle;
    r.UnmarshalResponse = DownloadUnmarshal;
    return r;
  }

  // Returns the newest call in the cloud's log. An empty log fails the test and gives an empty
  // record, because back() on an empty list would be undefined.
  fakecloud::LoggedCall LastCall() {
    auto calls = cloud_->Calls();
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? fakecloud::LoggedCall{} : calls.back();
  }

  // Members are destroyed in reverse order, so the session lets go of its HTTP client before the
  // cloud goes away.
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  Session session_;
};

// The JSON call of the edge list: body {"FileId":7}, its MD5 in
// "S-Content-Md5", and that MD5 between "S-Cid" and "S-Date" in the signed
// text. Digests come from the openssl tool, not from our code.
TEST_F(PipelineTest, JsonCallSignatureMatchesOpenssl) {
  Reply<FileIdInput> out;
  Request r = Signed({Background(), "POST", "/echo", BodyTypeJson}, Param(FileIdInput{7}), Output(out));
  ASSERT_FALSE(r.Send());
  ASSERT_FALSE(out.Check(true));
  EXPECT_EQ(out.Content.FileId, 7);

  auto call = LastCall();
  EXPECT_TRUE(call.Verified) << call.Problem;
  EXPECT_EQ(call.Body, R"({"FileId":7})");
  // Hashes the bytes the server received rather than the record, so the header is checked against
  // what was really sent.
  std::string md5 = OpensslHex({"dgst", "-md5"}, call.Body);
  EXPECT_EQ(HeaderOf(call, "S-Content-Md5"), md5);
  EXPECT_EQ(HeaderOf(call, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderOf(call, "Idempotency-Key"), "yes");
  EXPECT_EQ(HeaderOf(call, "S-Ver"), "6.0.0:3-PC1");
  EXPECT_EQ(HeaderOf(call, "Accept-Language"), "zh-CN");
  EXPECT_EQ(HeaderOf(call, "User-Agent"), "orvane-test");
  // The request uses the real clock, so the date is taken from the wire and put into the expected
  // text instead of being predicted.
  std::string date = HeaderOf(call, "S-Date");
  EXPECT_THAT(date, testing::MatchesRegex("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));

  // The parts are joined with "$": method, client, device, body MD5, date, version and path. The
  // path is "/echo" because the endpoint's own path is cut off.
  std::string text = "POST$client-1$uuid-1$" + md5 + "$" + date + "$6.0.0:3-PC1$/echo";
  std::string want = OpensslHex({"dgst", "-sha1", "-hmac", std::string(kSecretKey) + kClientSecret}, text);
  EXPECT_EQ(HeaderOf(call, "Authorization"), "AK-alice:" + want);
}

// With the endpoint path /api, the signed path of /api/file/list is
// /file/list plus the query as sent; a path that has a query gets "&" and the
// record's pairs, even when the record yields none.
TEST_F(PipelineTest, GetQueryAndSigningPath) {
  struct Case {
    std::string path;
    std::shared_ptr<Parameter> in;
    std::string wantQuery;
  };
  // In the second row the "+" must arrive untouched: "/file/list?x=a+b" with FileId 2 becomes
  // "x=a+b&FileId=2". The last row has no parameter at all, so no "&" is added.
  for (const Case& c : std::vector<Case>{
           {"/file/list", Param(FileIdInput{1}), "FileId=1"},
           {"/file/list?x=a+b", Param(FileIdInput{2}), "x=a+b&FileId=2"},
           {"/file/list?x=1", Param(QueryParams()), "x=1&"},
           {"/file/list", nullptr, ""},
       }) {
    Reply<std::string> out;
    Request r = Signed({Background(), "GET", c.path, BodyTypeJson}, c.in, Output(out));
    ASSERT_FALSE(r.Send()) << c.path;
    auto call = LastCall();
    EXPECT_TRUE(call.Verified) << call.Problem;
    EXPECT_EQ(call.RawQuery, c.wantQuery);
    // The builder still holds the final URL after Send(), so the signing path can be computed
    // again from the same value.
    EXPECT_EQ(SigningPath(r.Session, r.ReqBuilder.Path, true), "/file/list" + (c.wantQuery.empty() ? "" : "?" + c.wantQuery));
    // A GET has no body, and its MD5 is left out together with its "$"; the text goes from the
    // device straight to the date, without an empty field.
    std::string text = "GET$client-1$uuid-1$" + HeaderOf(call, "S-Date") + "$6.0.0:3-PC1$/file/list" +
                       (c.wantQuery.empty() ? "" : "?" + c.wantQuery);
    EXPECT_EQ(HeaderOf(call, "Authorization"),
              "AK-alice:" + OpensslHex({"dgst", "-sha1", "-hmac", std::string(kSecretKey) + kClientSecret}, text));
  }
}

TEST_F(PipelineTest, DownloadQuerySignatureAndPolicy) {
  // With QuerySigned the cloud expects the signature among the query pairs, not in the
  // Authorization header.
  cloud_->Route("GET", "/file/download", [](const fakecloud::Call&) { return FReply::Raw(200, "file-bytes"); },
                Auth::QuerySigned);
  DownloadOutput out;
  DownloadInput in = FileDownload();
  Request r = Download(in, out);
  ASSERT_FALSE(r.Send());
  ASSERT_NE(out.Body, nullptr);
  EXPECT_EQ(ReadAllOf(*out.Body), "file-bytes");
  out.Body->Close();

  auto call = LastCall();
  EXPECT_TRUE(call.Verified) << call.Problem;
  EXPECT_EQ(HeaderOf(call, "Authorization"), "<missing>");
  // The pairs arrive sorted by name, which puts Signature between Policy and VersionId. A SHA-1
  // HMAC in hex has 40 digits.
  EXPECT_THAT(call.RawQuery, testing::MatchesRegex("FileId=5&Policy=[^&]+&Signature=[0-9a-f]{40}&VersionId=2"));
  // On the wire the policy is escaped twice; the signed text holds it once.
  std::string policyOnce = QueryUnescape(call.RawQuery.substr(call.RawQuery.find("Policy=") + 7,
                                                              call.RawQuery.find("&Signature") -
                                                                  call.RawQuery.find("Policy=") - 7))
                               .value();
  // One unescape of the wire value gives back exactly what the caller put into the record.
  EXPECT_EQ(policyOnce, in.Policy);
  std::string b64 = QueryUnescape(policyOnce).value();
  // The policy is a single Base64 line without a newline; -A makes openssl accept it in that form.
  std::string json = Openssl({"base64", "-d", "-A"}, b64);
  EXPECT_THAT(json, testing::MatchesRegex(
                        R"(\{"AK":"AK-alice","Aat":-1,"Aid":"client-1","Cid":"uuid-1","Ep":3600,"Date":"[^"]+ GMT"\})"));
  // Query signing uses another text than header signing: the path and then the values alone,
  // without names, method or date.
  std::string text = "/file/download$5$" + policyOnce + "$2";
  std::string sig = OpensslHex({"dgst", "-sha1", "-hmac", std::string(kSecretKey) + kClientSecret}, text);
  EXPECT_NE(call.RawQuery.find("Signature=" + sig), std::string::npos);
}

// A download through a download limit hands over every byte, at the limit.
TEST_F(PipelineTest, DownloadThroughALimit) {
  // The pattern repeats every 26 bytes, so a lost, doubled or swapped piece shows up in the
  // comparison, which a constant fill would hide.
  std::string data(2500, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  cloud_->Route("GET", "/file/download", [data](const fakecloud::Call&) { return FReply::Raw(200, data); },
                Auth::QuerySigned);
  auto clock = std::make_shared<libs::FakeClock>();
  // The first argument limits uploads and the second downloads, in bytes per second; 0 means no
  // limit.
  session_.SpeedLimiter = NewSpeedLimiter(0, 1000, clock);
  DownloadOutput out;
  Request r = Download(FileDownload(), out);
  ASSERT_FALSE(r.Send());
  ASSERT_NE(out.Body, nullptr);
  const auto start = clock->Now();
  std::string got;
  {
    // The limiter waits on the fake clock, which does not move by itself. The ticker has to run
    // while the read is blocked, and the scope stops it afterwards.
    libs::SleepTicker ticker(clock, 1ms);
    got = ReadAllOf(*out.Body);
  }
  out.Body->Close();
  EXPECT_TRUE(got == data) << got.size();
  // The bucket starts full with 1000 bytes; the other 1500 come at 1000 B/s.
  EXPECT_GE(clock->Now() - start, 1500ms);
  // The upper bound shows that the bytes are not charged twice; 50 ms are left for the steps of
  // the clock.
  EXPECT_LE(clock->Now() - start, 1550ms);
}

// A transport that answers without a body.
class bodilessClient : public HttpClient {
 public:
  // Sets a good status but no Body, so the only thing wrong with the reply is the missing stream.
  Result<HttpResponse> Do(HttpRequest) override {
    HttpResponse r;
    r.StatusCode = 200;
    r.Status = "200 OK";
    return r;
  }
};

TEST_F(PipelineTest, DownloadWithoutABodyFails) {
  session_.HttpClient = std::make_shared<bodilessClient>();
  // Run without and with a download limit, because a limiter wrapped around the reply must not
  // hide that there is no stream.
  for (uint64_t limit : {0, 1000}) {
    session_.SpeedLimiter = NewSpeedLimiter(0, limit);
    DownloadOutput out;
    Request r = newNoSignRequest(session_, {Background(), "GET", "/file/download", BodyTypeForm}, nullptr, Output(out));
    r.UnmarshalResponse = DownloadUnmarshal;
    Error e = r.Send();
    EXPECT_TRUE(IsNetworkBrokenError(e)) << limit;
    EXPECT_EQ(out.Body, nullptr);
  }
}

// The target is a complete URL, so it can name the same server or another one.
FReply RedirectTo(int status, const std::string& url) {
  FReply r = FReply::Raw(status, "");
  r.Headers.push_back({"Location", url});
  return r;
}

// Signed calls and uploads stay on their server; downloads may move on to
// another host, keeping their method, within a limited number of hops.
TEST_F(PipelineTest, RedirectsFollowThePolicyOfTheRequest) {
  // Both servers listen at the same time, so their endpoints are different origins even on one
  // machine.
  fakecloud::FakeCloud other(fakecloud::Config{});
  ASSERT_FALSE(other.Start());
  // An empty or broken body becomes a null value here instead of a failure in the handler, so a
  // redirect that lost its body would show up in the test's own checks.
  auto echo = [](const fakecloud::Call& c) { return FReply::Ok(ParseJson(c.Body).value_or(Json())); };
  other.Route("POST", "/open", echo, Auth::None);
  other.Route("PUT", "/part", [](const fakecloud::Call&) { return FReply::Raw(200, ""); }, Auth::None);
  other.Route("GET", "/blob", [](const fakecloud::Call&) { return FReply::Raw(200, "far bytes"); }, Auth::None);
  cloud_->Route("POST", "/open", echo, Auth::None);
  cloud_->Route("POST", "/away", [&](const fakecloud::Call&) { return RedirectTo(302, other.Endpoint() + "/open"); });
  cloud_->Route("POST", "/moved", [&](const fakecloud::Call&) { return RedirectTo(307, cloud_->Endpoint() + "/open"); });
  cloud_->Route("PUT", "/part", [&](const fakecloud::Call&) { return RedirectTo(302, other.Endpoint() + "/part"); },
                Auth::None);
  cloud_->Route("GET", "/fetch", [&](const fakecloud::Call&) { return RedirectTo(302, other.Endpoint() + "/blob"); },
                Auth::None);
  cloud_->Route("GET", "/loop", [&](const fakecloud::Call&) { return RedirectTo(302, cloud_->Endpoint() + "/loop"); },
                Auth::None);

  // A signed POST sent elsewhere is no answer of the service.
  Reply<FileIdInput> out;
  Request away = Signed({Background(), "POST", "/away", BodyTypeJson}, Param(FileIdInput{7}), Output(out));
  EXPECT_TRUE(away.Send());

  // On the same server the request goes on as it was: method and body.
  Request moved = Signed({Background(), "POST", "/moved", BodyTypeJson}, Param(FileIdInput{7}), Output(out));
  ASSERT_FALSE(moved.Send());
  EXPECT_EQ(out.Content.FileId, 7);
  EXPECT_EQ(LastCall().Method, "POST");
  EXPECT_EQ(LastCall().Body, R"({"FileId":7})");

  // A part is never sent to another host.
  Request part = newNoSignRequest(session_, {Background(), "PUT", cloud_->Endpoint() + "/part", BodyTypeStream},
                                  Param(UploadInput{0, std::make_shared<BytesReader>("part bytes")}), nullptr);
  // "part bytes" is 10 bytes long; the length of a stream is given by this header.
  part.Headers["Content-Length"] = "10";
  EXPECT_TRUE(part.Send());
  // Covers both refused redirects: neither the signed POST nor the part reached the other server.
  EXPECT_TRUE(other.Calls().empty());

  // A download follows to its storage.
  DownloadOutput dl;
  Request fetch = newNoSignRequest(session_, {Background(), "GET", "/fetch", BodyTypeForm}, nullptr, Output(dl));
  fetch.UnmarshalResponse = DownloadUnmarshal;
  // Without this the default, SameOrigin, would refuse the hop to the other server.
  fetch.Redirects = RedirectPolicy::AnyHost;
  ASSERT_FALSE(fetch.Send());
  ASSERT_NE(dl.Body, nullptr);
  EXPECT_EQ(ReadAllOf(*dl.Body), "far bytes");
  // Released here so that the download no longer holds its stream when the other server is stopped
  // below.
  dl.Body.reset();
  ASSERT_EQ(other.Calls().size(), 1u);
  EXPECT_EQ(other.Calls()[0].Path, "/blob");

  // ... but not for ever.
  DownloadOutput looped;
  Request loop = newNoSignRequest(session_, {Background(), "GET", "/loop", BodyTypeForm}, nullptr, Output(looped));
  loop.UnmarshalResponse = DownloadUnmarshal;
  loop.Redirects = RedirectPolicy::AnyHost;
  Error e = loop.Send();
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Message(), testing::HasSubstr("stopped after 10 redirects"));
  // Idle kept-alive connections would hold the server's stop.
  session_.HttpClient->CloseIdleConnections();
  other.Stop();
}

// The signature is for the service: an absolute URL elsewhere gets none.
TEST_F(PipelineTest, SignatureGoesOnlyToTheService) {
  fakecloud::FakeCloud other(fakecloud::Config{});
  ASSERT_FALSE(other.Start());
  other.Route("POST", "/open", [](const fakecloud::Call& c) { return FReply::Ok(ParseJson(c.Body).value()); },
              Auth::None);
  Reply<FileIdInput> out;
  Request away = Signed({Background(), "POST", other.Endpoint() + "/open", BodyTypeJson}, Param(FileIdInput{7}),
                        Output(out));
  // The call succeeds although it is unsigned, because /open asks for no authentication.
  // DefaultSignHandle is set on this request, so the missing header below is that handle's
  // decision.
  ASSERT_FALSE(away.Send());
  ASSERT_EQ(other.Calls().size(), 1u);
  EXPECT_EQ(HeaderOf(other.Calls()[0], "Authorization"), "<missing>");

  // The service's own absolute URL is signed as usual.
  Request home = Signed({Background(), "POST", cloud_->Endpoint() + "/echo", BodyTypeJson}, Param(FileIdInput{7}),
                        Output(out));
  ASSERT_FALSE(home.Send());
  EXPECT_TRUE(LastCall().Verified) << LastCall().Problem;
  // Idle kept-alive connections would hold the server's stop.
  session_.HttpClient->CloseIdleConnections();
  other.Stop();
}

// Replies are read into memory only up to a bound.
TEST_F(PipelineTest, OversizedRepliesAreRefused) {
  // A reply that would never end.
  RawServer server({[](int fd) {
    // The request is read first, then a length of 1000000000 bytes is announced, far beyond the
    // bound of 64 MiB (64 << 20 = 67108864).
    ReadRequest(fd);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n";
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    std::string chunk(1 << 20, ' ');
    // Sends until the client hangs up. MSG_NOSIGNAL turns the broken connection into an error
    // return; a SIGPIPE would end the whole test process.
    while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  }});
  Reply<FileIdInput> out;
  Request big = newNoSignRequest(session_, {Background(), "GET", server.Url("/big"), BodyTypeForm}, nullptr, Output(out));
  Error e = big.Send();
  ASSERT_TRUE(IsNetworkBrokenError(e)) << e.Message();
  EXPECT_THAT(e.Message(), testing::HasSubstr("longer than 67108864 bytes"));

  // An error reply gets far less room.
  cloud_->Route("GET", "/huge-error",
                [](const fakecloud::Call&) { return FReply::Raw(500, std::string(kMaxErrorBody + 1, 'x')); });
  // The body has 65537 bytes, one more than kMaxErrorBody. The length decides here, so the result
  // is a network error although the status is 500.
  Request err = Signed({Background(), "GET", "/huge-error", BodyTypeForm}, nullptr, Output(out));
  e = err.Send();
  ASSERT_TRUE(IsNetworkBrokenError(e)) << e.Message();
  EXPECT_THAT(e.Message(), testing::HasSubstr("longer than 65536 bytes"));
}

// The route answers with the status and body given in the query, so each case is plain data. When
// a failed reply holds a JSON object, its Code decides; otherwise the HTTP status does.
TEST_F(PipelineTest, ErrorMappingTable) {
  cloud_->Route("GET", "/status", [](const fakecloud::Call& c) {
    int status = std::stoi(c.Param("status"));
    std::string body = c.Param("body");
    return FReply::Raw(status, body, "application/json");
  });
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::function<bool(const Error&)> check;
  };
  // Makes a check for one service code. It dereferences AsSdkError(e), so it may run only after
  // the loop has made sure that this is not null.
  auto service = [](int32_t code) {
    return [code](const Error& e) { return AsSdkError(e)->Service() && AsSdkError(e)->Service()->Code == code; };
  };
  // The row "500 object without envelope keys" is the surprising one: any JSON object counts as an
  // envelope, and its missing Code reads as 0. The error therefore answers IsOK() with true and
  // IsServerError() with false, although Send() failed.
  std::vector<Case> cases{
      {"404 not json", 404, "404 page not found",
       [](const Error& e) { return IsNoSuchFileError(e) && AsSdkError(e)->Http() != nullptr; }},
      {"403 locked envelope", 403, R"({"Code":403110,"Message":"m","DisplayMsg":"locked"})",
       [](const Error& e) { return AsSdkError(e)->IsFileLockedError(); }},
      {"500 object without envelope keys", 500, R"({"error":"x"})",
       [&](const Error& e) { return service(0)(e) && AsSdkError(e)->IsOK() && !AsSdkError(e)->IsServerError(); }},
      {"502 html", 502, "<html>bad gateway</html>", [](const Error& e) { return AsSdkError(e)->IsServerError(); }},
      {"500 json array", 500, "[1,2]", [](const Error& e) { return AsSdkError(e)->IsServerError(); }},
      {"401 token envelope", 401, R"({"Code":403102})", [](const Error& e) { return IsInvalidToken(e); }},
      {"200 empty body", 200, "",
       [](const Error& e) { return IsNetworkBrokenError(e) && e.Message().starts_with("网络错误: json反序列化出错: "); }},
      {"200 not json", 200, "<html/>",
       [](const Error& e) { return IsNetworkBrokenError(e) && e.Message() == "网络错误: json反序列化出错: <html/>"; }},
  };
  for (const Case& c : cases) {
    Reply<Json> out;
    QueryParams q;
    q.Add("status", c.status).Add("body", c.body);
    Request r = Signed({Background(), "GET", "/status", BodyTypeForm}, Param(q), Output(out));
    Error e = r.Send();
    // These two stop the test before the row's check, which would otherwise dereference a null
    // pointer.
    ASSERT_TRUE(e) << c.name;
    ASSERT_NE(AsSdkError(e), nullptr) << c.name;
    EXPECT_TRUE(c.check(e)) << c.name << ": " << e.Message();
  }
  // An envelope error in a 2xx reply is the caller's check.
  Reply<Json> out;
  QueryParams q;
  q.Add("status", 200).Add("body", R"({"Code":403430,"DisplayMsg":"exists"})");
  Request r = Signed({Background(), "GET", "/status", BodyTypeForm}, Param(q), Output(out));
  // Send() reports success because the status is 200 and the body decodes; code 403430 only comes
  // to light in Check().
  ASSERT_FALSE(r.Send());
  EXPECT_TRUE(IsExistError(out.Check(false)));
}

TEST_F(PipelineTest, ErrorTextsCarryShortRedactedBodies) {
  cloud_->Route("GET", "/big", [](const fakecloud::Call&) {
    // The body is over 3000 bytes while the whole message must stay below 800, so the text can
    // carry only a part of it.
    return FReply::Raw(500, std::string(R"({"list":[)") + std::string(3000, '1') + "]}", "application/json");
  });
  cloud_->Route("GET", "/leak", [](const fakecloud::Call&) {
    // Code is a string where a number belongs. Decoding fails, the error quotes the body, and the
    // secret inside must be gone from that quote.
    return FReply::Raw(200, std::string(R"({"Code":"x","SecretKey":")") + kReplySecret + "\"}");
  });
  Reply<Json> out;
  Error big = Signed({Background(), "GET", "/big"}, nullptr, Output(out)).Send();
  ASSERT_TRUE(big);
  EXPECT_LT(big.Message().size(), 800u);
  Error leak = Signed({Background(), "GET", "/leak"}, nullptr, Output(out)).Send();
  ASSERT_TRUE(leak);
  EXPECT_EQ(leak.Message().find(kReplySecret), std::string::npos) << leak.Message();
}

TEST_F(PipelineTest, FaultsOnTheNthCall) {
  // The last argument picks the call: only the second one on this path gets the 503, and the first
  // and third pass.
  cloud_->InjectFault("/echo", StatusFault(503), 2);
  for (int i = 1; i <= 3; ++i) {
    Reply<Json> out;
    Error e = Signed({Background(), "POST", "/echo", BodyTypeJson}, Param(FileIdInput{i}), Output(out)).Send();
    if (i == 2) {
      EXPECT_TRUE(e && AsSdkError(e)->IsServerError()) << e.Message();
    } else {
      EXPECT_FALSE(e) << e.Message();
    }
  }
  // Three sends give exactly three calls, so the 503 was not retried behind the caller's back.
  EXPECT_EQ(cloud_->Calls().size(), 3u);
}

TEST_F(PipelineTest, BodyCutOffIsANetworkFailure) {
  // The connection ends after five bytes of the body. The message must name the reading of the
  // reply, not the decoding of a shortened JSON text.
  cloud_->InjectFault("/echo", CutFault(5, nullptr));
  Reply<Json> out;
  Error e = Signed({Background(), "POST", "/echo", BodyTypeJson}, Param(FileIdInput{1}), Output(out)).Send();
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsNetworkBrokenError(e)) << e.Message();
  EXPECT_THAT(e.Message(), testing::HasSubstr("读取Http返回数据出错"));
}

TEST_F(PipelineTest, CancelWhileWaitingForTheReply) {
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/echo", HoldFault(gate));
  auto [ctx, cancel] = WithCancel(Background());
  // The lambda runs on another thread and takes its own copy of the context; the rest is captured
  // by reference and stays alive until get() returns.
  auto pending = std::async(std::launch::async, [&, c = ctx] {
    Reply<Json> out;
    return Signed({c, "POST", "/echo", BodyTypeJson}, Param(FileIdInput{1}), Output(out)).Send();
  });
  // Cancelling only after the request has reached the server makes sure that the wait for the
  // reply is interrupted, not the connecting.
  gate->WaitArrived();
  cancel();
  // The result is fetched before the gate opens; otherwise the reply could arrive first and the
  // call would succeed.
  Error e = pending.get();
  gate->Open();
  EXPECT_TRUE(IsCanceledError(e)) << e.Message();
  // A missed cancel would end in the stall time-out after a second, which is a network error; this
  // line keeps the two apart.
  EXPECT_FALSE(IsNetworkBrokenError(e));
}

TEST_F(PipelineTest, CancelWhileReadingTheBody) {
  auto stall = std::make_shared<fakecloud::Gate>();
  // Three bytes of the body arrive and then the reply stalls, so the cancel hits the reading of
  // the body rather than the wait for the headers.
  cloud_->InjectFault("/echo", CutFault(3, stall));
  auto [ctx, cancel] = WithCancel(Background());
  auto pending = std::async(std::launch::async, [&, c = ctx] {
    Reply<Json> out;
    return Signed({c, "POST", "/echo", BodyTypeJson}, Param(FileIdInput{1}), Output(out)).Send();
  });
  stall->WaitArrived();
  cancel();
  Error e = pending.get();
  stall->Open();
  EXPECT_TRUE(IsCanceledError(e)) << e.Message();
}

// A peer that answers nothing is given up after the stall time-out, as a
// time-out of the network, not a cancellation.
TEST_F(PipelineTest, StalledReplyTimesOut) {
  auto gate = std::make_shared<fakecloud::Gate>();
  cloud_->InjectFault("/echo", HoldFault(gate));
  Reply<Json> out;
  Error e = Signed({Background(), "POST", "/echo", BodyTypeJson}, Param(FileIdInput{1}), Output(out)).Send();
  // Opened only after Send() has given up, so the stall time-out of one second from the setup is
  // the only way out of the wait.
  gate->Open();
  ASSERT_TRUE(IsNetworkBrokenError(e)) << e.Message();
  EXPECT_THAT(e.Message(), testing::HasSubstr("请求超时: "));
}

TEST_F(PipelineTest, StreamBodyWithLengthAndLimiter) {
  cloud_->Route("POST", "/upload", [](const fakecloud::Call& c) { return FReply::Ok(c.Body.size()); });
  // The limit is far above the size of the data, so the body passes through the limiter without
  // slowing the test.
  session_.SpeedLimiter = NewSpeedLimiter(1 << 30, 0);
  std::string data(100000, 'z');
  Reply<int64_t> out;
  Request r = Signed({Background(), "POST", "/upload?x=1", BodyTypeStream},
                     Param(UploadInput{3, std::make_shared<BytesReader>(data)}), Output(out));
  // Set between creating the request and Send(), since the build step reads it; the same number is
  // expected on the wire below.
  r.Headers["Content-Length"] = std::to_string(data.size());
  ASSERT_FALSE(r.Send());
  EXPECT_EQ(out.Content, 100000);
  auto call = LastCall();
  EXPECT_TRUE(call.Verified) << call.Problem;
  // The body is the stream itself, so the record's other field travels in the query, behind the
  // pair already in the path.
  EXPECT_EQ(call.RawQuery, "x=1&FileId=3");
  EXPECT_EQ(HeaderOf(call, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(HeaderOf(call, "Content-Length"), "100000");
  EXPECT_EQ(call.Body, data);
}

TEST_F(PipelineTest, BodilessPostAnnouncesZeroLength) {
  cloud_->Route("POST", "/ping", [](const fakecloud::Call&) { return FReply::Ok(); });
  // Neither a parameter nor an output record is given; the call must still build, send and accept
  // its reply.
  Request r = Signed({Background(), "POST", "/ping", BodyTypeJson}, nullptr, nullptr);
  ASSERT_FALSE(r.Send());
  EXPECT_EQ(HeaderOf(LastCall(), "Content-Length"), "0");
}

TEST_F(PipelineTest, BadContentLengthFailsTheBuild) {
  Request r = Signed({Background(), "POST", "/ping", BodyTypeJson}, nullptr, nullptr);
  r.Headers["Content-Length"] = "12x";
  Error e = r.Send();
  ASSERT_TRUE(IsNetworkBrokenError(e));
  // The prefix appears twice because the inner error about the value "12x" is itself a network
  // error and is wrapped by the failure of the build.
  EXPECT_EQ(e.Message(), "网络错误: 创建HttpRequest失败: 网络错误: Content-Length 设置错误: 12x");
  // The build fails before anything is sent, so the cloud has seen no call.
  EXPECT_TRUE(cloud_->Calls().empty());
}

// What a re-send gets: a seekable body rewound, a text afresh, a stream that
// cannot seek an error that names why.
TEST_F(PipelineTest, ResendBodies) {
  // Ends at once and offers no way to seek, which is all that the re-send check needs.
  class oneShot : public Reader {
   public:
    Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  };
  // Runs the build handle and Build() alone, so nothing is sent. The limiter has to be in the
  // session before the request is made from it.
  auto build = [&](std::shared_ptr<Reader> body, bool limited) {
    session_.SpeedLimiter = NewSpeedLimiter(limited ? 1000 : 0, 0);
    Request r = Signed({Background(), "POST", "/upload", BodyTypeStream}, Param(UploadInput{1, std::move(body)}), nullptr);
    r.BuildRequest(r);
    return r.ReqBuilder.Build().value();
  };
  auto seekable = std::make_shared<BytesReader>("abcdef");
  HttpRequest a = build(seekable, true);
  char buf[3];
  // Takes "abc" off the stream first. The second body must still deliver all of "abcdef", which
  // shows that it was rewound and not just continued.
  ASSERT_EQ(a.Body->Read(buf).value(), 3u);
  auto again = a.GetBody();
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadAllOf(**again), "abcdef");

  // The same kind of stream gives two texts: unlimited, the body itself is refused; behind a
  // limiter, the attempt to seek fails.
  auto plain = build(std::make_shared<oneShot>(), false).GetBody();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "body is not reusable");
  auto limited = build(std::make_shared<oneShot>(), true).GetBody();
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Message(), "seek is unsupported");
}

TEST_F(PipelineTest, DebugDumpHoldsNoSecret) {
  testsupport::CapturedLog log;
  libs::LoggingCore& core = log.Core();
  libs::flags::FlagSet fs("t");
  core.RegisterFlags(fs);
  // Raises the log's verbosity so that the dump is written; at a low level the search for secrets
  // would have nothing to look through.
  ASSERT_FALSE(fs.Parse(std::vector<std::string>{"-v=5"}));

  cloud_->Route("POST", "/login",
                [](const fakecloud::Call&) { return FReply::Ok(Json{{"AccessKey", "AK-2"}, {"SecretKey", kReplySecret}}); },
                Auth::Unsigned);
  cloud_->Route("GET", "/file/download", [](const fakecloud::Call&) { return FReply::Raw(200, "data"); },
                Auth::QuerySigned);
  // Must be set before the requests below are made, as they take the flag from the session.
  session_.Debug = true;

  Reply<Token> token;
  Request login = newNoSignRequest(session_, {Background(), "POST", "/login", BodyTypeJson},
                                   Param(LoginInput{"alice", kPassword}), Output(token));
  // The default logger is shared by the process; this one writes into the captured log instead.
  login.Logger = core.NewLogger("request");
  ASSERT_FALSE(login.Send());
  ASSERT_EQ(token.Content.SecretKey, kReplySecret);

  Reply<Json> echo;
  Request signedCall = Signed({Background(), "POST", "/echo", BodyTypeJson}, Param(LoginInput{"x", kPassword}), Output(echo));
  signedCall.Logger = core.NewLogger("request");
  ASSERT_FALSE(signedCall.Send());
  // The header has the form "AK-alice:<hex>". Only the part after the colon is a secret; the
  // access key may appear in the log.
  std::string authz = signedCall.Headers["Authorization"];
  std::string sig = authz.substr(authz.find(':') + 1);

  DownloadOutput file;
  DownloadInput in{5, DownloadPolicyParam(session_, std::chrono::system_clock::now()), 2};
  Request dl = newNoSignRequest(session_, {Background(), "GET", "/file/download", BodyTypeForm}, Param(in), Output(file));
  dl.SignHandle = DownloadSignHandle;
  dl.UnmarshalResponse = DownloadUnmarshal;
  dl.Logger = core.NewLogger("request");
  ASSERT_FALSE(dl.Send());
  file.Body->Close();
  std::string url = dl.HttpRequest.Url;
  // "Signature=" has 10 characters, and the 40 after it are the hex digest.
  std::string dlSig = url.substr(url.find("Signature=") + 10, 40);
  core.Close();

  const std::string captured = log.Text();
  // These three checks show that the dump really took place; an empty log would pass the search
  // for secrets below.
  EXPECT_THAT(captured, testing::HasSubstr("--- http debug ---"));
  EXPECT_THAT(captured, testing::HasSubstr("SignHandle: sign-text: POST$"));
  EXPECT_THAT(captured, testing::HasSubstr("curl -X 'POST' 'http://127.0.0.1:"));
  // The policy is searched for in both forms, escaped once as in the record and escaped twice as
  // in the URL.
  for (const std::string& secret :
       {std::string(kSecretKey), std::string(kClientSecret), std::string(kPassword), std::string(kReplySecret), sig, dlSig,
        in.Policy, QueryEscape(in.Policy)}) {
    EXPECT_EQ(captured.find(secret), std::string::npos) << "leaked: " << secret << "\n" << captured;
  }
}

// Header names as they go on the wire: each word capitalised; a name with
// a byte outside the token characters (a space, a non-ASCII byte, a colon)
// is left exactly as given.
TEST(CanonicalHeaderKey, Table) {
  // In "9abc-1Z" the digit takes the place of the word's first letter, so the "Z" becomes
  // lower-case. Characters such as "_", "." and "|" are allowed in a name but do not start a new
  // word; only "-" does, even when doubled or leading.
  const std::pair<std::string, std::string> cases[] = {
      {"s-cid", "S-Cid"},
      {"CONTENT-TYPE", "Content-Type"},
      {"idempotency-key", "Idempotency-Key"},
      {"x-a_b.c~d|e", "X-A_b.c~d|e"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"9abc-1Z", "9abc-1z"},
      {"", ""},
      {"bad header", "bad header"},
      {"with:colon", "with:colon"},
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},
      {"a\x7f", "a\x7f"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// Two clients of other endpoints signing on one thread, one after the
// other: each request is judged against its own session's endpoint.
TEST(EndpointUrl, EachSessionItsOwnEndpoint) {
  // The endpoints differ in scheme, port and path, and the third cannot be parsed at all.
  Session a, b, bad;
  a.Endpoint = "https://api.a.example/v3";
  b.Endpoint = "http://b.example:8080";
  bad.Endpoint = "http://bad host/";
  const Url inA = ParseUrl("https://api.a.example/v3/file/info?x=1").value();
  const Url inB = ParseUrl("http://b.example:8080/v3/file/info").value();
  // The sessions take turns, twice, so an endpoint remembered from the previous call would give a
  // wrong answer in one of the checks.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(IsEndpointUrl(a, inA));
    EXPECT_FALSE(IsEndpointUrl(b, inA));
    // The endpoint's path "/v3" has three characters, so "/v3/file/info" is signed as
    // "/file/info". For the second session, whose endpoint has no path, "/v3" stays in.
    EXPECT_EQ(SigningPath(a, inA, true), "/file/info?x=1");
    EXPECT_TRUE(IsEndpointUrl(b, inB));
    EXPECT_FALSE(IsEndpointUrl(a, inB));
    EXPECT_EQ(SigningPath(b, inB, false), "/v3/file/info");
    // With an endpoint that cannot be parsed no URL counts as the service's own, and nothing is
    // cut from the signing path.
    EXPECT_FALSE(IsEndpointUrl(bad, inB));
    EXPECT_EQ(SigningPath(bad, inB, false), "/v3/file/info");
  }
}

TEST(StorageExtension, MovesUrlsOntoTheApiHost) {
  Session s;
  // Scheme, host and port come from the endpoint, while its path "/v3" does not appear in the
  // results.
  s.Endpoint = "https://api.example:8443/v3";
  EXPECT_EQ(replaceStorageExtensionHost(s, "http://store.example/bucket/key?x=1").value(),
            "https://api.example:8443/nimbora-storage-extension/bucket/key?x=1");
  // A bare key gets the same result with or without its leading slash: exactly one slash follows
  // the prefix.
  EXPECT_EQ(replaceStorageExtensionHost(s, "bucket/key").value(), "https://api.example:8443/nimbora-storage-extension/bucket/key");
  EXPECT_EQ(replaceStorageExtensionHost(s, "/k").value(), "https://api.example:8443/nimbora-storage-extension/k");
  // A URL that cannot be parsed gives an error instead of a guessed address.
  EXPECT_FALSE(replaceStorageExtensionHost(s, "http://bad host/x"));
}

}  // namespace
}  // namespace orvane::sdk
