// What the read size costs when a file is hashed: MD5 of one file already in
// the page cache, read with each size in turn, against md5sum of the same
// file. Medians of several rounds, wall and CPU time (md5sum's from wait4).
//
//   bench_hash_read [--size-mib=256] [--rounds=5] [--dir=$TMPDIR]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libs/hash/background_digest.h"
#include "libs/hash/digest.h"
#include "libs/hash/random.h"

extern char** environ;

namespace {

using orvane::libs::hash::DigestKind;

struct Figures {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double processCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// MD5 of the file, read `piece` bytes at a time; on the calling thread, or
// through the background digest with a buffer of `behind` bytes, handed
// over or (`inPlace`) read straight into its buffer.
Figures hashFile(const std::string& path, size_t piece, size_t behind, bool inPlace, std::string& hex) {
  const double w0 = now(), c0 = processCpu();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  std::vector<char> buf(piece);
  orvane::libs::hash::Digest plain(DigestKind::Md5);
  orvane::libs::hash::BackgroundDigest background(DigestKind::Md5, size_t{1} << 20, behind > 0 ? behind : 1);
  for (;;) {
    std::span<char> into = inPlace ? background.Room(piece) : std::span<char>(buf);
    ssize_t n = ::read(fd, into.data(), into.size());
    if (n < 0) {
      std::perror("read");
      std::exit(1);
    }
    if (n == 0) break;
    std::span<const char> got(into.data(), static_cast<size_t>(n));
    if (inPlace) {
      background.Commit(got.size());
    } else if (behind) {
      background.Update(got);
    } else {
      plain.Update(got);
    }
  }
  ::close(fd);
  hex = behind ? background.HexFinal() : plain.HexFinal();
  return Figures{now() - w0, processCpu() - c0};
}

Figures md5sum(const std::string& path, std::string& hex) {
  int out[2];
  if (::pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const char* argv[] = {"md5sum", path.c_str(), nullptr};
  const double w0 = now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "md5sum", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot start md5sum\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  char text[64] = {};
  ssize_t n = ::read(out[0], text, 32);
  ::close(out[0]);
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  hex.assign(text, n > 0 ? static_cast<size_t>(n) : 0);
  return Figures{now() - w0, seconds(u.ru_utime) + seconds(u.ru_stime)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t sizeMiB = 256;
  int rounds = 5;
  std::string dir = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--size-mib=", 0) == 0) {
      sizeMiB = std::stoul(a.substr(11));
    } else if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::stoi(a.substr(9)));
    } else if (a.rfind("--dir=", 0) == 0) {
      dir = a.substr(6);
    } else {
      std::fprintf(stderr, "usage: %s [--size-mib=N] [--rounds=N] [--dir=DIR]\n", argv[0]);
      return 2;
    }
  }
  std::string path = dir + "/hash-read-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  const std::string block = orvane::libs::hash::RandomBytes(1 << 20);
  for (size_t i = 0; i < sizeMiB; ++i) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      std::perror("write");
      ::unlink(path.c_str());
      return 1;
    }
  }
  ::close(fd);
  std::string want;
  (void)md5sum(path, want);  // also brings the file into the page cache

  struct Row {
    const char* name;
    size_t piece;
    size_t behind;  // the background digest's buffer; 0: hashed on the reading thread
    bool inPlace = false;
  };
  const Row rows[] = {
      {"read 4 KiB", 4 << 10, 0},      {"read 16 KiB", 16 << 10, 0},   {"read 64 KiB", 64 << 10, 0},
      {"read 128 KiB", 128 << 10, 0},  {"read 512 KiB", 512 << 10, 0}, {"read 1 MiB", 1 << 20, 0},
      {"read 8 MiB", 8 << 20, 0},
      // What the transfers do: the digest on its own thread behind a 4 MiB
      // buffer. Its wall time is what a transfer waits for; its CPU adds the
      // copy into the buffer.
      {"read 64 KiB, hashed behind", 64 << 10, 4 << 20},
      {"read 64 KiB into the buffer, hashed behind", 64 << 10, 4 << 20, true},
  };
  std::printf("MD5 of %zu MiB in the page cache, median of %d rounds (load %s)\n", sizeMiB, rounds, [] {
    static char load[64] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fgets(load, sizeof load, f) == nullptr) std::strcpy(load, "?");
      std::fclose(f);
      load[std::strcspn(load, "\n")] = 0;
    }
    return load;
  }());
  std::vector<double> refWall, refCpu;
  std::vector<std::vector<double>> wall(std::size(rows)), cpu(std::size(rows));
  for (int r = 0; r < rounds; ++r) {
    std::string hex;
    Figures ref = md5sum(path, hex);
    refWall.push_back(ref.wall);
    refCpu.push_back(ref.cpu);
    for (size_t i = 0; i < std::size(rows); ++i) {
      Figures f = hashFile(path, rows[i].piece, rows[i].behind, rows[i].inPlace, hex);
      if (hex != want) {
        std::fprintf(stderr, "%s: digest %s, md5sum says %s\n", rows[i].name, hex.c_str(), want.c_str());
        ::unlink(path.c_str());
        return 1;
      }
      wall[i].push_back(f.wall);
      cpu[i].push_back(f.cpu);
    }
  }
  ::unlink(path.c_str());
  const double mib = static_cast<double>(sizeMiB);
  const double rw = median(refWall), rc = median(refCpu);
  std::printf("%-44s %10s %10s %10s %12s\n", "", "MiB/s", "wall s", "CPU s", "CPU/md5sum");
  std::printf("%-44s %10.0f %10.3f %10.3f %12.2f\n", "md5sum", mib / rw, rw, rc, 1.0);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const double w = median(wall[i]), c = median(cpu[i]);
    std::printf("%-44s %10.0f %10.3f %10.3f %12.2f\n", rows[i].name, mib / w, w, c, c / rc);
  }
  return 0;
}
