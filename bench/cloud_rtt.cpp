// Round trips of diagnosis commands through a private mosquitto: the cloud
// publishes a request, the service routes it, answers it and the answer
// comes back (QoS 1 both ways), 100 times 1.2 s apart (the router holds a
// second after each command). The reference, in the same run on the same
// broker, is a plain echo: mosquitto_sub -q 1 | mosquitto_pub -l -q 1.
// Goal: the diagnosis median within 1.5 times the echo's.
#include <MQTTAsync.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/iot_common.hpp"
#include "cloud/mqtt_handle.hpp"
#include "config/iot_config.hpp"
#include "core/dev_ops.hpp"
#include "cloud_end.hpp"
#include "support/test_support.hpp"

// The box's IMEI, as the modem would give it.
extern "C" int get_imei(char* dst) noexcept {
  std::strcpy(dst, "861234567890123");
  return 15;
}

namespace {

using namespace telhub::bench;
constexpr int kRounds = 100;
constexpr auto kSpacing = 1200ms;

}  // namespace

int main() {
  telhub::test::Broker broker;
  telhub::test::WorkingRoot root;
  root.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker.port()) + "\n");
  iniFileLoad("iot/conf/iot.ini");
  dev_opencpu_register(&dev_opencpu);
  init_mqtt();
  init_torva_handle();
  dev_mqtt_recv_register(dev_yun_recv_handler);
  std::freopen("/dev/null", "w", stdout);  // the service's console
  check_loop();
  if (!telhub::test::eventually([] { return get_mqtt_status() == 1; }, 10s)) {
    std::fprintf(stderr, "cloud_rtt: the service did not connect\n");
    return 1;
  }

  CloudEnd cloud(broker.port());
  const std::string base = "tv/ebike/devices/861234567890123/cmd/";
  cloud.subscribe(base + "response/bench");
  const std::string diagnosis = "0100000011223344" "05" "E903" "0400" "DEADBEEF";
  const std::vector<double> service = measure(cloud, base + "request/bench", diagnosis, kRounds, kSpacing);

  // The echo: the same broker, a request topic piped back to a response topic.
  const std::vector<double> reference = echo_round_trips(cloud, broker.port(), root, diagnosis, kRounds);

  if (service.size() < kRounds / 2 || reference.size() < kRounds / 2) {
    std::fprintf(stderr, "cloud_rtt: too few answers (%zu service, %zu echo)\n", service.size(), reference.size());
    return 1;
  }
  const double ratio = percentile(service, 0.5) / percentile(reference, 0.5);
  std::fprintf(stderr,
               "cloud_rtt: diagnosis p50 %.2f ms p99 %.2f ms (%zu/%d); echo p50 %.2f ms p99 %.2f ms; ratio %.2f "
               "(goal <= 1.5) %s\n",
               percentile(service, 0.5), percentile(service, 0.99), service.size(), kRounds,
               percentile(reference, 0.5), percentile(reference, 0.99), ratio, ratio <= 1.5 ? "ok" : "OVER");
  return ratio <= 1.5 ? 0 : 1;
}
