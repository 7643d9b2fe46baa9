// The service idle-connected: through the launcher with a private mosquitto
// and the modem peer, online and sending telemetry every 10 s, for five
// minutes. Limits: CPU at most 1 % of one core, private memory at most 8 MB,
// and no growth of private memory from the first minute to the last.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "modem/modem_peer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace telhub::test;

constexpr auto kMeasured = 5min;

// Private (clean and dirty) memory of a process, in KiB.
long private_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long total = 0;
  for (std::string line; std::getline(in, line);) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "Private_Clean: %ld kB", &kib) == 1 ||
        std::sscanf(line.c_str(), "Private_Dirty: %ld kB", &kib) == 1) {
      total += kib;
    }
  }
  return total;
}

}  // namespace

int main() {
  Broker broker;
  TempRoot root;
  root.install_library();
  telhub::sim::ModemPeer modem(root.root());
  root.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker.port()) + "\n");
  const std::string imei = modem.get("Imei").value_or("");
  Child launcher = start_launcher(root);
  if (!broker.wait_for_log("Sending SUBACK to " + imei, 120s, 5)) {
    std::fprintf(stderr, "idle: the service did not come online\n%s", launcher.output().substr(0, 2000).c_str());
    return 1;
  }
  const pid_t pid = service_pid(root);
  if (pid <= 0) {
    std::fprintf(stderr, "idle: no service pid in the journal\n");
    return 1;
  }
  std::this_thread::sleep_for(1min);
  const double cpu_start = process_cpu_seconds(pid);
  const long first_minute = private_kib(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasured - 1min);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu_percent = 100.0 * (process_cpu_seconds(pid) - cpu_start) / elapsed;
  const long last_minute = private_kib(pid);
  const int frames = [&] {
    int n = 0;
    const std::string log = broker.log();
    for (size_t at = log.find("/common/data/"); at != std::string::npos; at = log.find("/common/data/", at + 1)) ++n;
    return n;
  }();
  const bool ok = cpu_percent <= 1.0 && last_minute <= 8 * 1024 && last_minute <= first_minute;
  std::fprintf(stderr,
               "idle: cpu %.3f %% of one core (limit 1 %%), private %ld KiB after 1 min, %ld KiB after %lld min "
               "(limit 8192, no growth), %d telemetry publishes seen %s\n",
               cpu_percent, first_minute, last_minute,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(kMeasured).count()), frames,
               ok ? "ok" : "OVER");
  return ok ? 0 : 1;
}
