// Serves the control API with an executor that has no back end, the way the
// program does, so tests can watch the process: exit 0 after a normal stop,
// 1 when serving fails (a taken port).
//   orvane_api_probe <port> [name=value ...]   ("any" listens on a free port)
// Options: maxConnections, maxWsClients (of APIOptions).
// Prints "listening <port>" once the listener is up.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/pkg/api/api.h"

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc < 2) return 2;
  std::string port = argv[1];
  api::APIOptions options;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return 2;
    size_t value = std::strtoull(arg.c_str() + eq + 1, nullptr, 10);
    std::string name = arg.substr(0, eq);
    if (name == "maxConnections") {
      options.maxConnections = value;
    } else if (name == "maxWsClients") {
      options.maxWsClients = value;
    } else {
      return 2;
    }
  }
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
