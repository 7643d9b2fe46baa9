// Motor-lock commands end to end: the service under the launcher with the
// modem peer, a private mosquitto and the simulated bike (wire at 38400, the
// motor controller answering at once). 200 lock and unlock commands 1.2 s
// apart (the router holds a second after each): publish to response. The
// reference, in the same run: a mosquitto echo round trip on the same broker
// plus the line time of the 12-byte request and the 11-byte reply.
// Goal: the median within 1.5 times the reference. Then the service's CPU
// over 60 s of polling and telemetry: at most 1 % of one core.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bike/bike.hpp"
#include "cloud_end.hpp"
#include "modem/modem_peer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::bench;
using namespace telhub::test;

constexpr int kCommands = 200;
constexpr auto kSpacing = 1200ms;
constexpr auto kCpuWindow = 60s;
// 23 bytes of 10 bits at 38400 baud.
constexpr double kLineMs = 23 * 10 * 1000.0 / 38400;

// A lock (1) or unlock (0) command frame as hex text.
std::string lock_request(uint32_t message_id, bool lock) {
  char text[64];
  std::snprintf(text, sizeof text, "01000000%02X%02X%02X%02X" "05" "0200" "0200" "%02X00", message_id & 0xFF,
                (message_id >> 8) & 0xFF, (message_id >> 16) & 0xFF, message_id >> 24, lock ? 1 : 0);
  return text;
}

}  // namespace

int main() {
  Broker broker;
  TempRoot root;
  telhub::sim::ModemPeer modem(root.root());
  telhub::sim::bike::Bike bike(root.root(), false);
  bike.command("baud ttyHSL1 port");
  root.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker.port()) + "\n");
  root.install_library();
  const std::string imei = modem.get("Imei").value_or("");
  Child launcher = start_launcher(root);
  if (!broker.wait_for_log("Sending SUBACK to " + imei, 180s, 5)) {
    const std::string log = broker.log();
    std::fprintf(stderr, "cloud_lock: the service did not come online\n%s\n%s", log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str(),
                 launcher.output().substr(0, 2000).c_str());
    return 1;
  }
  const pid_t pid = service_pid(root);

  CloudEnd cloud(broker.port());
  const std::string base = "tv/ebike/devices/" + imei + "/cmd/";
  cloud.subscribe(base + "response/bench");
  std::vector<double> times;
  int confirmed = 0;
  for (int i = 0; i < kCommands; ++i) {
    const auto start = Clock::now();
    const bool lock = i % 2 == 0;
    cloud.publish(base + "request/bench", lock_request(0xB0000000u + static_cast<uint32_t>(i), lock));
    if (const auto answer = cloud.next(10s)) {
      times.push_back(ms(Clock::now() - start));
      if (answer->ends_with("0100")) ++confirmed;
    }
    std::this_thread::sleep_until(start + kSpacing);
  }

  const std::vector<double> echo = echo_round_trips(cloud, broker.port(), root, lock_request(0, true), kCommands);

  // Polling and telemetry only: the service's share of one core.
  const double cpu_start = process_cpu_seconds(pid);
  const auto window_start = Clock::now();
  std::this_thread::sleep_for(kCpuWindow);
  const double window = std::chrono::duration<double>(Clock::now() - window_start).count();
  const double cpu_percent = pid > 0 ? 100.0 * (process_cpu_seconds(pid) - cpu_start) / window : -1;

  if (times.size() < kCommands / 2 || echo.size() < kCommands / 2) {
    std::fprintf(stderr, "cloud_lock: too few answers (%zu commands, %zu echo)\n", times.size(), echo.size());
    return 1;
  }
  const double reference = percentile(echo, 0.5) + kLineMs;
  const double ratio = percentile(times, 0.5) / reference;
  const bool ok = ratio <= 1.5 && confirmed == kCommands && cpu_percent >= 0 && cpu_percent <= 1.0;
  std::fprintf(stderr,
               "cloud_lock: p50 %.2f ms p99 %.2f ms (%d/%d confirmed); echo p50 %.2f ms + line %.2f ms; ratio %.2f "
               "(goal <= 1.5); cpu %.3f %% of one core over %.0f s of polling and telemetry (limit 1 %%) %s\n",
               percentile(times, 0.5), percentile(times, 0.99), confirmed, kCommands, percentile(echo, 0.5), kLineMs,
               ratio, cpu_percent, window, ok ? "ok" : "OVER");
  return ok ? 0 : 1;
}
