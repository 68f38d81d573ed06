#include "internal/pkg/heartbeat/heartbeat.h"

#include <unistd.h>

#include <climits>
#include <fstream>

#include "libs/fmtv/fmtv.h"

namespace orvane::heartbeat {

namespace {

// The state letter and the short name from /proc/<pid>/stat. The name is
// in parentheses and may itself hold blanks and parentheses, so the state
// follows the last ')'.
bool readStat(uint64_t pid, char& state, std::string& comm) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text.size()) {
    return false;
  }
  comm = text.substr(open + 1, close - open - 1);
  state = text[close + 2];
  return true;
}

}  // namespace

Result<std::string> getProcessName(uint64_t pid) {
  // Ids above the kernel's range name no process (and "/proc/0" is none).
  if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX)) return Fail("not found");
  char state = 0;
  std::string comm;
  if (!readStat(pid, state, comm)) return Fail("not found");
  // A zombie has ended; only its exit status waits to be collected.
  if (state == 'Z' || state == 'X' || state == 'x') return Fail("not found");
  // The executable's own file name, as the process list shows it; the short
  // name of /proc (cut at 15 bytes) when the link cannot be read, as for a
  // process of another user.
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string exe(buf, static_cast<size_t>(n));
    // An executable replaced on disk while running reads "... (deleted)";
    // the process is still the same one.
    if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
    return exe.substr(exe.rfind('/') + 1);
  }
  return comm;
}

void Monit(const Context& ctx, libs::Clock& clock, uint64_t pid, libs::Clock::Duration interval,
           const std::function<void(Error)>& handler) {
  std::string first;
  if (auto name = getProcessName(pid)) {
    first = *name;
  } else {
    handler(name.error());
  }
  if (interval.count() <= 0) return;
  for (auto next = clock.Now() + interval; clock.SleepUntil(ctx, next); next += interval) {
    auto name = getProcessName(pid);
    if (!name) {
      handler(name.error());
    } else if (*name != first) {
      handler(Error(libs::Sprintf("process name changed: %v -> %v", first, *name)));
    }
  }
}

}  // namespace orvane::heartbeat
