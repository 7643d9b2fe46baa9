// Downloads from the HTTP peer on loopback: http_get against curl fetching
// the same 8 MB file from the same server, median of five runs each, in one
// run of this program. Limit: http_get's median at most 1.3 times curl's.
// Memory: the peak resident size of a process that downloads 8 MB and of
// one that downloads 64 MB differ by less than 256 KB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cloud/http_get.hpp"
#include "http/http_peer.hpp"
#include "platform/device_root.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;
constexpr double kLimit = 1.3;
constexpr long kMemoryLimitKib = 256;

void make_file(const fs::path& file, size_t size) {
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + i / 977);
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Runs body in a child; its wall time in seconds and its peak RSS in KiB,
// or a negative time when it failed.
std::pair<double, long> in_child(const std::function<int()>& body) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() == 0 ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {ok ? seconds : -1.0, usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  WorkingRoot root;
  fs::create_directories(root.path("/iot/conf"));
  fs::create_directories(root.scratch() / "www");
  make_file(root.scratch() / "www/8m.bin", 8u << 20);
  make_file(root.scratch() / "www/64m.bin", 64u << 20);
  telhub::sim::HttpPeer peer(root.scratch() / "www");
  const std::string port = std::to_string(peer.port());
  const std::string curl_out = (root.scratch() / "curl.bin").string();
  // Both write their file beneath the same directory.
  const auto fetch = [](const char* path) {
    return [path] {
      // The child's output would only mix with the summary line.
      std::freopen("/dev/null", "w", stdout);
      return http_get("127.0.0.1", static_cast<uint16_t>(std::atoi(std::getenv("BENCH_PORT"))), path,
                      "/iot/conf/bench.bin", nullptr) == 1
                 ? 0
                 : 1;
    };
  };
  ::setenv("BENCH_PORT", port.c_str(), 1);
  const std::string url = "http://127.0.0.1:" + port + "/8m.bin";
  const auto curl = [&] {
    return [&] {
      ::execl("/usr/bin/curl", "curl", "-s", "-o", curl_out.c_str(), url.c_str(), static_cast<char*>(nullptr));
      return 1;
    };
  };

  std::vector<double> ours, theirs;
  for (int i = 0; i < kRuns; ++i) {
    const double a = in_child(fetch("/8m.bin")).first;
    const double b = in_child(curl()).first;
    if (a < 0 || b < 0) {
      std::printf("http_download: FAILED (a download did not complete)\n");
      return 1;
    }
    ours.push_back(a);
    theirs.push_back(b);
  }
  const long rss8 = in_child(fetch("/8m.bin")).second;
  const long rss64 = in_child(fetch("/64m.bin")).second;
  if (root.read("/iot/conf/bench.bin").size() != (64u << 20)) {
    std::printf("http_download: FAILED (64 MB download incomplete)\n");
    return 1;
  }
  const double ratio = median(ours) / median(theirs);
  const long growth = rss64 - rss8;
  const bool pass = ratio <= kLimit && growth < kMemoryLimitKib;
  std::printf("http_download: 8 MB median http_get %.1f ms, curl %.1f ms, ratio %.2f (limit %.1f); peak RSS 8 MB %ld KiB, "
              "64 MB %ld KiB, difference %ld KiB (limit %ld): %s\n",
              median(ours) * 1000, median(theirs) * 1000, ratio, kLimit, rss8, rss64, growth, kMemoryLimitKib,
              pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
