#pragma once
// What the cloud-side benchmarks share: the cloud's MQTT end (one client, a
// queue of arriving payloads), timing helpers and the mosquitto echo that
// serves as the reference round trip on the same broker.
#include <MQTTAsync.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace telhub::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
    test::eventually([&] { return MQTTAsync_isConnected(client_) != 0; }, 10s);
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
  bool wait(std::chrono::milliseconds timeout) { return next(timeout).has_value(); }
  // The next payload, or nothing on time-out.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, timeout, [&] { return !arrived_.empty(); })) return std::nullopt;
    std::string payload = std::move(arrived_.front());
    arrived_.pop_front();
    return payload;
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

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Round-trip times of `rounds` requests, each answered before the next.
inline std::vector<double> measure(CloudEnd& cloud, const std::string& request_topic, const std::string& text,
                                   int rounds, Clock::duration spacing) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    cloud.publish(request_topic, text);
    if (cloud.wait(10s)) times.push_back(ms(Clock::now() - start));
    std::this_thread::sleep_until(start + spacing);
  }
  return times;
}

// The reference: on the same broker, a request topic piped back to a
// response topic (mosquitto_sub -q 1 | mosquitto_pub -l -q 1), `rounds`
// round trips of text 50 ms apart.
inline std::vector<double> echo_round_trips(CloudEnd& cloud, int port, const test::TempRoot& scratch,
                                            const std::string& text, int rounds) {
  const std::string p = std::to_string(port);
  const std::string command = "mosquitto_sub -h 127.0.0.1 -p " + p + " -q 1 -t bench/echo/req | mosquitto_pub -h 127.0.0.1 -p " +
                              p + " -q 1 -l -t bench/echo/resp";
  test::Child echo({"/bin/sh", "-c", command}, {}, scratch.scratch() / "echo.txt");
  std::this_thread::sleep_for(500ms);
  cloud.subscribe("bench/echo/resp");
  return measure(cloud, "bench/echo/req", text, rounds, 50ms);
}

}  // namespace telhub::bench
