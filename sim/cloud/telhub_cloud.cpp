// telhub-cloud: the operator's end of the cloud link.
//
//   telhub-cloud [--broker HOST:PORT] [--timeout S] watch IMEI
//       prints every telemetry frame of the box, field by field
//   telhub-cloud [...] cmd IMEI lock|unlock|light on|off|bike on|off|diag HEX
//   telhub-cloud [...] info IMEI
//   telhub-cloud [...] ota IMEI TARGET URL
//       sends a request with a fresh message id and request id, waits for
//       the answer and prints it decoded (a time-out prints a line, exit 1)
//   telhub-cloud decode HEX [request]
//       names the fields of any frame of the cloud link
//
// The broker defaults to MqttHost/MqttPort of $TELHUB_ROOT/iot/conf/iot.ini.
#include <MQTTAsync.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cloud/cloud_frames.hpp"
#include "config/iot_config.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Command-line settings: the broker, the answer time-out, and every word that is not a flag, kept
// in order with the verb first and the IMEI second. Flags may stand anywhere among the words.
struct Options {
  std::string broker;  // host:port
  int timeout_s = -1;  // -1: the command's default; 0: until stopped
  std::vector<std::string> words;
};

// Prints the forms of the command to standard error and ends the process with status 2, so callers
// need no return path after it.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: telhub-cloud [--broker HOST:PORT] [--timeout S] watch IMEI\n"
               "       telhub-cloud [--broker HOST:PORT] [--timeout S] cmd IMEI lock|unlock|light on|off|bike "
               "on|off|diag HEX\n"
               "       telhub-cloud [--broker HOST:PORT] [--timeout S] info IMEI\n"
               "       telhub-cloud [--broker HOST:PORT] [--timeout S] ota IMEI TARGET URL\n"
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

// Text of odd length, or text for which decode_hex reports fewer bytes than half its length, gives
// nothing, so "abc" is refused before decoding is tried.
std::optional<Bytes> from_hex(const std::string& text) {
  Bytes bytes(text.size() / 2);
  if (text.size() % 2 != 0 || telhub::cloud::decode_hex(text, bytes) != bytes.size()) return std::nullopt;
  return bytes;
}

// Two characters per byte, filled in by encode_hex; this is the form in which frames travel as
// MQTT payloads.
std::string to_hex(const Bytes& bytes) {
  std::string text(bytes.size() * 2, '\0');
  telhub::cloud::encode_hex(bytes, text);
  return text;
}

// One connection to the broker with a queue of the messages that arrive.
class Link {
 public:
  // The client id carries the process id so that two runs at once do not share an id on the
  // broker. If the client cannot be created, client_ stays null and state_ stays 0, so
  // wait_connected runs out its time and returns false. Callbacks are set before connecting so
  // that no message or loss goes unseen.
  explicit Link(const std::string& broker) {
    const std::string uri = "tcp://" + broker;
    const std::string id = "telhub-cloud-" + std::to_string(::getpid());
    if (MQTTAsync_create(&client_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS) {
      return;
    }
    MQTTAsync_setCallbacks(client_, this, on_lost, on_message, nullptr);
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.cleansession = 1;
    options.context = this;
    // These run on the MQTT library's thread, and set_state wakes whoever waits in wait_connected
    // or next.
    options.onSuccess = [](void* self, MQTTAsync_successData*) { static_cast<Link*>(self)->set_state(1); };
    options.onFailure = [](void* self, MQTTAsync_failureData*) { static_cast<Link*>(self)->set_state(-1); };
    if (MQTTAsync_connect(client_, &options) != MQTTASYNC_SUCCESS) set_state(-1);
  }
  ~Link() {
    if (client_ != nullptr) MQTTAsync_destroy(&client_);
  }

  // False both when the connection failed or was lost (-1) and when nothing was heard before the
  // time-out (0).
  bool wait_connected(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, timeout, [&] { return state_ != 0; });
    return state_ == 1;
  }
  // Subscribes with QoS 1 and waits up to ten seconds for the broker's acknowledgement. No failure
  // callback is set, so a refused subscription shows up as that time-out.
  bool subscribe(const std::string& topic) {
    MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
    options.context = this;
    options.onSuccess = [](void* self, MQTTAsync_successData*) { static_cast<Link*>(self)->set_subscribed(); };
    if (MQTTAsync_subscribe(client_, topic.c_str(), 1, &options) != MQTTASYNC_SUCCESS) return false;
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, 10s, [&] { return subscribed_; });
  }
  // QoS 1 with no completion callback: true means the library accepted the message for sending,
  // not that the broker has it.
  bool publish(const std::string& topic, const std::string& text) {
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char*>(text.data());
    message.payloadlen = static_cast<int>(text.size());
    message.qos = 1;
    return MQTTAsync_sendMessage(client_, topic.c_str(), &message, nullptr) == MQTTASYNC_SUCCESS;
  }
  // The next message (topic, payload), or nothing once the deadline passed
  // or the connection was lost.
  std::optional<std::pair<std::string, std::string>> next(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Messages already queued are still handed out after the connection was lost; nothing is
    // returned only when the queue is empty.
    wake_.wait_until(lock, deadline, [&] { return !messages_.empty() || state_ < 0; });
    if (messages_.empty()) return std::nullopt;
    auto message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }
  bool lost() {
    std::lock_guard lock(mutex_);
    return state_ < 0;
  }

 private:
  void set_state(int state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    wake_.notify_all();
  }
  void set_subscribed() {
    std::lock_guard lock(mutex_);
    subscribed_ = true;
    wake_.notify_all();
  }
  static void on_lost(void* self, char*) { static_cast<Link*>(self)->set_state(-1); }
  // Copies topic and payload into the queue under the lock, then frees the library's copies.
  // Returning 1 tells the library the message has been handled.
  static int on_message(void* self, char* topic, int, MQTTAsync_message* message) {
    auto* link = static_cast<Link*>(self);
    {
      std::lock_guard lock(link->mutex_);
      link->messages_.emplace_back(topic, std::string(static_cast<const char*>(message->payload),
                                                      static_cast<size_t>(message->payloadlen)));
      link->wake_.notify_all();
    }
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
  }

  MQTTAsync client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  int state_ = 0;  // 0 connecting, 1 connected, -1 failed or lost
  bool subscribed_ = false;
  std::deque<std::pair<std::string, std::string>> messages_;
};

// Payloads are expected to be hex text of a frame, and anything else is printed as it came.
void print_frame(const std::string& topic, const std::string& payload) {
  std::printf("--- %s\n", topic.c_str());
  const std::optional<Bytes> frame = from_hex(payload);
  std::fputs(frame ? telhub::cloud::describe_frame(*frame).c_str() : ("payload = " + payload + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// direction is passed on to describe_frame as given, or as the empty string when the command line
// has no third word.
int decode(const std::string& hex, const std::string& direction) {
  const std::optional<Bytes> frame = from_hex(hex);
  if (!frame || frame->empty()) {
    std::fprintf(stderr, "telhub-cloud: not hex text of whole bytes\n");
    return 1;
  }
  std::fputs(telhub::cloud::describe_frame(*frame, direction).c_str(), stdout);
  return 0;
}

// Prints every frame on the box's data topic until the deadline. A timeout_s of 0 means no
// deadline, so only a lost connection or a signal ends the watch.
int watch(Link& link, const std::string& imei, int timeout_s) {
  const std::string topic = "tv/ebike/devices/" + imei + "/common/data/";
  if (!link.subscribe(topic)) return 1;
  std::printf("watching %s\n", topic.c_str());
  std::fflush(stdout);
  const auto deadline = timeout_s > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s)
                                      : std::chrono::steady_clock::time_point::max();
  while (!link.lost()) {
    // Waiting at most a second at a time lets the loop notice the deadline and a lost connection
    // even when no frame comes.
    const auto message = link.next(std::min(deadline, std::chrono::steady_clock::now() + 1s));
    if (message) print_frame(message->first, message->second);
    if (std::chrono::steady_clock::now() >= deadline) return 0;
  }
  std::fprintf(stderr, "telhub-cloud: connection lost\n");
  return 1;
}

// A request frame of the cloud: kind and bytes, or nothing for bad words.
struct Request {
  std::string kind;  // cmd, extra_data, ota
  Bytes frame;
};

// Four fixed bytes followed by the message id, low byte first: message id 0x11223344 gives 01 00
// 00 00 44 33 22 11.
Bytes head(uint32_t message_id) {
  Bytes frame{0x01, 0x00, 0x00, 0x00};
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(message_id >> (8 * i)));
  return frame;
}

// w holds the verb, the IMEI and the verb's operands. A wrong count or an unknown word gives
// nothing, which ask turns into the usage text.
std::optional<Request> build_request(const std::vector<std::string>& w, uint32_t message_id) {
  const std::string& verb = w[0];
  if (verb == "info" && w.size() == 2) return Request{"extra_data", head(message_id)};
  if (verb == "ota" && w.size() == 4) {
    Bytes frame = head(message_id);
    // TARGET is kept to the low byte of its number, and the URL length follows low byte first,
    // then the URL's characters last to first: URL "ab" adds 02 00 62 61.
    frame.push_back(static_cast<uint8_t>(std::atoi(w[2].c_str())));
    const std::string& url = w[3];
    frame.push_back(static_cast<uint8_t>(url.size()));
    frame.push_back(static_cast<uint8_t>(url.size() >> 8));
    frame.insert(frame.end(), url.rbegin(), url.rend());  // the URL travels reversed
    return Request{"ota", frame};
  }
  if (verb != "cmd" || w.size() < 3) return std::nullopt;
  uint16_t cmd_id = 0;
  Bytes body;
  const std::string& what = w[2];
  const std::string arg = w.size() > 3 ? w[3] : "";
  if (what == "lock" || what == "unlock") {
    cmd_id = 2;
    body = {static_cast<uint8_t>(what == "lock" ? 1 : 0), 0x00};
  } else if (what == "light" && (arg == "on" || arg == "off")) {
    cmd_id = 3;
    body = {static_cast<uint8_t>(arg == "on" ? 1 : 0), 0x00};
  } else if (what == "bike" && (arg == "on" || arg == "off")) {
    cmd_id = 1;
    body = {static_cast<uint8_t>(arg == "on" ? 1 : 0), 0x00};
  } else if (what == "diag" && from_hex(arg) && !arg.empty()) {
    cmd_id = 1001;
    body = *from_hex(arg);
  } else {
    return std::nullopt;
  }
  // For "cmd IMEI lock" the frame is the head followed by 05 02 00 02 00 01 00: address, command
  // id 2 low byte first, body length 2 low byte first, then the body.
  Bytes frame = head(message_id);
  frame.push_back(0x05);  // target address
  frame.push_back(static_cast<uint8_t>(cmd_id));
  frame.push_back(static_cast<uint8_t>(cmd_id >> 8));
  frame.push_back(static_cast<uint8_t>(body.size()));
  frame.push_back(static_cast<uint8_t>(body.size() >> 8));
  frame.insert(frame.end(), body.begin(), body.end());
  return Request{"cmd", frame};
}

// Subscribes to the response topic before publishing, so that an answer arriving at once is not
// missed. The first message to arrive is taken as the answer.
int ask(Link& link, const std::vector<std::string>& words, int timeout_s) {
  std::random_device seed;
  const uint32_t message_id = seed();
  const std::optional<Request> request = build_request(words, message_id);
  if (!request) usage();
  const std::string& imei = words[1];
  // The request id ties request and response topics together: process 4242 with message id
  // 123456789 gives "tc4242x56789".
  const std::string id = "tc" + std::to_string(::getpid()) + "x" + std::to_string(message_id % 100000);
  const std::string base = "tv/ebike/devices/" + imei + "/" + request->kind;
  if (!link.subscribe(base + "/response/" + id)) return 1;
  if (!link.publish(base + "/request/" + id, to_hex(request->frame))) {
    std::fprintf(stderr, "telhub-cloud: publish failed\n");
    return 1;
  }
  std::printf("sent %s/request/%s\n", base.c_str(), id.c_str());
  std::fflush(stdout);
  // The response topic is this run's only subscription, so the next message is the answer. A
  // time-out of 0 gives a deadline already passed, so unless a message is already queued there is
  // no answer.
  const auto message = link.next(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s));
  if (!message) {
    std::printf("no answer from %s within %d s\n", imei.c_str(), timeout_s);
    return 1;
  }
  print_frame(message->first, message->second);
  return 0;
}

}  // namespace

// Words that are not --broker or --timeout with a value are collected in order, so "--timeout 5"
// may follow the IMEI.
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
  // decode works offline and needs neither a broker nor a root.
  if (verb == "decode" && options.words.size() >= 2) {
    return decode(options.words[1], options.words.size() >= 3 ? options.words[2] : "");
  }
  if (options.words.size() < 2 || (verb != "watch" && verb != "cmd" && verb != "info" && verb != "ota")) usage();
  if (options.broker.empty()) options.broker = configured_broker();
  if (options.broker.empty()) options.broker = "127.0.0.1:1883";
  Link link(options.broker);
  if (!link.wait_connected(10s)) {
    std::fprintf(stderr, "telhub-cloud: no connection to %s\n", options.broker.c_str());
    return 1;
  }
  // watch defaults to no deadline, while requests default to 600 seconds for ota and 20 for the
  // others. An explicit --timeout wins in both cases.
  if (verb == "watch") return watch(link, options.words[1], options.timeout_s < 0 ? 0 : options.timeout_s);
  const int timeout = options.timeout_s >= 0 ? options.timeout_s : verb == "ota" ? 600 : 20;
  return ask(link, options.words, timeout);
}
