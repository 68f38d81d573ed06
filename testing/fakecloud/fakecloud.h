// An in-process fake of the primary cloud service for tests.
//
// It listens on 127.0.0.1 (port 0 picks a free one) and checks every request
// the way the service does before a handler sees it: the common "S-" headers,
// the client id, the header signature ("Authorization: AK:hex", HMAC-SHA1
// over method $ S-headers by name $ path?query under the user's secret key
// followed by the client secret), the "S-Content-Md5" of JSON bodies, or the
// query signature and "Policy" of downloads. Replies use the service's
// envelope {Code, Message, DisplayMsg, Content}.
//
// Only requests below the configured base path reach the API's endpoints;
// the storage extension lives on the same host outside it (HostRoute).
// Header names match in any case, as HTTP has them; the signature is made
// over the headers under their canonical names.
//
// Endpoints are registered by the tests (and later by the SDK code that
// needs them) with Route(). Faults are injected per path: a status, a body
// that is not JSON or empty, a delay or a hold until released, a body cut
// off after some bytes or stalled there, on the n-th call or on every call.
// Every request lands in the call log.
//
// The signature check is written here on its own, not with the client's
// code, so that the two implementations check each other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libs/core/error.h"
#include "libs/core/json.h"

namespace httplib {
class Server;
}

namespace orvane::fakecloud {

struct User {
  int64_t UserId = 0;
  std::string Username;
  std::string Password;
  std::string AccessKey;
  std::string SecretKey;
};

struct Config {
  std::string ClientID = "fake-client-id";
  std::string ClientSecret = "fake-client-secret";
  // The API lives below this path ("" for the root); clients use
  // Endpoint() as their endpoint.
  std::string BasePath = "/api";
  // Where the service keeps its tree and contents, so that both survive a
  // restart. Empty: a private temporary directory, removed with the fake.
  std::string DataDir;
  // Keep the call log and every part body for a test to look at. The
  // standalone program turns this off so that it can run for days without
  // growing.
  bool Record = true;
  std::vector<User> Users;
  // Accepted distance between "S-Date" and the server's clock.
  std::chrono::seconds MaxClockSkew{std::chrono::minutes(15)};
};

// Where a route's request body goes: into Call::Body (or the Files'
// Content), or onto disk (Call::BodyPath, the Files' Path) for routes that
// take file contents of any size.
enum class BodyMode { Memory, Spool };

// How a route authenticates its requests.
enum class Auth {
  Signed,       // header signature (most calls)
  Unsigned,     // common headers only (login, server key)
  QuerySigned,  // "Signature" and "Policy" in the query (downloads)
  None,         // nothing checked (object storage)
};

// One part of a multipart/form-data body.
struct FormFile {
  std::string Name;
  std::string Filename;
  std::string ContentType;
  std::string Content;  // empty when spooled to Path
  std::string Path;     // the content on disk (routes that spool their bodies)
  std::string Md5;      // of the spooled content, in lower-case hex
};

// A second reader of a spooled body: it sees the bytes as they arrive, then
// whether the whole body came. It sees them before the request's checks.
class BodyTap {
 public:
  virtual ~BodyTap() = default;
  virtual void Bytes(const char* p, size_t n) = 0;
  virtual void End(bool complete) = 0;
};

// A request that passed its checks.
struct Call {
  std::string Method;
  std::string Path;      // decoded, below BasePath (host routes: the whole path)
  std::string RawQuery;  // as sent
  std::vector<std::pair<std::string, std::string>> Query;  // decoded once
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // empty for a multipart/form-data body, which is in Files
  // Routes that spool their bodies: the body on disk (Body stays empty),
  // removed once the handler has returned unless the handler moved it.
  std::string BodyPath;
  std::string BodyMd5;  // of the spooled body, in lower-case hex
  std::shared_ptr<BodyTap> Tap;  // the tap that saw the spooled body, if any
  std::vector<FormFile> Files;
  const User* Caller = nullptr;  // the signer, when the route is signed

  std::string Header(std::string_view name) const;  // first value, any case
  std::string Param(std::string_view name) const;   // first value
};

// A piece of a file sent as (part of) a reply body.
struct FileSpan {
  std::string Path;
  int64_t Offset = 0;
  int64_t Length = 0;
};

struct Reply {
  int Status = 200;
  std::string Body;
  // Sent after Body, read from disk piece by piece while the reply goes out.
  std::vector<FileSpan> Spans;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;

  // {Code: 200000, Message: "OK", DisplayMsg: "", Content: content}.
  static Reply Ok(const Json& content = nullptr);
  static Reply Ok(Json&& content);  // a large content is moved, not copied
  // An envelope carrying a service error.
  static Reply Failure(int32_t code, std::string message, std::string display = "", int status = 200);
  static Reply Raw(int status, std::string body, std::string contentType = "text/plain");
};

using Handler = std::function<Reply(const Call&)>;
// Makes the tap of a request to a spooling route, or none. It is called
// before the body is read, with method, path, query and headers filled in.
using TapMaker = std::function<std::shared_ptr<BodyTap>(const Call&)>;

// A latch a faulty reply waits on: lets a test know that the request has
// arrived (WaitArrived) and decide when it goes on (Open).
class Gate {
 public:
  void Open();
  bool IsOpen() const;
  // Blocks until at least `n` requests wait at the gate (or waited).
  void WaitArrived(int n = 1) const;
  // Called by the server: counts the arrival, then waits until Open().
  void Pass();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

struct Fault {
  enum class BodyKind { Keep, NonJson, Empty };
  int Status = 0;  // 0 keeps the handler's status
  BodyKind Body = BodyKind::Keep;
  std::chrono::milliseconds Delay{0};
  std::shared_ptr<Gate> Hold = nullptr;  // wait here before answering
  // Send only this many bytes of the body, announcing its full length;
  // then end the connection, or wait on StallGate first when set.
  int64_t CutAfter = -1;
  std::shared_ptr<Gate> StallGate = nullptr;
};

struct LoggedCall {
  std::string Method;
  std::string Path;  // decoded, below BasePath (host routes: the whole path)
  std::string RawQuery;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  int Status = 0;
  bool Verified = false;
  std::string Problem;  // why the checks failed
};

class FakeCloud {
 public:
  // How long a client may keep one connection: requests on it, and seconds
  // it may stay idle between two of them.
  static constexpr size_t kKeepAliveRequests = 1000;
  static constexpr int kKeepAliveSeconds = 60;
  static constexpr size_t kServerThreads = 64;

  explicit FakeCloud(Config cfg);
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // Starts listening on 127.0.0.1:port (0 picks a free one).
  Error Start(int port = 0);
  // Opens every gate and stops the server; waits for its thread.
  void Stop();
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" + BasePath.
  std::string Endpoint() const;
  const Config& config() const { return cfg_; }

  // Registers a handler for method and path (below BasePath).
  void Route(const std::string& method, const std::string& path, Handler h, Auth auth = Auth::Signed,
             BodyMode body = BodyMode::Memory);
  // Gives the spooling route at method and path (below BasePath) a tap for
  // its plain (not multipart/form-data) bodies.
  void TapBodies(const std::string& method, const std::string& path, TapMaker tap);
  // Registers a handler for a path on the host itself, outside BasePath
  // (the storage extension).
  void HostRoute(const std::string& method, const std::string& path, Handler h, Auth auth = Auth::None,
                 BodyMode body = BodyMode::Memory);

  // The directory the service stores into: DataDir, or the private
  // temporary one. Spooled bodies land in its "spool" folder, on the same
  // file system, so a handler can keep one by renaming it.
  const std::string& StoreDir() const { return storeDir_; }

  // The `nth` call (1-based, counted from now) to `path` gets `fault`;
  // nth = 0 faults every call until ClearFaults().
  void InjectFault(const std::string& path, Fault fault, int nth = 0);
  void ClearFaults();

  std::vector<LoggedCall> Calls() const;
  void ClearCalls();

  // A new user with fresh credentials (also usable while running).
  const User& AddUser(User u);
  // The user a password login names, or nothing.
  std::optional<User> FindUser(const std::string& username, const std::string& password) const;

 private:
  struct Route_ {
    Handler handler;
    Auth auth;
    size_t strip = 0;  // length of the base path in front of the route's own path
    BodyMode body = BodyMode::Memory;
    TapMaker tap;
  };
  struct FaultRule {
    Fault fault;
    int nth;
    int seen = 0;
  };
  void Serve(const void* req, void* res, const void* reader);
  std::optional<Fault> TakeFault(const std::string& path);
  std::string Verify(Auth auth, Call& call, const std::string& rawPath);

  Config cfg_;
  std::string storeDir_;
  bool ownStore_ = false;  // a temporary store, removed by the destructor
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below and cfg_.Users
  // By method and whole path. A request takes the route's pointer, not a
  // copy of its handlers; a change replaces the route whole.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const Route_>> routes_;
  std::map<std::string, std::vector<FaultRule>> faults_;
  std::atomic<bool> anyFaults_{false};  // faults_ is not empty: read without mu_ by every request
  std::vector<std::shared_ptr<Gate>> gates_;
  std::vector<LoggedCall> calls_;
  std::vector<std::unique_ptr<User>> users_;
};

}  // namespace orvane::fakecloud
