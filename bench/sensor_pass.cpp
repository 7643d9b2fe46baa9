// The sensor loop on the IMU peer's files (walking the bike, written in real
// time): the mean time of one pass (64 value reads and a temperature, two
// filter steps) against its 100 ms period, limit 0.1; and the CPU the loop's
// own thread uses over 10 s of passes, limit 0.05 of one core.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "imu/imu_peer.hpp"
#include "sensors/sensor_handle.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace telhub::test;

constexpr int kPasses = 300;
constexpr auto kLoopMeasured = 10s;
constexpr double kPassLimit = 0.1;
constexpr double kCpuLimit = 0.05;

// User plus system CPU seconds of this process's thread with that name; -1
// when there is none.
double thread_cpu_seconds(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  double seconds = -1;
  while (dirent* entry = readdir(dir)) {
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(task + "/comm");
    std::string found;
    if (!std::getline(comm, found) || found != name) continue;
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the closing parenthesis of the name: state is field 3,
    // utime 14, stime 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks[2] = {0, 0};
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) ticks[0] = std::stol(field);
      if (i == 15) ticks[1] = std::stol(field);
    }
    seconds = static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(dir);
  return seconds;
}

}  // namespace

int main() {
  WorkingRoot root;
  telhub::sim::ImuPeer imu(root.root());
  imu.set_motion(telhub::sim::Motion::walk);
  imu.run(true);
  if (sensor_mdm_init() != 1) {
    std::printf("sensor_pass: FAIL no sensors found\n");
    return 1;
  }

  // Passes timed on this thread while the loop waits out its first 10 s.
  sensor_handle_thread_destroy();
  int skipped = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPasses; ++i) skipped += telhub::sensors::sensor_pass() ? 0 : 1;
  const double pass_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kPasses;
  const double pass_ratio = pass_seconds / 0.1;

  // The loop's own thread: its first wait, then 10 s of passes.
  sensor_handle_thread_create();
  std::this_thread::sleep_for(10s + 200ms);
  const double cpu_before = thread_cpu_seconds("sensor_loop");
  std::this_thread::sleep_for(kLoopMeasured);
  const double cpu_after = thread_cpu_seconds("sensor_loop");
  sensor_handle_thread_destroy();
  const double cores = (cpu_after - cpu_before) / std::chrono::duration<double>(kLoopMeasured).count();

  const bool ok = pass_ratio <= kPassLimit && cpu_before >= 0 && cores <= kCpuLimit && skipped == 0;
  std::printf("sensor_pass: %s mean pass %.3f ms / 100 ms period = %.4f (limit %.2f), loop CPU %.4f core (limit %.2f), "
              "%d passes, %d skipped\n",
              ok ? "PASS" : "FAIL", pass_seconds * 1000, pass_ratio, kPassLimit, cores, kCpuLimit, kPasses, skipped);
  return ok ? 0 : 1;
}
