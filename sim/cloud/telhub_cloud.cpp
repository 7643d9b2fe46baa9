// telhub-cloud: the operator's end of the cloud link.
//
//   telhub-cloud [--broker HOST:PORT] [--timeout S] watch IMEI
//       prints every telemetry frame of the box, field by field
//   telhub-cloud decode HEX [request]
//       names the fields of any frame of the cloud link
//
// The broker defaults to MqttHost/MqttPort of $TELHUB_ROOT/iot/conf/iot.ini.
#include <MQTTAsync.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_frames.hpp"
#include "config/iot_config.hpp"

namespace {

struct Options {
  std::string broker;  // host:port
  int timeout_s = 0;   // 0: until stopped
  std::vector<std::string> words;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: telhub-cloud [--broker HOST:PORT] [--timeout S] watch IMEI\n"
               "       telhub-cloud decode HEX [request]\n");
  std::exit(2);
}

// MqttHost and MqttPort of the device root's configuration, or nothing.
std::string configured_broker() {
  const char* root = std::getenv("TELHUB_ROOT");
  if (root == nullptr || *root == '\0') return {};
  const std::string ini = std::string(root) + "/iot/conf/iot.ini";
  if (iniFileLoad(ini.c_str()) != 1) return {};
  char host[64] = "";
  char port[16] = "";
  iniGetString("IotCfg", "MqttHost", host, sizeof host, "127.0.0.1");
  iniGetString("IotCfg", "MqttPort", port, sizeof port, "1883");
  return std::string(host) + ":" + port;
}

std::vector<uint8_t> from_hex(const std::string& text) {
  std::vector<uint8_t> bytes(text.size() / 2);
  if (telhub::cloud::decode_hex(text, bytes) != bytes.size()) return {};
  return bytes;
}

int decode(const std::string& hex, const std::string& direction) {
  const std::vector<uint8_t> frame = from_hex(hex);
  if (frame.empty()) {
    std::fprintf(stderr, "telhub-cloud: not hex text of whole bytes\n");
    return 1;
  }
  std::fputs(telhub::cloud::describe_frame(frame, direction).c_str(), stdout);
  return 0;
}

std::atomic<bool> g_lost{false};

int on_message(void*, char* topic, int, MQTTAsync_message* message) {
  const std::string text(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  std::printf("--- %s\n", topic);
  const std::vector<uint8_t> frame = from_hex(text);
  std::fputs(frame.empty() ? ("payload = " + text + "\n").c_str() : telhub::cloud::describe_frame(frame).c_str(),
             stdout);
  std::fflush(stdout);
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topic);
  return 1;
}

void on_lost(void*, char*) { g_lost = true; }

int watch(const Options& options, const std::string& imei) {
  const std::string uri = "tcp://" + options.broker;
  const std::string id = "telhub-cloud-" + std::to_string(::getpid());
  MQTTAsync client = nullptr;
  if (MQTTAsync_create(&client, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTASYNC_SUCCESS) {
    std::fprintf(stderr, "telhub-cloud: bad broker %s\n", options.broker.c_str());
    return 1;
  }
  MQTTAsync_setCallbacks(client, nullptr, on_lost, on_message, nullptr);
  static std::string topic;
  topic = "tv/ebike/devices/" + imei + "/common/data/";
  MQTTAsync_connectOptions connect = MQTTAsync_connectOptions_initializer;
  connect.cleansession = 1;
  connect.context = client;
  connect.onSuccess = [](void* context, MQTTAsync_successData*) {
    MQTTAsync_subscribe(context, topic.c_str(), 1, nullptr);
    std::printf("watching %s\n", topic.c_str());
    std::fflush(stdout);
  };
  connect.onFailure = [](void*, MQTTAsync_failureData*) { g_lost = true; };
  if (MQTTAsync_connect(client, &connect) != MQTTASYNC_SUCCESS) return 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_s);
  while (!g_lost && (options.timeout_s == 0 || std::chrono::steady_clock::now() < deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (g_lost) std::fprintf(stderr, "telhub-cloud: no connection to %s\n", options.broker.c_str());
  MQTTAsync_destroy(&client);
  return g_lost ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--broker" && i + 1 < argc) {
      options.broker = argv[++i];
    } else if (arg == "--timeout" && i + 1 < argc) {
      options.timeout_s = std::atoi(argv[++i]);
    } else {
      options.words.push_back(arg);
    }
  }
  if (options.words.empty()) usage();
  const std::string& verb = options.words[0];
  if (verb == "decode" && options.words.size() >= 2) {
    return decode(options.words[1], options.words.size() >= 3 ? options.words[2] : "");
  }
  if (verb == "watch" && options.words.size() == 2) {
    if (options.broker.empty()) options.broker = configured_broker();
    if (options.broker.empty()) options.broker = "127.0.0.1:1883";
    return watch(options, options.words[1]);
  }
  usage();
}
