/*
 * Answers questions about processes by reading text files under /proc. Listing scans the directory
 * once, while the other functions each read one file of the given pid through ReadWholeFile. A
 * process may end between the listing and a later query; the command line and name queries then
 * return an error, and IsProcessRunning turns it into false.
 */
#include "internal/pkg/win/process_list.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/pkg/win/sys.h"

namespace orvane::win {

namespace {
std::string procPath(int64_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }
}  // namespace

Result<std::vector<int64_t>> ListProcessIds() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return Fail(Error(std::string("opendir /proc: ") + std::strerror(errno)));
  std::vector<int64_t> out;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    // all_of is true for an empty range, so the empty name needs its own test before stoll.
    if (*name == '\0' || !std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    out.push_back(std::stoll(name));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> ProcessCommandLine(int64_t pid) {
  auto raw = ReadWholeFile(procPath(pid, "cmdline"));
  if (!raw) return Fail(raw.error());
  std::string s = std::move(*raw);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  // Arguments end in NUL: "ls\0-l\0" lost its last NUL above, so it becomes "ls -l" without a
  // trailing space.
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

Result<std::string> ProcessName(int64_t pid) {
  auto raw = ReadWholeFile(procPath(pid, "comm"));
  if (!raw) return Fail(raw.error());
  std::string s = std::move(*raw);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
  return s;
}

Result<bool> IsProcessRunning(int64_t pid) {
  if (pid <= 0) return false;
  auto raw = ReadWholeFile(procPath(pid, "stat"));
  if (!raw) {
    // ESRCH covers a process that goes away between the open and the read.
    if (ErrnoOf(raw.error()) == ENOENT || ErrnoOf(raw.error()) == ESRCH) return false;
    return Fail(raw.error());
  }
  // "pid (comm) S ...": the state follows the last ")" (the name may hold one).
  size_t close = raw->rfind(')');
  // In "7 (a) b) S 1" the last ")" is at index 7, so the state is at 9.
  if (close == std::string::npos || close + 2 >= raw->size()) return Fail(Error("malformed " + procPath(pid, "stat")));
  char state = (*raw)[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace orvane::win
