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
#include "support/test_support.hpp"

// The box's IMEI, as the modem would give it.
extern "C" int get_imei(char* dst) noexcept {
  std::strcpy(dst, "861234567890123");
  return 15;
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kRounds = 100;
constexpr auto kSpacing = 1200ms;

// The cloud's end: one client, a queue of arriving payloads.
class CloudEnd {
 public:
  explicit CloudEnd(int port) {
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    MQTTAsync_create(&client_, uri.c_str(), "bench-cloud", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    MQTTAsync_setCallbacks(client_, this, nullptr, on_message, nullptr);
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.cleansession = 1;
    MQTTAsync_connect(client_, &options);
    telhub::test::eventually([&] { return MQTTAsync_isConnected(client_) != 0; }, 10s);
  }
  ~CloudEnd() { MQTTAsync_destroy(&client_); }
  void subscribe(const std::string& topic) {
    MQTTAsync_subscribe(client_, topic.c_str(), 1, nullptr);
    std::this_thread::sleep_for(200ms);
  }
  void publish(const std::string& topic, const std::string& text) {
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char*>(text.data());
    message.payloadlen = static_cast<int>(text.size());
    message.qos = 1;
    MQTTAsync_sendMessage(client_, topic.c_str(), &message, nullptr);
  }
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, timeout, [&] { return !arrived_.empty(); })) return false;
    arrived_.pop_front();
    return true;
  }

 private:
  static int on_message(void* self, char* topic, int, MQTTAsync_message* message) {
    auto* end = static_cast<CloudEnd*>(self);
    {
      std::lock_guard lock(end->mutex_);
      end->arrived_.emplace_back(static_cast<const char*>(message->payload), message->payloadlen);
    }
    end->wake_.notify_all();
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
  }
  MQTTAsync client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> arrived_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Round-trip times of `rounds` requests, each answered before the next.
std::vector<double> measure(CloudEnd& cloud, const std::string& request_topic, const std::string& text, int rounds,
                            Clock::duration spacing) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    cloud.publish(request_topic, text);
    if (cloud.wait(10s)) times.push_back(ms(Clock::now() - start));
    std::this_thread::sleep_until(start + spacing);
  }
  return times;
}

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
  const std::string port = std::to_string(broker.port());
  const std::string echo_command = "mosquitto_sub -h 127.0.0.1 -p " + port + " -q 1 -t bench/echo/req | mosquitto_pub -h 127.0.0.1 -p " +
                                   port + " -q 1 -l -t bench/echo/resp";
  telhub::test::Child echo({"/bin/sh", "-c", echo_command}, {}, root.scratch() / "echo.txt");
  std::this_thread::sleep_for(500ms);
  cloud.subscribe("bench/echo/resp");
  const std::vector<double> reference = measure(cloud, "bench/echo/req", diagnosis, kRounds, 50ms);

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
