#include "cmd/orvane/secret_args.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace orvane::cmd {

namespace {

// Whether `arg` names a flag whose value is a secret; `eq` gets the place
// of its '=' (npos when the value is the next argument).
bool isSecretFlag(std::string_view arg, size_t& eq) {
  size_t dashes = arg.starts_with("--") ? 2 : arg.starts_with("-") ? 1 : 0;
  if (dashes == 0) return false;
  std::string_view name = arg.substr(dashes);
  eq = name.find('=');
  std::string_view bare = name.substr(0, eq);
  if (bare != "password" && bare != "secret-key") return false;
  if (eq != std::string_view::npos) eq += dashes;
  return true;
}

// Where the moved environment lives: never freed while it is in use, since
// the environment lives as long as the process.
struct movedEnvironment {
  std::vector<char*> pointers;
  std::vector<char> bytes;
};

// Moves the environment's strings to the heap and clears their original
// bytes, which follow the arguments, so that these can hold a longer
// process title. Returns the end of the bytes that are free now.
char* freeEnvironmentBlock(char* from, char**& env) {
  static movedEnvironment* const moved = new movedEnvironment();
  char* end = from;
  size_t n = 0;
  size_t bytes = 0;
  for (; env[n] != nullptr; ++n) {
    const size_t size = std::strlen(env[n]) + 1;
    if (env[n] == end) end += size;
    bytes += size;
  }
  movedEnvironment fresh;
  fresh.pointers.resize(n + 1);
  fresh.bytes.resize(bytes);
  char* at = fresh.bytes.data();
  for (size_t i = 0; i < n; ++i) {
    const size_t size = std::strlen(env[i]) + 1;
    std::memcpy(at, env[i], size);
    fresh.pointers[i] = at;
    at += size;
  }
  fresh.pointers[n] = nullptr;
  env = fresh.pointers.data();
  // The vectors' storage moves with them, so `env` stays valid.
  *moved = std::move(fresh);
  std::memset(from, 0, size_t(end - from));
  return end;
}

}  // namespace

std::vector<std::string> hideSecretArguments(int argc, char** argv, char**& env) {
  static constexpr std::string_view kMask = "********";
  if (argc < 1) return {""};
  std::vector<std::string> args(argv, argv + argc);
  std::string title;
  bool secret = false;
  for (int i = 0; i < argc; ++i) {
    size_t eq = 0;
    std::string shown = args[i];
    if (i > 0 && isSecretFlag(args[i], eq)) {
      secret = true;
      if (eq != std::string::npos) {
        shown = args[i].substr(0, eq + 1) + std::string(kMask);
      } else if (i + 1 < argc) {
        title += shown + " ";
        shown = kMask;
        ++i;
      }
    }
    title += shown;
    if (i + 1 < argc) title += " ";
  }
  if (!secret) return args;

  // The program's name is read later (logger, flag usage) through these;
  // they point into the bytes about to be rewritten.
  program_invocation_name = strdup(argv[0]);
  program_invocation_short_name = basename(program_invocation_name);

  char* start = argv[0];
  char* argEnd = start;
  bool contiguous = true;
  for (int i = 0; i < argc; ++i) {
    contiguous = contiguous && argv[i] == argEnd;
    argEnd = argv[i] + std::strlen(argv[i]) + 1;
  }
  if (!contiguous) {
    // Not the kernel's layout: at least no secret stays.
    for (int i = 1; i < argc; ++i) {
      size_t eq = 0;
      if (!isSecretFlag(argv[i], eq)) continue;
      if (eq != std::string::npos) {
        std::memset(argv[i] + eq + 1, 0, std::strlen(argv[i] + eq + 1));
      } else if (i + 1 < argc) {
        ++i;
        std::memset(argv[i], 0, std::strlen(argv[i]));
      }
    }
    return args;
  }
  char* end = argEnd;
  if (title.size() + 2 > size_t(argEnd - start)) end = freeEnvironmentBlock(argEnd, env);
  const size_t room = size_t(end - start);
  const size_t n = std::min(title.size(), room - 1);
  std::memcpy(start, title.data(), n);
  std::memset(start + n, 0, room - n);
  // When the last byte of the arguments is not NUL, the kernel shows them
  // as one string up to its first NUL, so the zeros after the title do not
  // show as empty arguments.
  if (start + n + 1 < argEnd) argEnd[-1] = ' ';
  return args;
}

std::optional<std::string> takeSecretEnv(const char* name) {
  const char* v = std::getenv(name);
  std::optional<std::string> value;
  if (v != nullptr) value = v;
  const size_t prefix = std::strlen(name);
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, name, prefix) == 0 && (*e)[prefix] == '=') {
      std::memset(*e + prefix + 1, 0, std::strlen(*e + prefix + 1));
    }
  }
  unsetenv(name);
  return value;
}

bool secretsFromOutside(std::string& password, std::string& secretKey, std::istream& in) {
  auto fromEnv = [](std::string& v, const char* name) {
    std::optional<std::string> e = takeSecretEnv(name);
    if (v.empty() && e) v = *e;
  };
  fromEnv(password, "ORVANE_PASSWORD");
  fromEnv(secretKey, "ORVANE_SECRET_KEY");
  for (std::string* v : {&password, &secretKey}) {
    if (*v != "-") continue;
    if (!std::getline(in, *v)) return false;
    if (!v->empty() && v->back() == '\r') v->pop_back();
  }
  return true;
}

}  // namespace orvane::cmd
