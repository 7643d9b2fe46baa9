// Packing a day of logs: 24 hourly files of 4 MiB of log-like text, packed
// into one archive, against zlib's compress2 at the same level over the same
// bytes in the same run. Limits: packing time at most 1.3 x compress2's, and
// the process's peak resident memory growing by at most 4 MiB while packing
// (the files are streamed, never held whole).
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "archive/rq410_zip.hpp"
#include "support/test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHours = 24;
constexpr size_t kFileSize = 4u << 20;

// A field of /proc/self/status in KiB (VmRSS: resident now, VmHWM: peak).
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    long kib = 0;
    if (line.rfind(field, 0) == 0 && std::sscanf(line.c_str() + std::strlen(field), ": %ld kB", &kib) == 1) return kib;
  }
  return -1;
}

// Starts the peak over from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Log lines as the service writes them, varied enough to compress like them.
std::string hour_of_logs(int hour) {
  std::string text;
  text.reserve(kFileSize);
  unsigned seed = 2166136261u ^ static_cast<unsigned>(hour);
  for (int line = 0; text.size() < kFileSize; ++line) {
    seed = seed * 16777619u ^ static_cast<unsigned>(line);
    char buffer[160];
    const int n = std::snprintf(buffer, sizeof buffer,
                                "[2022-12-05 %02d:%02d:%02d] LOG-DEBUG- %u/%s odo %u speed %u soc %u csq %u\n", hour,
                                (line / 60) % 60, line % 60, 100 + seed % 900, line % 3 ? "mc_read" : "post_iot_data",
                                seed % 100000, seed % 40, seed % 101, seed % 32);
    text.append(buffer, static_cast<size_t>(n));
  }
  text.resize(kFileSize);
  return text;
}

}  // namespace

int main() {
  telhub::test::WorkingRoot root;
  std::vector<std::string> hours;
  for (int h = 0; h < kHours; ++h) {
    hours.push_back(hour_of_logs(h));
    char name[64];
    std::snprintf(name, sizeof name, "/iot/log/20221205/%02d", h);
    root.write(name, hours.back());
  }

  // The peer: compress2 over the same bytes, one buffer per file.
  double reference = 1e9;
  for (int round = 0; round < 2; ++round) {
    const auto start = Clock::now();
    size_t packed = 0;
    for (const std::string& text : hours) {
      uLongf size = compressBound(text.size());
      std::vector<Bytef> out(size);
      compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 6);
      packed += size;
    }
    reference = std::min(reference, std::chrono::duration<double>(Clock::now() - start).count());
    if (packed == 0) return 1;
  }
  hours.clear();
  hours.shrink_to_fit();

  const long rss_before = status_kib("VmRSS");
  reset_peak();
  double packing = 1e9;
  for (int round = 0; round < 2; ++round) {
    const auto start = Clock::now();
    if (iot_dir_compresse("/iot/log/20221205", "/iot/log/20221205.zip") != 1) {
      std::fprintf(stderr, "zip_logs: packing failed\n");
      return 1;
    }
    packing = std::min(packing, std::chrono::duration<double>(Clock::now() - start).count());
  }
  const long growth = status_kib("VmHWM") - rss_before;

  const double ratio = packing / reference;
  const bool ok = ratio <= 1.3 && growth <= 4 * 1024;
  std::fprintf(stderr,
               "zip_logs: 24 x 4 MiB packed in %.3f s, compress2 %.3f s, ratio %.2f (limit 1.3); peak memory growth "
               "%ld KiB (limit 4096) %s\n",
               packing, reference, ratio, growth, ok ? "ok" : "OVER");
  return ok ? 0 : 1;
}
