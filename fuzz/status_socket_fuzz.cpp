// What a client of the status socket may send: the bytes go through the real
// socket to a running server, and the state lookup also gets them as a path.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "internal/pkg/sync/folder/file_status_manager.h"

using namespace orvane;

namespace {

struct server {
  std::string socketPath;
  std::unique_ptr<sync::FileStatusManager> manager;
  // mkdtemp fills in the X's in place, so dir is a writable array and is read only after the call.
  // A failed setup aborts, since without a server the inputs would exercise nothing.
  server() {
    char dir[] = "/tmp/orvane-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    socketPath = std::string(dir) + "/status.sock";
    sync::fileStatusOptions opt;
    opt.socketPath = socketPath;
    manager = sync::NewFileStatusManager(opt);
    if (manager->Start()) std::abort();
  }
};

// Built on the first call and then shared, so whatever the manager remembers carries over from one
// input to the next.
server& theServer() {
  static server s;
  return s;
}

void sendAndDrain(const std::string& socketPath, const uint8_t* data, size_t size) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and its last byte is never written, so the path always ends in NUL.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    (void)!write(fd, data, size);
    // Closes the sending side only: the server sees the end of the request and can still answer.
    shutdown(fd, SHUT_WR);
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // Discards the answer until the server closes, a read fails or 200 ms pass without data, so a
    // silent server cannot hang the run.
    while (poll(&p, 1, 200) > 0 && read(fd, buf, sizeof(buf)) > 0) {
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  server& s = theServer();
  sendAndDrain(s.socketPath, data, size);
  (void)s.manager->getFileStatus(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
