// Serves the control API with an executor that has no back end, the way the
// program does, so tests can watch the process: exit 0 after a normal stop,
// 1 when serving fails (a taken port).
//   orvane_api_probe <port>   ("any" listens on a free port)
// Prints "listening <port>" once the listener is up.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/pkg/api/api.h"

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc != 2) return 2;
  std::string port = argv[1];
  api::APIOptions options;
  options.anyPort = port == "any";
  options.onListening = [](uint16_t p) {
    std::printf("listening %u\n", static_cast<unsigned>(p));
    std::fflush(stdout);
  };
  auto ex = std::make_shared<api::executor>(api::Backends{});
  api::API server(ex, options);
  server.EnableWebsocket(options.anyPort ? 0 : std::strtoull(port.c_str(), nullptr, 10));
  std::jthread serving([&] { server.Run(); });
  Error err = server.StopC().Wait();
  server.Shutdown();
  serving.join();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
