/*
 * Looks programs up on $PATH and starts them with posix_spawn, handing over the argument vector as
 * it is. Spawn does no search of its own, so a bare name should go through FindOnPath first. It
 * returns the pid without waiting, which leaves reaping the child to the caller.
 */
#include "internal/pkg/win/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/pkg/win/sys.h"
#include "internal/pkg/win/env.h"

namespace orvane::win {

std::optional<std::string> FindOnPath(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> path = LookupEnv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  while (true) {
    size_t colon = rest.find(':');
    // Without a colon the length is npos and takes all the rest: "/bin::/opt" yields "/bin", ""
    // and "/opt".
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat st;
      // Directories can pass the X_OK test too, hence the check for a regular file.
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<pid_t> Spawn(const std::string& exe, const std::vector<std::string>& argv) {
  if (HasNul(exe)) return Fail("program path holds a NUL character");
  std::vector<char*> args;
  for (const auto& a : argv) {
    if (HasNul(a)) return Fail("argument holds a NUL character");
    // These pointers refer to the strings in argv, which must stay unchanged until posix_spawn
    // returns.
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child gets a copy of the environment taken under its lock, never the
  // live array another thread may be changing.
  std::vector<std::string> envEntries = Environ();
  std::vector<char*> envp = EnvPointers(envEntries);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Fail(ErrnoError("start", exe, rc));
  return pid;
}

}  // namespace orvane::win
