// MD5 speed on this machine: the crypto library's (OpenSSL EVP) against our
// own (libs/hash/md5_blocks.h, what the product uses), fed the same in-cache
// buffer in pieces of 4 KiB, 64 KiB and 1 MiB. Before timing, our
// digest is compared with the library's over a table of lengths and over
// random piece boundaries; any difference ends the run with status 1.
// Timed by the thread's CPU time (and wall time beside it), medians of
// several rounds, the two taking turns within each round.
//
//   bench_md5_speed [--mib=256] [--rounds=9]
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libs/hash/md5_blocks.h"

namespace {

using ScalarMd5 = orvane::libs::hash::Md5State;

double clockSeconds(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string libraryMd5(const std::vector<std::pair<const char*, size_t>>& pieces) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (auto [p, n] : pieces) EVP_DigestUpdate(ctx, p, n);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string scalarMd5(const std::vector<std::pair<const char*, size_t>>& pieces) {
  ScalarMd5 m;
  for (auto [p, n] : pieces) m.Update(p, n);
  return m.Final();
}

std::string hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Every length around the block and padding boundaries, whole and cut at
// random places; false (and a message) at the first difference.
bool sameDigests(const std::string& data) {
  std::mt19937_64 rng(42);
  std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129, 1000, 4096, 65536 + 7};
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  lengths.push_back(data.size());
  for (size_t n : lengths) {
    for (int cut = 0; cut < 20; ++cut) {
      std::vector<std::pair<const char*, size_t>> pieces;
      if (cut == 0) {
        pieces.emplace_back(data.data(), n);
      } else {
        for (size_t at = 0; at < n;) {
          size_t step = std::min<size_t>(n - at, rng() % (cut < 10 ? 130 : 200000) + (cut % 2));
          pieces.emplace_back(data.data() + at, step);
          at += step;
        }
      }
      const std::string want = libraryMd5(pieces), got = scalarMd5(pieces);
      if (got != want) {
        std::fprintf(stderr, "length %zu in %zu pieces: scalar MD5 %s, library %s\n", n, pieces.size(),
                     hex(got).c_str(), hex(want).c_str());
        return false;
      }
    }
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 256;
  int rounds = 9;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--mib=", 0) == 0) {
      mib = std::max<size_t>(1, std::stoul(a.substr(6)));
    } else if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::stoi(a.substr(9)));
    } else {
      std::fprintf(stderr, "usage: %s [--mib=N] [--rounds=N]\n", argv[0]);
      return 2;
    }
  }
  std::string data(4 << 20, '\0');
  std::mt19937_64 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  if (!sameDigests(data)) return 1;
  std::printf("scalar MD5 matches the library's over the length table and random pieces\n");

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%zu MiB per figure, median of %d rounds, load average %.2f %.2f %.2f\n", mib, rounds, load[0], load[1],
              load[2]);
  std::printf("%-10s %14s %14s %14s %14s %10s\n", "piece", "library MB/s", "scalar MB/s", "library CPU s",
              "scalar CPU s", "CPU gain");
  for (size_t piece : {size_t{4} << 10, size_t{64} << 10, size_t{1} << 20}) {
    const size_t count = (mib << 20) / piece;
    std::vector<double> libCpu, libWall, scaCpu, scaWall;
    std::string libDigest, scaDigest;
    for (int r = 0; r < rounds; ++r) {
      double w0 = clockSeconds(CLOCK_MONOTONIC), c0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
      for (size_t i = 0; i < count; ++i) EVP_DigestUpdate(ctx, data.data() + (i * piece) % data.size(), piece);
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      EVP_DigestFinal_ex(ctx, out, &len);
      EVP_MD_CTX_free(ctx);
      libCpu.push_back(clockSeconds(CLOCK_THREAD_CPUTIME_ID) - c0);
      libWall.push_back(clockSeconds(CLOCK_MONOTONIC) - w0);
      libDigest.assign(reinterpret_cast<char*>(out), len);

      w0 = clockSeconds(CLOCK_MONOTONIC), c0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
      ScalarMd5 m;
      for (size_t i = 0; i < count; ++i) m.Update(data.data() + (i * piece) % data.size(), piece);
      scaDigest = m.Final();
      scaCpu.push_back(clockSeconds(CLOCK_THREAD_CPUTIME_ID) - c0);
      scaWall.push_back(clockSeconds(CLOCK_MONOTONIC) - w0);
      if (scaDigest != libDigest) {
        std::fprintf(stderr, "the digests of the timed run differ\n");
        return 1;
      }
    }
    const double mb = static_cast<double>(count * piece) / 1e6;
    const double lc = median(libCpu), sc = median(scaCpu);
    std::printf("%-10s %14.0f %14.0f %14.3f %14.3f %9.1f%%\n",
                (std::to_string(piece >> 10) + " KiB").c_str(), mb / median(libWall), mb / median(scaWall), lc, sc,
                (lc / sc - 1) * 100);
  }
  return 0;
}
