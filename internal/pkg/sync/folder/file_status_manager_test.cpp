#include "internal/pkg/sync/folder/file_status_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/pkg/sync/db/metadata_db_leveldb.h"
#include "internal/pkg/sync/twoway/folder_helper.h"
#include "testing/captured_log.h"

extern char** environ;

namespace orvane::sync {
namespace {

using structs::NewPath;
namespace fs = std::filesystem;

// A client written in Python's socket module, reading its output line by
// line. `asNobody` runs it as the user nobody.
class pyClient {
 public:
  static constexpr const char* kEnd = "<end of output>";
  pyClient(const std::string& script, const std::vector<std::string>& args, bool asNobody = false) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);  // errors show in the output
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> argv;
    if (asNobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", script});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~pyClient() { Wait(); }
  std::string ReadLine() {
    char buf[4096];
    if (fgets(buf, sizeof(buf), out_) == nullptr) return kEnd;
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The remaining lines and the exit status.
  std::vector<std::string> Rest() {
    std::vector<std::string> lines;
    for (std::string l; (l = ReadLine()) != kEnd;) lines.push_back(l);
    return lines;
  }
  int Wait() {
    if (pid_ <= 0) return status_;
    Rest();
    waitpid(pid_, &status_, 0);
    pid_ = 0;
    if (out_) fclose(out_);
    out_ = nullptr;
    return status_;
  }

 private:
  pid_t pid_ = 0;
  FILE* out_ = nullptr;
  int status_ = -1;
};

// Connects, prints the first line it receives, then does what the script
// body says. Every read has a generous time-out as a safety net only.
const std::string kPrelude = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(30)
s.connect(sys.argv[1])
f = s.makefile('rb')
def line():
    l = f.readline()
    return l.decode() if l else '<eof>'
def out(x):
    print(x.rstrip('\n'), flush=True)
)";


class StatusServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/status_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    sock = tmp + "/run/status.sock";
    rootA = tmp + "/a";
    fs::create_directories(rootA);
    auto db = db::newMetadataDbUsingLevelDb(tmp + "/meta.db");
    ASSERT_TRUE(db.has_value());
    metaDb = *db;
    folderHelperInput in;
    in.config.LocalPath = NewPath(rootA);
    in.db = metaDb;
    helper = newFolderHelper(std::move(in));
  }
  void TearDown() override {
    if (server) server->Stop();
    metaDb->Close();
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  void Serve(fileStatusOptions o = {}) {
    o.socketPath = sock;
    server = NewFileStatusManager(o);
    ASSERT_TRUE(server->Start().ok());
  }
  void Record(const std::string& rel, const std::string& conflict = "", bool encrypted = false) {
    structs::DbFileInfo r;
    r.Path = NewPath(rel);
    r.Filename = r.Path.GetFileName();
    r.Conflict = conflict;
    r.ExtraData.PluginDLP.Encrypted = encrypted;
    ASSERT_TRUE(metaDb->SetRecord(r).ok());
  }

  testsupport::CapturedLog log;  // outlives the server, which logs until it stops
  std::string tmp, sock, rootA;
  std::shared_ptr<MetadataDb> metaDb;
  std::shared_ptr<folderHelperImpl> helper;
  std::unique_ptr<FileStatusManager> server;
};

TEST_F(StatusServerTest, StateOfAPath) {
  Serve();
  server->RegisterFolder({NewPath(rootA), helper});
  Record("plain.txt");
  Record("conflict.txt", "conflicted");
  Record("locked.txt", "", true);
  Record("~$draft.docx");  // recorded, but the default rules ignore the name
  struct Case {
    std::string path;
    OrvaneStatus want;
  };
  const Case cases[] = {
      {rootA, OrvaneStatusSynced},
      {rootA + "/plain.txt", OrvaneStatusSynced},
      {rootA + "/./plain.txt", OrvaneStatusSynced},  // cleaned before the look-up
      {rootA + "/conflict.txt", OrvaneStatusBlocked},
      {rootA + "/locked.txt", OrvaneStatusEncrypted},
      {rootA + "/unknown.txt", OrvaneStatusNone},
      {rootA + "/~$draft.docx", OrvaneStatusNone},
      {rootA + "B/plain.txt", OrvaneStatusNone},  // a sibling that begins like the root
      {tmp + "/elsewhere", OrvaneStatusNone},
  };
  for (const auto& c : cases) EXPECT_EQ(server->getFileStatus(c.path), c.want) << c.path;

  server->AddDirtyFile(NewPath(rootA), NewPath("plain.txt"));
  EXPECT_EQ(server->getFileStatus(rootA), OrvaneStatusSyncing);
  EXPECT_EQ(server->getFileStatus(rootA + "/plain.txt"), OrvaneStatusSyncing);
  server->DelDirtyFile(NewPath(rootA), NewPath("plain.txt"));
  EXPECT_EQ(server->getFileStatus(rootA), OrvaneStatusSynced);

  // A store that can no longer be read (closed) answers "syncing", never a crash.
  metaDb->Close();
  EXPECT_EQ(server->getFileStatus(rootA + "/plain.txt"), OrvaneStatusSyncing);

  EXPECT_EQ(OrvaneStatusText(OrvaneStatusBlocked), "blocked");
}

TEST_F(StatusServerTest, ProtocolOverTheSocket) {
  Serve();
  const std::string rootB = tmp + "/b";
  server->RegisterFolder({NewPath(rootA), helper});
  server->RegisterFolder({NewPath(rootB), helper});
  Record("x.txt");
  pyClient c(kPrelude + R"(
out(line())
# two requests in one write, one ending in CRLF; then the first half of a third
s.sendall(b'FILE_STATUS:' + sys.argv[2].encode() + b'/x.txt\r\nFILE_STATUS:/nowhere/x\nFILE_STA')
out(line()); out(line())
s.sendall(b'TUS:' + sys.argv[2].encode() + b'\n')
out(line())
# lines that get no reply and keep the connection
s.sendall(b'HELLO:x\nnocolon\n:lead\n\n')
s.sendall(b'FILE_STATUS:' + sys.argv[2].encode() + b'B/x.txt\n')
out(line())
)",
             {sock, rootA});
  const std::string hello = c.ReadLine();
  EXPECT_TRUE(hello == "NEW_FOLDERS:" + rootA + "," + rootB || hello == "NEW_FOLDERS:" + rootB + "," + rootA)
      << hello;
  EXPECT_THAT(c.Rest(), ::testing::ElementsAre("FILE_STATUS:" + rootA + "/x.txt:2", "FILE_STATUS:/nowhere/x:0",
                                               "FILE_STATUS:" + rootA + ":2", "FILE_STATUS:" + rootA + "B/x.txt:0"));
  EXPECT_EQ(c.Wait(), 0);
}

TEST_F(StatusServerTest, PushesReachEveryClient) {
  Serve();
  Record("a.txt", "c");
  const std::string script = kPrelude + R"(
s.sendall(b'FILE_STATUS:/nowhere\n')
line()  # answered: the server knows this client now
out('ready')
for _ in range(int(sys.argv[2])):
    out(line())
)";
  pyClient one(script, {sock, "4"});
  pyClient two(script, {sock, "4"});
  EXPECT_EQ(one.ReadLine(), "ready");  // no folder yet: no greeting
  EXPECT_EQ(two.ReadLine(), "ready");
  server->RegisterFolder({NewPath(rootA), helper});
  server->AddDirtyFile(NewPath(rootA), NewPath("a.txt"));
  server->DelDirtyFile(NewPath(rootA), NewPath("a.txt"));
  server->UnregisterFolder(NewPath(rootA));
  const std::vector<std::string> want = {"NEW_FOLDERS:" + rootA, "FILE_STATUS:" + rootA + "/a.txt:1",
                                         "FILE_STATUS:" + rootA + "/a.txt:3", "REMOVE_FOLDER:" + rootA};
  EXPECT_EQ(one.Rest(), want);
  EXPECT_EQ(two.Rest(), want);
}

TEST_F(StatusServerTest, AnOversizeLineDropsOnlyThatClient) {
  Serve({.maxLine = 1024});
  server->RegisterFolder({NewPath(rootA), helper});
  pyClient big(kPrelude + R"(
out(line())
s.sendall(b'FILE_STATUS:' + b'x' * 5000)
try:
    out(line())
except OSError:
    out('<eof>')
)",
               {sock});
  EXPECT_EQ(big.ReadLine(), "NEW_FOLDERS:" + rootA);
  EXPECT_EQ(big.ReadLine(), "<eof>");
  pyClient fine(kPrelude + "out(line())\ns.sendall(b'FILE_STATUS:' + sys.argv[2].encode() + b'\\n')\nout(line())\n",
                {sock, rootA});
  EXPECT_THAT(fine.Rest(), ::testing::ElementsAre("NEW_FOLDERS:" + rootA, "FILE_STATUS:" + rootA + ":2"));
}

// A client that sends all its requests and then ends its side of the
// connection still gets every answer, after the folder list.
TEST_F(StatusServerTest, AClientThatEndsItsSideGetsEverythingQueuedForIt) {
  // The answers outgrow what the socket holds, so most of them are still
  // queued when the end of the client's input is read.
  Serve({.maxPendingBytes = 8 << 20});
  server->RegisterFolder({NewPath(rootA), helper});
  pyClient c(kPrelude + R"(
name = sys.argv[2].encode() + b'/' + b'n' * 200
s.sendall(b''.join(b'FILE_STATUS:%s%d\n' % (name, i) for i in range(2000)))
s.shutdown(socket.SHUT_WR)
# A client that reads slowly: the server reaches the end of the input long
# before it has sent everything.
data = bytearray()
while True:
    b = s.recv(1)
    if not b:
        break
    data += b
data = bytes(data)
lines = data.decode().split('\n')
out(lines[0])
out(str(sum(1 for l in lines if l.startswith('FILE_STATUS:'))))
out(lines[-2])
)",
               {sock, rootA});
  EXPECT_THAT(c.Rest(), ::testing::ElementsAre("NEW_FOLDERS:" + rootA, "2000",
                                               "FILE_STATUS:" + rootA + "/" + std::string(200, 'n') + "1999:0"));
  EXPECT_EQ(c.Wait(), 0);
}

// The folder list is one line split on ",": a root holding "," or a line
// break is left out of it (and of the other folder lines), with one log
// line, but its paths are still answered. No push ever carries a line
// break into the stream.
TEST_F(StatusServerTest, RootsThatCannotBeWrittenInAFolderLineAreLeftOut) {
  Serve({.logger = log.Logger("FileStatusManager")});
  const std::string comma = tmp + "/photos, 2024";
  const std::string broken = tmp + "/two\nNEW_FOLDERS:/etc";
  fs::create_directories(comma);
  server->RegisterFolder({NewPath(rootA), helper});
  server->RegisterFolder({NewPath(comma), helper});
  server->RegisterFolder({NewPath(broken), helper});
  EXPECT_EQ(log.Count("is not announced to status clients"), 2);
  Record("x.txt");
  pyClient c(kPrelude + R"(
out(line())
s.sendall(b'FILE_STATUS:' + sys.argv[2].encode() + b'/x.txt\n')
out(line())
out(line())
)",
             {sock, comma});
  EXPECT_EQ(c.ReadLine(), "NEW_FOLDERS:" + rootA);
  EXPECT_EQ(c.ReadLine(), "FILE_STATUS:" + comma + "/x.txt:2");
  // Pushes while the client listens: none names the two roots, and a path
  // with a line break is not pushed at all.
  server->RegisterFolder({NewPath(tmp + "/a,b"), helper});
  server->UnregisterFolder(NewPath(comma));
  server->AddDirtyFile(NewPath(rootA), NewPath("bad\nREMOVE_FOLDER:" + rootA));
  server->AddDirtyFile(NewPath(rootA), NewPath("ok.txt"));
  EXPECT_THAT(c.Rest(), ::testing::ElementsAre("FILE_STATUS:" + rootA + "/ok.txt:1"));
  EXPECT_EQ(log.Count("is not announced to status clients"), 3);
}

int rawConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes; what was received.
std::string readToEnd(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Reads up to and with the first line break.
std::string readLine(int fd) {
  std::string got;
  char ch;
  while (read(fd, &ch, 1) == 1) {
    got += ch;
    if (ch == '\n') break;
  }
  return got;
}

// A client that reconnects in a loop while the server is full is refused
// every time, but logged once per burst.
TEST_F(StatusServerTest, RefusedClientsAreLoggedOncePerBurst) {
  Serve({.maxClients = 2, .logger = log.Logger("FileStatusManager")});
  server->RegisterFolder({NewPath(rootA), helper});
  const std::string hello = "NEW_FOLDERS:" + rootA + "\n";
  int kept[2];
  for (int& fd : kept) {
    fd = rawConnect(sock);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(readLine(fd), hello);
  }
  for (int i = 0; i < 50; ++i) {
    const int fd = rawConnect(sock);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readToEnd(fd), "");  // closed at once
    close(fd);
  }
  EXPECT_EQ(log.Count("refused a status client"), 1);

  // A client served again ends the burst; the next refusal is logged.
  close(kept[0]);
  int again = -1;
  for (int i = 0; i < 1000 && again < 0; ++i) {
    const int fd = rawConnect(sock);
    ASSERT_GE(fd, 0);
    if (readLine(fd) == hello) {
      again = fd;
    } else {
      close(fd);
    }
  }
  ASSERT_GE(again, 0);
  const int refused = rawConnect(sock);
  EXPECT_EQ(readToEnd(refused), "");
  EXPECT_EQ(log.Count("refused a status client"), 2);
  for (int fd : {refused, again, kept[1]}) close(fd);
}

TEST_F(StatusServerTest, AClientThatNeverReadsIsDroppedAndBlocksNothing) {
  Serve({.maxPendingBytes = 4096});
  server->RegisterFolder({NewPath(rootA), helper});
  const int slow = rawConnect(sock);
  ASSERT_GE(slow, 0);
  {
    // Answered: the server knows this client now.
    const std::string q = "FILE_STATUS:/nowhere\n";
    ASSERT_EQ(write(slow, q.data(), q.size()), static_cast<ssize_t>(q.size()));
    std::string got;
    char ch;
    while (got.find("FILE_STATUS:/nowhere:0\n") == std::string::npos && read(slow, &ch, 1) == 1) got += ch;
  }
  // Far more than the socket's buffer and the client's allowance hold.
  for (int i = 0; i < 40000; ++i) server->AddDirtyFile(NewPath(rootA), NewPath("f" + std::to_string(i)));
  // Others are still served at once.
  pyClient fine(kPrelude + "out(line())\ns.sendall(b'FILE_STATUS:' + sys.argv[2].encode() + b'/f1\\n')\nout(line())\n",
                {sock, rootA});
  EXPECT_THAT(fine.Rest(), ::testing::ElementsAre("NEW_FOLDERS:" + rootA, "FILE_STATUS:" + rootA + "/f1:1"));
  // The slow client gets what the socket held, then the end.
  char buf[65536];
  size_t total = 0;
  for (;;) {
    pollfd p{slow, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "the slow client was never dropped";
    const ssize_t n = read(slow, buf, sizeof(buf));
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  EXPECT_LT(total, 40000u * 40);
  close(slow);
}

TEST_F(StatusServerTest, OnlyTheSameUserIsServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Serve();
  server->RegisterFolder({NewPath(rootA), helper});
  // Open the way for the test only, so that the peer check itself is what
  // refuses the other user.
  ASSERT_EQ(chmod((tmp + "/run").c_str(), 0755), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 0755), 0);
  ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
  pyClient other(kPrelude + R"(
try:
    out(line())
except OSError:
    out('<eof>')
)",
                 {sock}, true);
  EXPECT_THAT(other.Rest(), ::testing::ElementsAre("<eof>"));
  pyClient same(kPrelude + "out(line())\n", {sock});
  EXPECT_THAT(same.Rest(), ::testing::ElementsAre("NEW_FOLDERS:" + rootA));
}

TEST_F(StatusServerTest, TheSocketPlaceIsGuarded) {
  fs::create_directories(tmp + "/run");
  ASSERT_EQ(chmod((tmp + "/run").c_str(), 0700), 0);
  // A socket left behind by a process that ended is replaced.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
  }
  Serve();
  struct stat st;
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second server for the same place is refused while the first lives.
  auto second = NewFileStatusManager({.socketPath = sock});
  EXPECT_FALSE(second->Start().ok());
  EXPECT_EQ(rawConnect(sock) >= 0, true);
  server->Stop();
  EXPECT_FALSE(fs::exists(sock));

  // Something that answers, or is no socket at all, is left alone.
  {
    int live = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(live, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(live, 1), 0);
    auto m = NewFileStatusManager({.socketPath = sock});
    Error err = m->Start();
    EXPECT_THAT(err.Message(), ::testing::StartsWith("打开pipe失败: "));
    EXPECT_TRUE(fs::exists(sock));
    close(live);
    fs::remove(sock);
  }
  std::ofstream(sock) << "user data";
  EXPECT_FALSE(NewFileStatusManager({.socketPath = sock})->Start().ok());
  EXPECT_TRUE(fs::is_regular_file(sock));
  fs::remove(sock);

  // A directory open to others, and a path too long for a socket.
  ASSERT_EQ(chmod((tmp + "/run").c_str(), 0755), 0);
  EXPECT_FALSE(NewFileStatusManager({.socketPath = sock})->Start().ok());
  EXPECT_FALSE(NewFileStatusManager({.socketPath = tmp + "/" + std::string(120, 'x') + "/s.sock"})->Start().ok());
}

TEST(StatusSocketPathTest, DefaultPlace) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/5", 1);
  EXPECT_EQ(defaultStatusSocketPath().value(), "/run/user/5/orvane/status.sock");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(defaultStatusSocketPath().value(), "/tmp/orvane-" + std::to_string(geteuid()) + "/status.sock");
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace orvane::sync
