// A cloud command end to end inside one process: a private mosquitto, the
// service's session and router, the lock link and the simulated bike. The
// lock and light commands reach the motor controller as their frames, its
// answer comes back as the command response, and the next telemetry frame
// carries the bike's values and the lock bit. (tests/integration/ecu_link.cpp
// runs the same path through the launcher with the modem peer; here the
// IMEI comes from a stand-in.)
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "bike/bike.hpp"
#include "bikebus/bus_link.hpp"
#include "bikebus/iotsdk_ecu.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "cloud/iot_common.hpp"
#include "cloud/mqtt_handle.hpp"
#include "config/iot_config.hpp"
#include "core/dev_ops.hpp"
#include "support/test_support.hpp"

namespace {
constexpr const char* kImei = "861234567890123";
}  // namespace

// The modem's IMEI (no modem peer in this process).
extern "C" int get_imei(char* dst) noexcept {
  std::strcpy(dst, kImei);
  return static_cast<int>(std::strlen(kImei));
}

namespace {

using namespace telhub::test;
using telhub::bikebus::lock_link;
using telhub::bikebus::mcu_link;
using telhub::sim::bike::Bike;
using telhub::sim::bike::Bytes;
using telhub::sim::bike::make_frame;
using telhub::sim::bike::to_hex;

const std::string kBase = std::string("tv/ebike/devices/") + kImei;

// A command request frame: version, message id 11 22 33 44, target 5, the
// CmdId and the body.
std::string command_hex(int cmd_id, const std::string& body_hex) {
  char head[64];
  std::snprintf(head, sizeof head, "0100000011223344" "05" "%02X%02X" "%02X00", cmd_id & 0xFF, cmd_id >> 8,
                static_cast<unsigned>(body_hex.size() / 2));
  return head + body_hex;
}

class CloudLock : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("/iot/conf/iot.ini",
                "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker_.port()) + "\n");
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
    bike_ = std::make_unique<Bike>(root_.root(), false);
    ASSERT_EQ(cmd("baud ttyHSL1 port"), "ok 38400");
    dev_opencpu_register(&dev_opencpu);
    init_mqtt();
    init_torva_handle();
    dev_mqtt_recv_register(dev_yun_recv_handler);
    ASSERT_EQ(init_mcu_usart(), 1);
    // The poller may ask its first question before it is stopped: it goes
    // unanswered, and the bike has taken it once a later frame came through.
    ASSERT_EQ(cmd("node 1 silent on"), "ok");
    ASSERT_EQ(init_lock_usart(), 1);
    com_uart_read_thread_destroy();
    const Bytes marker = make_frame(0x09, 0x06, 0x0001, "");
    ASSERT_EQ(lock_write_com(reinterpret_cast<const uint8_t*>(marker.data()), static_cast<int>(marker.size())),
              static_cast<int>(marker.size()));
    ASSERT_EQ(cmd("wait ttyHSL1 0209 3000"), "ok " + to_hex(marker));
    ASSERT_EQ(cmd("node 1 silent off"), "ok");
    dev_GD32_recv_register(dev_GD32_recv_handler);
    telhub::bikebus::clear_field8_bits(0xFF);
    check_loop();
    ASSERT_TRUE(eventually([] { return get_mqtt_status() == 1; }, 10s)) << broker_.log();
    ASSERT_TRUE(broker_.wait_for_log("Sending SUBACK to " + std::string(kImei), 10s, 5));
    broker_.subscribe(kBase + "/#");
  }
  void TearDown() override {
    free_mqtt();
    dev_mqtt_recv_register(nullptr);
    lock_link().stop();
    mcu_link().stop();
    lock_usart_CloseCom();
    CloseMCUCom();
    dev_GD32_recv_register(nullptr);
    dev_opencpu_unregister();
    iniFileFree();
  }

  std::string cmd(const std::string& line) { return bike_->command(line); }

  // The payload of the count-th message on the topic, once it came.
  std::string message(const std::string& topic, int count = 1) {
    std::string payload;
    eventually(
        [&] {
          const std::string out = broker_.subscriber_output();
          size_t at = std::string::npos;
          for (int i = 0; i < count; ++i) {
            at = out.find(topic + " ", at == std::string::npos ? 0 : at + 1);
            if (at == std::string::npos) return false;
          }
          const size_t start = at + topic.size() + 1;
          payload = out.substr(start, out.find('\n', start) - start);
          return true;
        },
        20s);
    return payload;
  }

  // Sends a command under a fresh request id; the hex payload of its answer.
  std::string command(int cmd_id, const std::string& body_hex) {
    const std::string id = "r" + std::to_string(++requests_);
    broker_.publish(kBase + "/cmd/request/" + id, command_hex(cmd_id, body_hex));
    return message(kBase + "/cmd/response/" + id);
  }

  Broker broker_;
  WorkingRoot root_;
  std::unique_ptr<Bike> bike_;
  int requests_ = 0;
};

TEST_F(CloudLock, ALockCommandTurnsTheMotorAndTheNextTelemetryShowsIt) {
  EXPECT_EQ(command(2, "0100"), "01010200112233440502000200" "0100");
  EXPECT_EQ(cmd("wait ttyHSL1 020102 3000"), "ok 02 01 02 1A 01 02 00 01 00 80 FE 03");
  EXPECT_NE(cmd("state").find("bike.locked=1"), std::string::npos) << cmd("state");

  // A poll pass, then telemetry: the bike's values at their offsets, the
  // lock bit (and main power) in Field8.
  {
    ManualSteadyClock clock;
    GD_uart_read();
  }
  ASSERT_TRUE(eventually(
      [] {
        mc_info_t r;
        get_mc_info_t(&r);
        return r.BatteryCapacity == 1218;
      },
      10s));
  ASSERT_EQ(post_iot_common_data_message(), 1);
  const std::string frame = message(kBase + "/common/data/");
  ASSERT_EQ(frame.size(), 120u) << frame;
  EXPECT_EQ(frame.substr(2 * 23, 8), "45230100") << "odo";
  EXPECT_EQ(frame.substr(2 * 27, 4), "4500") << "range";
  EXPECT_EQ(frame.substr(2 * 41, 2), "03") << "support level";
  EXPECT_EQ(frame.substr(2 * 48, 12), "57F30F000019") << "charge, voltage, current, temperature";
  EXPECT_EQ(frame.substr(2 * 54, 8), "C2040000") << "capacity";
  EXPECT_EQ(frame.substr(2 * 58, 2), "03") << "main power and motor locked";

  // Unlocked and the light on: the light's frame and its answer.
  EXPECT_EQ(command(2, "0000"), "01010200112233440502000200" "0100");
  EXPECT_EQ(command(3, "0100"), "01010200112233440503000200" "0100");
  EXPECT_EQ(cmd("wait ttyHSL1 02010219 3000"), "ok 02 01 02 19 01 02 00 01 00 60 30 03");
  EXPECT_NE(cmd("state").find("bike.locked=0 bike.light=1"), std::string::npos) << cmd("state");
}

TEST_F(CloudLock, ASilentMotorAnswersZeroAfterThreeRequests) {
  ASSERT_EQ(cmd("node 1 silent on"), "ok");
  std::string answer;
  {
    ManualSteadyClock clock;
    answer = command(2, "0100");
    EXPECT_GE(clock.elapsed(), 6s);
  }
  EXPECT_EQ(answer, "01010200112233440502000200" "0000");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cmd("wait ttyHSL1 020102 3000"), "ok 02 01 02 1A 01 02 00 01 00 80 FE 03") << "request " << i;
  }
  EXPECT_EQ(cmd("wait ttyHSL1 020102 300"), "timeout");
}

TEST_F(CloudLock, AStrayDuringALockCommandDoesNotConfirmIt) {
  ASSERT_EQ(cmd("answer 1 011A 00"), "ok");
  ASSERT_EQ(cmd("node 1 stray 02 02 01 03 00 01 00 01 4E 1D 03"), "ok");
  EXPECT_EQ(command(2, "0100"), "01010200112233440502000200" "0000");
}

}  // namespace
