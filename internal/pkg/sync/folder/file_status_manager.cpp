/*
 * Answers and pushes the sync state of local paths to clients of a Unix socket, combining three
 * sources: the registered roots, an in-memory set of pending changes, and each folder's metadata
 * store. Calls that change folders or pending paths update their map first and then queue a text
 * line for the connected clients. A single thread, started once the socket is listening, does the
 * polling, reading and sending, and an eventfd wakes it when queued work arrives. Folders, pending
 * paths and clients each have their own mutex, and no two of these are held together. Stopping
 * ends the thread before clients and endpoint are closed.
 */
#include "internal/pkg/sync/folder/file_status_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/pkg/sync/twoway/folder_helper.h"
#include "internal/pkg/sync/twoway/ignore_file_judge.h"
#include "libs/log/log.h"

namespace orvane::sync {

namespace {

using structs::NewPath;

constexpr size_t kReadChunk = 1024;

Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// Drops "\n" and then "\r" characters at both ends.
std::string trimLine(std::string s) {
  // The order matters: "x\r\n" loses "\n" first and then "\r", giving "x", whereas "x\n\r" keeps
  // its "\n" because that pass is over by the time "\r" goes.
  for (char c : {'\n', '\r'}) {
    while (!s.empty() && s.back() == c) s.pop_back();
    size_t b = 0;
    while (b < s.size() && s[b] == c) ++b;
    s.erase(0, b);
  }
  return s;
}

std::string withNewline(std::string s) {
  if (s.empty() || s.back() != '\n') s.push_back('\n');
  return s;
}

// A directory that only this user may enter: made when missing; an existing
// one must be a real directory of this user, closed to everyone else.
Error ensurePrivateDir(const std::string& dir) {
  // Makes one level only, so the parent must exist. EEXIST is not a failure here; the checks below
  // decide whether what exists will do.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir " + dir, errno);
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a directory fails the directory test too.
  if (lstat(dir.c_str(), &st) != 0) return sysError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error(dir + " is not a directory");
  if (st.st_uid != geteuid()) return Error(dir + " belongs to another user");
  // Looks at the group and other bits: 0755 & 077 is 055 and is refused, 0700 & 077 is 0 and
  // passes.
  if ((st.st_mode & 077) != 0) return Error(dir + " is open to other users");
  return {};
}

// Whether a root can be named in a NEW_FOLDERS or REMOVE_FOLDER line.
bool announceable(const std::string& root) {
  // The bytes are read as unsigned so that UTF-8 bytes of 0x80 and above do not turn negative and
  // pass for control characters.
  for (unsigned char c : root) {
    if (c == ',' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

struct client {
  int fd = -1;
  // Input after the last complete line, waiting for the rest of its line.
  std::string in;
  // Whole messages not yet sent; after a partial send it begins in the middle of one.
  std::string out;
  bool dead = false;  // dropped by a push; the serving thread closes it
  bool eof = false;   // the client ended its side; closed once `out` is sent
};

// The public calls may come from other threads than the serving one. While the serving thread
// runs, it alone closes client descriptors; other threads just mark a client dead, so a descriptor
// number cannot be reused while poll still watches it.
class fileStatusManagerImpl final : public FileStatusManager {
 public:
  explicit fileStatusManagerImpl(fileStatusOptions o)
      : opt_(std::move(o)), logger_(opt_.logger ? *opt_.logger : libs::NewLogger("FileStatusManager")) {}
  ~fileStatusManagerImpl() override { Stop(); }

  void AddDirtyFile(const Path& root, const Path& rel) override {
    {
      std::lock_guard lk(dirtyMu_);
      dirty_[root.String()].insert(rel.String());
    }
    const std::string path = root.NewChild(rel.String()).String();
    pushAll("FILE_STATUS:" + path + ":1");
  }

  void DelDirtyFile(const Path& root, const Path& rel) override {
    {
      // The lock must end before the push: getFileStatus takes dirtyMu_ itself, and the mutex is
      // not recursive.
      std::lock_guard lk(dirtyMu_);
      if (auto it = dirty_.find(root.String()); it != dirty_.end()) it->second.erase(rel.String());
    }
    const std::string path = root.NewChild(rel.String()).String();
    pushAll("FILE_STATUS:" + path + ":" + std::to_string(getFileStatus(path)));
  }

  void RegisterFolder(folderInfo info) override {
    const std::string root = info.localRootPath.String();
    {
      std::lock_guard lk(foldersMu_);
      folders_[root] = std::move(info);
    }
    if (!announceable(root)) {
      logger_.Warningf("folder %q is not announced to status clients: its path holds ',' or a control character",
                       root);
      return;
    }
    pushAll("NEW_FOLDERS:" + root);
  }

  void UnregisterFolder(const Path& root) override {
    {
      std::lock_guard lk(foldersMu_);
      folders_.erase(root.String());
    }
    if (announceable(root.String())) pushAll("REMOVE_FOLDER:" + root.String());
  }

  Error Start() override {
    Error err = listen();
    if (err) {
      logger_.Errorf("打开pipe失败: %v", err);
      // Undoes whatever part of listen() succeeded. If another process holds the lock, bound_ is
      // still empty, so that process's socket file stays.
      closeEndpoint();
      return Error::WrapWithMessage(err, "打开pipe失败: " + err.Message());
    }
    // The descriptors are set before the thread exists, so it reads them without a lock.
    loop_ = std::jthread([this] { serve(); });
    return {};
  }

  void Stop() override {
    // The first call does the work; the destructor's call after an explicit Stop() returns here.
    // The flag is set before the wake-up, so the woken loop sees it.
    if (stopped_.exchange(true)) return;
    if (loop_.joinable()) {
      wake();
      loop_.join();
    }
    {
      std::lock_guard lk(clientsMu_);
      for (auto& [fd, c] : clients_) close(fd);
      clients_.clear();
    }
    closeEndpoint();
    logger_.Infof("FileStatusManager stopped");
  }

  // The order of the checks is the priority: no root, ignored, pending, then the stored record. A
  // pending change therefore hides a stored conflict, and an ignored name has no state even while
  // pending.
  OrvaneStatus getFileStatus(const std::string& text) override {
    const Path p = NewPath(text);
    const std::string& s = p.String();
    std::string root;
    std::shared_ptr<folderHelper> helper;
    {
      std::lock_guard lk(foldersMu_);
      for (const auto& [r, info] : folders_) {
        // A plain prefix is not enough: for root "/a", "/a/x" matches but "/aB/x" does not, as the
        // character after the root is "B". A root ending in "/" already holds the separator. With
        // nested roots the outer one sorts first and wins.
        const bool inside = s == r || (!r.empty() && r.back() == '/' && s.starts_with(r)) ||
                            (s.size() > r.size() && s.starts_with(r) && s[r.size()] == '/');
        if (inside) {
          root = r;
          // The shared pointer is copied so that the helper outlives the lock even if the folder
          // is unregistered meanwhile.
          helper = info.helper;
          break;
        }
      }
    }
    if (!helper) return OrvaneStatusNone;
    if (DefaultIgnoreFileJudge().IsIgnored(s)) return OrvaneStatusNone;
    std::string rel;
    // Skips the separator unless the root ends with it: "/a/x.txt" under "/a" is cut at 3,
    // "/x.txt" under "/" at 1; both give "x.txt". For the root itself it stays empty.
    if (s != root) rel = s.substr(root.size() + (root.back() == '/' ? 0 : 1));
    {
      std::lock_guard lk(dirtyMu_);
      auto it = dirty_.find(root);
      const bool pending = it != dirty_.end() && !it->second.empty();
      // The root has no record to look up: one pending path anywhere below it makes it syncing.
      if (rel.empty()) return pending ? OrvaneStatusSyncing : OrvaneStatusSynced;
      if (pending && it->second.count(rel) > 0) return OrvaneStatusSyncing;
    }
    auto db = helper->GetDb();
    if (!db) return OrvaneStatusSyncing;
    auto rec = db->GetRecordByPath(NewPath(rel));
    if (!rec) return OrvaneStatusSyncing;
    // A path without a record arrives here as an invalid record, not as a read error, and so shows
    // no state.
    if (!rec->IsValid()) return OrvaneStatusNone;
    // Tested before the conflict, so a record with both is reported as encrypted.
    if (rec->ExtraData.PluginDLP.Encrypted) return OrvaneStatusEncrypted;
    if (!rec->Conflict.empty()) return OrvaneStatusBlocked;
    return OrvaneStatusSynced;
  }

 private:
  // Opens the endpoint in a fixed order: directory, lock, leftover socket, bind, mode, listen,
  // wake-up descriptor. An early return leaves the earlier steps open for Start() to close.
  Error listen() {
    std::string path = opt_.socketPath;
    if (path.empty()) {
      auto def = defaultStatusSocketPath();
      if (!def) return def.error();
      path = *def;
    }
    sockaddr_un addr{};
    // An equal length is refused as well, since sun_path must also hold the closing NUL.
    if (path.size() >= sizeof(addr.sun_path)) {
      return Error("socket path too long (" + std::to_string(path.size()) + " bytes): " + path);
    }
    // "status.sock" and "/status.sock" both give an empty directory and are refused below.
    const std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    if (dir.empty()) return Error("socket path has no directory: " + path);
    if (Error err = ensurePrivateDir(dir)) return err;

    // One server per directory.
    const std::string lockPath = dir + "/status.lock";
    lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) return sysError("open " + lockPath, errno);
    // LOCK_NB fails at once instead of waiting for the other holder. The kernel drops the lock
    // when its process ends, so a crash leaves no lock behind, just the files.
    if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
      return errno == EWOULDBLOCK ? Error("another process serves " + path) : sysError("lock " + lockPath, errno);
    }

    // Something is in the way: only a socket nobody answers on is removed.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return Error(path + " exists and is not a socket");
      int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (probe < 0) return sysError("socket", errno);
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      addr.sun_family = AF_UNIX;
      const int rc = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      // Saved before close(), which may overwrite errno.
      const int err = errno;
      close(probe);
      if (rc == 0) return Error("another process serves " + path);
      // ECONNREFUSED means that the socket file has no listener. Any other error proves nothing
      // about its owner, so the file is kept and the start fails.
      if (err != ECONNREFUSED) return sysError("probe " + path, err);
      if (unlink(path.c_str()) != 0) return sysError("remove stale socket " + path, errno);
      logger_.Warningf("removed the stale socket %v", path);
    }

    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return sysError("socket", errno);
    addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return sysError("bind " + path, errno);
    // Set as soon as bind() has made the file, so that a failure in a later step still removes it,
    // and never a file this object did not make.
    bound_ = path;
    // bind() sets the mode from the umask. It is narrowed before listen(), while connections are
    // still refused.
    if (chmod(path.c_str(), 0600) != 0) return sysError("chmod " + path, errno);
    if (::listen(listenFd_, 16) != 0) return sysError("listen " + path, errno);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return sysError("eventfd", errno);
    return {};
  }

  // Copes with a half-opened endpoint and with repeated calls, because each field is reset. The
  // socket file is removed before the lock is released; otherwise a new server could bind in
  // between and lose its file.
  void closeEndpoint() {
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    if (!bound_.empty()) unlink(bound_.c_str());
    bound_.clear();
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
    if (lockFd_ >= 0) close(lockFd_);  // releases the lock
    lockFd_ = -1;
  }

  void wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));
  }

  // Queues a message for a client; false when the client is too far behind.
  bool enqueue(client& c, const std::string& msg) {
    // All or nothing: a message is never cut to fit, which would break the line format.
    if (c.out.size() + msg.size() > opt_.maxPendingBytes) return false;
    c.out += msg;
    return true;
  }

  void pushAll(const std::string& text) {
    if (text.find('\n') != std::string::npos) {
      // A path with a line break would end the message early and make the
      // rest of it a line of its own.
      logger_.Warningf("not pushed to status clients, the path holds a line break: %q", text);
      return;
    }
    const std::string msg = withNewline(text);
    // The serving thread is woken only when it has something to do: a
    // message to write or a client to drop. Without clients (the usual
    // case) a status change per file costs no wake-up.
    bool work = false;
    {
      std::lock_guard lk(clientsMu_);
      for (auto it = clients_.begin(); it != clients_.end();) {
        if (!it->second.dead && enqueue(it->second, msg)) {
          work = true;
          ++it;
          continue;
        }
        if (!it->second.dead) {
          logger_.Warningf("写入shell应答失败: reply: %v, err: %v", text, "the client does not read; dropped");
          work = true;
        }
        // The entry stays in the map with its output discarded, since the serving thread has yet
        // to close the descriptor.
        it->second.dead = true;
        it->second.out.clear();
        ++it;
      }
    }
    if (work) wake();
  }

  std::string newFoldersMessage() {
    std::string roots;
    std::lock_guard lk(foldersMu_);
    for (const auto& [r, info] : folders_) {
      if (!announceable(r)) continue;
      if (!roots.empty()) roots += ",";
      roots += r;
    }
    return roots.empty() ? std::string() : "NEW_FOLDERS:" + roots + "\n";
  }

  void accept() {
    // Takes waiting connections until the non-blocking accept reports that none is left.
    for (;;) {
      // Linux does not pass the listener's non-blocking flag on to accepted sockets, so it is
      // asked for again.
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && !stopped_.load()) {
          logger_.Errorf("无法接受客户端连接: %v", std::strerror(errno));
        }
        return;
      }
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        noteRefused(libs::Sprintf("a client of uid %v", cred.uid));
        close(fd);
        continue;
      }
      // Built before clientsMu_ is taken, because it locks foldersMu_ and the two must not nest.
      const std::string hello = newFoldersMessage();
      std::lock_guard lk(clientsMu_);
      if (clients_.size() >= opt_.maxClients) {
        noteRefused(libs::Sprintf("%v clients already", clients_.size()));
        close(fd);
        continue;
      }
      refusing_ = false;
      client& c = clients_[fd];
      c.fd = fd;
      c.out = hello;
    }
  }

  // Refusals come in bursts (a client that reconnects in a loop): the first
  // of a burst is logged, the burst ends when a client is served again.
  void noteRefused(const std::string& why) {
    if (refusing_) return;
    refusing_ = true;
    logger_.Warningf("refused a status client: %v; further refusals are not logged until a client is served", why);
  }

  // Takes the complete lines of a client's input; false when the client
  // sent a line longer than allowed.
  bool takeLines(client& c, std::vector<std::string>& lines) {
    size_t start = 0;
    // With "FILE_STATUS:/a\nFILE_STA" in the buffer, one line is taken and "FILE_STA" stays for
    // the next read.
    for (size_t nl; (nl = c.in.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > opt_.maxLine) return false;
      lines.push_back(c.in.substr(start, nl - start));
    }
    c.in.erase(0, start);
    // The unfinished rest is held to the limit too; otherwise a client that never sends "\n" would
    // grow the buffer without end.
    return c.in.size() <= opt_.maxLine;
  }

  std::string answer(const std::string& raw) {
    const std::string line = trimLine(raw);
    // Splits at the first colon, so the path may hold colons: "FILE_STATUS:/a:b" has the argument
    // "/a:b".
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      logger_.Warningf("windows shell命令错误: %v", line);
      return {};
    }
    const std::string cmd = line.substr(0, colon);
    const std::string arg = line.substr(colon + 1);
    if (cmd != "FILE_STATUS") {
      logger_.Warningf("不支持的命令: %v", cmd);
      return {};
    }
    // The argument is cleaned into a path before it is looked up; a NUL can
    // be in no path.
    OrvaneStatus s = OrvaneStatusNone;
    if (arg.find('\0') == std::string::npos && !arg.empty()) {
      const auto t0 = std::chrono::steady_clock::now();
      s = getFileStatus(arg);
      if (libs::V(11)) {
        logger_.Infof("file status: elapse: %v, %v: %v",
                      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count(),
                      OrvaneStatusText(s), arg);
      }
    }
    // Echoes the argument as it was sent, not the cleaned path, so the client can match reply and
    // request. An empty argument gets "FILE_STATUS::0".
    return "FILE_STATUS:" + arg + ":" + std::to_string(s) + "\n";
  }

  void serve() {
    while (!stopped_.load()) {
      // Rebuilt every round: places 0 and 1 are the wake-up and the listener, clients start at 2.
      std::vector<pollfd> fds;
      fds.push_back({wakeFd_, POLLIN, 0});
      fds.push_back({listenFd_, POLLIN, 0});
      {
        std::lock_guard lk(clientsMu_);
        for (auto it = clients_.begin(); it != clients_.end();) {
          if (it->second.dead || (it->second.eof && it->second.out.empty())) {
            close(it->first);
            it = clients_.erase(it);
            continue;
          }
          // An ended input stays readable and an idle socket stays writable, so asking for either
          // event without need would make poll return at once, over and over.
          const short events = (it->second.eof ? 0 : POLLIN) | (it->second.out.empty() ? 0 : POLLOUT);
          fds.push_back({it->first, events, 0});
          ++it;
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        logger_.Errorf("poll: %v", std::strerror(errno));
        return;
      }
      if (stopped_.load()) return;
      if (fds[0].revents & POLLIN) {
        // Resets the counter; left unread, it would keep poll from ever waiting.
        uint64_t n;
        (void)!read(wakeFd_, &n, sizeof(n));
      }
      if (fds[1].revents & POLLIN) accept();
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        serveClient(fds[i].fd, fds[i].revents);
      }
    }
  }

  // The caller holds clientsMu_. The entry is erased, so iterators and references to this client
  // are invalid afterwards. An empty reason logs nothing.
  void dropLocked(int fd, const std::string& why) {
    if (!stopped_.load() && !why.empty()) logger_.Warningf("status client closed: %v", why);
    close(fd);
    clients_.erase(fd);
  }

  // Works in phases and looks the client up again after each unlocked stretch, because a push may
  // have marked it dead meanwhile.
  void serveClient(int fd, short revents) {
    std::vector<std::string> lines;
    bool reading = false;
    {
      std::lock_guard lk(clientsMu_);
      auto it = clients_.find(fd);
      if (it == clients_.end() || it->second.dead) return;
      // A hang-up or error is also handled by reading, which then returns the end of input or the
      // error.
      reading = !it->second.eof && (revents & (POLLIN | POLLHUP | POLLERR));
    }
    if (reading) {
      char buf[kReadChunk];
      // One read of at most kReadChunk bytes per round gives the other clients their turn; poll
      // reports the remainder again.
      const ssize_t n = read(fd, buf, sizeof(buf));
      const int readErr = errno;
      std::lock_guard lk(clientsMu_);
      auto it = clients_.find(fd);
      if (it == clients_.end() || it->second.dead) return;
      if (n < 0 && readErr != EAGAIN && readErr != EINTR) {
        logger_.Errorf("读取shell请求失败: %v", std::strerror(readErr));
        dropLocked(fd, "");
        return;
      }
      // The end of the client's input: nothing more to read, but what is
      // queued for it (answers, the folder list) is still sent.
      if (n == 0) it->second.eof = true;
      if (n > 0) {
        it->second.in.append(buf, static_cast<size_t>(n));
        if (!takeLines(it->second, lines)) {
          dropLocked(fd, "a line longer than " + std::to_string(opt_.maxLine) + " bytes");
          return;
        }
      }
    }
    // Answers are computed without the client lock: they read the stores.
    std::string replies;
    // Replies keep the order of the requests and are queued as one block, so together they must
    // fit in maxPendingBytes.
    for (const auto& l : lines) replies += answer(l);
    std::lock_guard lk(clientsMu_);
    auto it = clients_.find(fd);
    if (it == clients_.end() || it->second.dead) return;
    if (!replies.empty() && !enqueue(it->second, replies)) {
      dropLocked(fd, "the client does not read its replies");
      return;
    }
    client& c = it->second;
    while (!c.out.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
      // the process. What the socket does not take stays queued for the next POLLOUT.
      const ssize_t w = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        logger_.Errorf("写入shell应答失败: reply: %v, err: %v", c.out.substr(0, c.out.find('\n')), std::strerror(errno));
        dropLocked(fd, "");
        return;
      }
      c.out.erase(0, static_cast<size_t>(w));
    }
    if (c.eof && c.out.empty()) dropLocked(fd, "");
  }

  const fileStatusOptions opt_;
  const libs::Logger logger_;

  std::mutex foldersMu_;  // leaf
  std::map<std::string, folderInfo> folders_;
  std::mutex dirtyMu_;  // leaf
  // Root to pending relative paths. A set does not count: two additions of one path are ended by a
  // single removal.
  std::map<std::string, std::set<std::string>> dirty_;
  std::mutex clientsMu_;  // leaf apart from the log
  // Keyed by the client's descriptor.
  std::map<int, client> clients_;

  int listenFd_ = -1;
  int wakeFd_ = -1;
  int lockFd_ = -1;
  std::string bound_;
  std::atomic<bool> stopped_{false};
  bool refusing_ = false;  // only the serving thread uses it
  // The loop does not look at the jthread's stop token; stopped_ and a wake-up end it.
  std::jthread loop_;
};

}  // namespace

std::string OrvaneStatusText(OrvaneStatus s) {
  switch (s) {
    case OrvaneStatusNone: return "none";
    case OrvaneStatusSyncing: return "syncing";
    case OrvaneStatusSynced: return "synced";
    case OrvaneStatusBlocked: return "blocked";
    case OrvaneStatusEncrypted: return "encrypted";
  }
  // OrvaneStatus is a plain int, so a value outside the five can reach this point.
  AssertFail("unknown status: " + std::to_string(s));
}

Result<std::string> defaultStatusSocketPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored like an unset one. For uid 1000 the fallback is
  // "/tmp/orvane-1000/status.sock".
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/orvane/status.sock";
  return "/tmp/orvane-" + std::to_string(geteuid()) + "/status.sock";
}

// Opens nothing yet; the socket and the thread come with Start().
std::unique_ptr<FileStatusManager> NewFileStatusManager(fileStatusOptions options) {
  return std::make_unique<fileStatusManagerImpl>(std::move(options));
}

}  // namespace orvane::sync
