// The MQTT session against a real mosquitto on a loopback port: connect and
// subscriptions as the broker sees them, telemetry and replies on the wire,
// arriving messages, the supervision's reboot rule, and the keep-alive
// bookkeeping fed by the library's own protocol trace.
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/iot_common.hpp"
#include "cloud/mqtt_handle.hpp"
#include <sys/wait.h>
#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "core/dev_ops.hpp"
#include "modem/lte_handle.hpp"
#include "support/test_support.hpp"

namespace {
constexpr const char* kImei = "861234567890123";
std::atomic<int> g_reboots{0};
std::mutex g_received_mutex;
std::vector<std::string> g_received;  // "topic|payload|length"
}  // namespace

// Stand-ins: the modem's IMEI, and the reboot the supervision asks for.
extern "C" int get_imei(char* dst) noexcept {
  std::strcpy(dst, kImei);
  return static_cast<int>(std::strlen(kImei));
}
extern "C" void reboot_system(void) noexcept { ++g_reboots; }
extern "C" int get_iccid(char* dst) noexcept {
  std::strcpy(dst, "89860012345678901234");
  return 20;
}

namespace {

using namespace telhub::test;

#if defined(__SANITIZE_ADDRESS__)
void ignore_leak(void* block) { __lsan_ignore_object(block); }
#else
void ignore_leak(void*) {}
#endif

int record_message(const char* topic, const char* payload, int length) {
  std::lock_guard lock(g_received_mutex);
  g_received.push_back(std::string(topic) + "|" + payload + "|" + std::to_string(length));
  return 1;
}

class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dev_opencpu_register(&dev_opencpu);
    init_mqtt();
  }

  // Points the configuration at the broker (or at a port nobody listens on).
  void configure(int port, const std::string& extra = "") {
    root_.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(port) +
                                         "\nMqttKeepAlive=2\n" + extra);
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  }

  void TearDown() override {
    free_mqtt();
    iniFileFree();
  }

  WorkingRoot root_;
};

TEST_F(Session, ConnectsSubscribesPublishesAndReceives) {
  Broker broker;
  configure(broker.port());
  opencpu_mqtt_recv_register(record_message);

  // The first pass finds no session and builds one.
  check_loop();
  ASSERT_TRUE(eventually([] { return get_mqtt_status() == 1; }, 10s)) << broker.log();
  EXPECT_EQ(get_mqqt_connected(), 1);
  EXPECT_EQ(lte_dial_success.load(), 1);
  ASSERT_TRUE(broker.wait_for_log("Sending SUBACK", 10s, 5));
  const std::string log = broker.log();
  EXPECT_NE(log.find(std::string("as ") + kImei + " (p2, c1, k2, u'ebikeiot')"), std::string::npos) << log;
  size_t at = 0;
  for (const std::string& topic : {"/iotreq/" + std::string(kImei),
                                  "tv/ebike/devices/" + std::string(kImei) + "/extra_data/request/+",
                                  "tv/ebike/devices/" + std::string(kImei) + "/cmd/request/+",
                                  "tv/ebike/devices/" + std::string(kImei) + "/ota/request/+",
                                  "tv/ebike/devices/" + std::string(kImei) + "/adv/request/+"}) {
    at = log.find("\t" + topic + " (QoS 1)", at);
    EXPECT_NE(at, std::string::npos) << topic << " in order in\n" << log;
  }

  // A pass with the session up sends one telemetry frame, QoS 1, not retained.
  broker.subscribe("#");
  check_loop();
  const std::string data_topic = "tv/ebike/devices/" + std::string(kImei) + "/common/data/";
  ASSERT_TRUE(eventually([&] { return broker.subscriber_output().find(data_topic) != std::string::npos; }, 10s));
  EXPECT_NE(broker.log().find("(d0, q1, r0, m"), std::string::npos);
  const std::string out = broker.subscriber_output();
  const std::string frame = out.substr(out.find(data_topic) + data_topic.size() + 1, 120);
  EXPECT_TRUE(frame.starts_with("01010200000000003200")) << frame;
  EXPECT_EQ(frame.substr(44, 2), "00") << frame;        // CSQ: no modem, 0
  EXPECT_EQ(frame.substr(84, 8), "01000100") << frame;  // bytes 42-45

  // Replies on /iotresp/<IMEI>; requests reach the handler as terminated text.
  const std::string reply = "010102";
  EXPECT_EQ(opencpu_mqtt_pub(reply.data(), static_cast<int>(reply.size())), 1);
  ASSERT_TRUE(eventually([&] { return broker.subscriber_output().find("/iotresp/" + std::string(kImei) + " 010102") !=
                                      std::string::npos; },
                         10s))
      << broker.subscriber_output();
  broker.publish("tv/ebike/devices/" + std::string(kImei) + "/cmd/request/77", "0A0B0C");
  ASSERT_TRUE(eventually(
      [] {
        std::lock_guard lock(g_received_mutex);
        return !g_received.empty();
      },
      10s));
  {
    std::lock_guard lock(g_received_mutex);
    EXPECT_EQ(g_received.front(), "tv/ebike/devices/" + std::string(kImei) + "/cmd/request/77|0A0B0C|6");
  }

  // Freed: posting goes to the offline store at once.
  free_mqtt();
  EXPECT_EQ(get_mqtt_status(), 0);
  EXPECT_EQ(get_mqqt_connected(), 0);
  EXPECT_EQ(opencpu_mqtt_post("t", "00", 2), 0);
  EXPECT_EQ(opencpu_mqtt_pub("00", 2), 0);
  opencpu_mqtt_recv_register(nullptr);
}

// The operator's command line against the real session and router: a
// device information request answered, decoded field by field; a box that
// does not answer is a clear line and exit status 1.
TEST_F(Session, CloudCliAsksAndDecodes) {
  Broker broker;
  configure(broker.port());
  dev_mqtt_recv_register(dev_yun_recv_handler);
  check_loop();
  ASSERT_TRUE(eventually([] { return get_mqtt_status() == 1; }, 10s)) << broker.log();
  const std::string port = std::to_string(broker.port());
  Child info({TELHUB_CLOUD_CLI, "--broker", "127.0.0.1:" + port, "info", kImei}, {}, root_.scratch() / "info.txt");
  ASSERT_TRUE(WIFEXITED(info.wait(30s)));
  const std::string out = info.output();
  EXPECT_NE(out.find("frame = extra_data response (162 bytes)"), std::string::npos) << out;
  EXPECT_NE(out.find("iccid = 89860012345678901234"), std::string::npos) << out;
  EXPECT_NE(out.find("model = Hzen20"), std::string::npos) << out;

  Child silent({TELHUB_CLOUD_CLI, "--broker", "127.0.0.1:" + port, "--timeout", "1", "info", "000000000000000"}, {},
               root_.scratch() / "silent.txt");
  const int status = silent.wait(30s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(silent.output().find("no answer from 000000000000000 within 1 s"), std::string::npos) << silent.output();
  dev_mqtt_recv_register(nullptr);
}

TEST_F(Session, WorkingModeZeroConnectsNothing) {
  Broker broker;
  configure(broker.port(), "WorkingMode=0\n");
  for (int pass = 0; pass < 3; ++pass) check_loop();
  EXPECT_EQ(broker.log().find("New connection"), std::string::npos) << broker.log();
  EXPECT_EQ(get_mqtt_status(), 0);
}

// The first pass that finds the session down rebuilds it; the next one,
// whenever it comes, asks for a reboot. Success never resets the count.
TEST_F(Session, SecondFailedPassReboots) {
  configure(free_loopback_port());
  if (telhub::cloud::reboot_counter() == 1) check_mqqt_connected();  // left at 1 by an earlier case
  g_reboots = 0;
  check_loop();
  EXPECT_EQ(g_reboots, 0);
  EXPECT_EQ(telhub::cloud::reboot_counter(), 1);
  check_loop();
  EXPECT_EQ(g_reboots, 1);
  EXPECT_EQ(telhub::cloud::reboot_counter(), 0);
}

// A name that is not loopback is never looked up in a host build: the
// connect fails as against an unreachable server.
TEST_F(Session, HostBuildConnectsToLoopbackOnly) {
  root_.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=mqtt.telhub.example\nMqttPort=1883\n");
  ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  mqtt_info_t settings{};
  ASSERT_EQ(get_mqttinfo(&settings), 1);
  EXPECT_EQ(opencpu_mqtt_connect(&settings), -1);
  std::snprintf(settings.hostip, sizeof settings.hostip, "8.8.8.8");
  EXPECT_EQ(opencpu_mqtt_connect(&settings), -1);
}

// Messages without a payload are consumed too: one left unconsumed would be
// delivered again for ever.
TEST(SessionCallbacks, EveryMessageIsConsumed) {
  // Allocated here, not by the library: its free functions keep their own
  // account of what they handed out and leave these in place, so the leak
  // checker is told they are not ours to free.
  auto* empty = static_cast<MQTTAsync_message*>(std::calloc(1, sizeof(MQTTAsync_message)));
  char* topics[2] = {static_cast<char*>(std::calloc(1, 4)), static_cast<char*>(std::calloc(1, 4))};
  for (void* block : {static_cast<void*>(empty), static_cast<void*>(topics[0]), static_cast<void*>(topics[1])}) {
    ignore_leak(block);
  }
  EXPECT_EQ(MQTT_Message_Arrivd(nullptr, topics[0], 3, empty), 1);
  EXPECT_EQ(MQTT_Message_Arrivd(nullptr, topics[1], 3, nullptr), 1);
}

// The keep-alive bookkeeping reads the library's protocol trace: a frozen
// broker leaves PINGREQs unanswered, a thawed one answers and the count
// starts again. The stock library itself closes the session one and a half
// keep-alives after an unanswered PINGREQ; the time to the loss the service
// sees and the PINGREQs sent by then are recorded.
TEST_F(Session, KeepAliveFollowsTheProtocolTrace) {
  Broker broker;
  configure(broker.port());
  check_loop();
  ASSERT_TRUE(eventually([] { return get_mqtt_status() == 1; }, 10s)) << broker.log();
  ASSERT_TRUE(broker.wait_for_log("Received PINGREQ from " + std::string(kImei), 10s));
  EXPECT_TRUE(eventually([] { return telhub::cloud::pingreq_count() == 0; }, 10s));

  broker.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([] { return telhub::cloud::pingreq_count() >= 1; }, 10s));
  ASSERT_TRUE(eventually([] { return get_mqtt_status() == 0; }, 20s));
  const auto lost_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen);
  const int pings = telhub::cloud::pingreq_count();
  RecordProperty("keepalive_s", 2);
  RecordProperty("loss_after_ms", static_cast<int>(lost_after.count()));
  RecordProperty("unanswered_pingreqs", pings);
  std::printf("frozen broker, keep-alive 2 s: loss after %lld ms, %d PINGREQ unanswered\n",
              static_cast<long long>(lost_after.count()), pings);
  broker.thaw();
}

// More than three PINGREQs without a PINGRESP close the session from the
// service's side; a PINGRESP starts the count again.
TEST_F(Session, MoreThanThreeUnansweredPingsCloseTheSession) {
  Broker broker;
  configure(broker.port());
  check_loop();
  ASSERT_TRUE(eventually([] { return get_mqtt_status() == 1; }, 10s));
  const std::string ping = std::string(kImei) + " -> PINGREQ (0)";
  const std::string pong = std::string(kImei) + " <- PINGRESP";
  reset_pingreq_cnt();
  for (int i = 0; i < 3; ++i) telhub::cloud::on_protocol_trace(ping.c_str());
  telhub::cloud::on_protocol_trace(pong.c_str());
  EXPECT_EQ(telhub::cloud::pingreq_count(), 0);
  for (int i = 0; i < 3; ++i) telhub::cloud::on_protocol_trace(ping.c_str());
  EXPECT_EQ(get_mqtt_status(), 1);
  telhub::cloud::on_protocol_trace(ping.c_str());
  EXPECT_TRUE(eventually([] { return get_mqtt_status() == 0; }, 10s));
  EXPECT_TRUE(broker.wait_for_log("Received DISCONNECT from " + std::string(kImei), 10s)) << broker.log();
  reset_pingreq_cnt();
}

}  // namespace
