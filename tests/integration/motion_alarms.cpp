// The service under the launcher with the modem, a private mosquitto, the
// simulated bike and the IMU peer writing in real time: the telemetry's
// gyro_alarm byte (offset 59) shows no movement while the unlocked bike is
// walked, movement once the motor is locked, a fall when the box is shaken,
// and a fall again after two seconds of a dead sensor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "bike/bike.hpp"
#include "imu/imu_peer.hpp"
#include "modem/modem_peer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using telhub::sim::ImuPeer;
using telhub::sim::Motion;
using telhub::sim::bike::Bike;

class MotionThroughTheLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    imei_ = modem_.get("Imei").value_or("");
    ASSERT_EQ(bike_.command("baud ttyHSL1 port"), "ok 38400");
    ASSERT_EQ(bike_.command("answer 1 011A 00"), "ok");  // the motor unlocked
    imu_.set_motion(Motion::walk);
    imu_.run(true);
    root_.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker_.port()) + "\n");
    root_.install_library();
    launcher_ = std::make_unique<Child>(start_launcher(root_));
    ASSERT_TRUE(broker_.wait_for_log("Sending SUBACK to " + imei_, 180s, 5)) << launcher_->output().substr(0, 4000);
    broker_.subscribe("tv/ebike/devices/" + imei_ + "/common/data/");
  }

  int telemetry_count() {
    const std::string out = broker_.subscriber_output();
    int n = 0;
    for (size_t at = out.find("/common/data/ "); at != std::string::npos; at = out.find("/common/data/ ", at + 1)) ++n;
    return n;
  }
  // The alarm byte of the n-th telemetry frame, -1 when none came in time.
  int gyro_alarm(int n) {
    int value = -1;
    eventually(
        [&] {
          const std::string out = broker_.subscriber_output();
          const std::string topic = "/common/data/ ";
          size_t at = std::string::npos;
          for (int i = 0; i < n; ++i) {
            at = out.find(topic, at == std::string::npos ? 0 : at + 1);
            if (at == std::string::npos) return false;
          }
          const std::string frame = out.substr(at + topic.size(), 120);
          if (frame.size() < 120) return false;
          value = std::stoi(frame.substr(2 * 59, 2), nullptr, 16);
          return true;
        },
        30s);
    return value;
  }
  // The alarm bytes of the next `frames` frames, or-ed.
  int next_alarms(int frames) {
    const int first = telemetry_count() + 1;
    int bits = 0;
    for (int n = first; n < first + frames; ++n) {
      const int value = gyro_alarm(n);
      EXPECT_GE(value, 0) << "frame " << n;
      bits |= value < 0 ? 0 : value;
    }
    return bits;
  }

  Broker broker_;
  TempRoot root_;
  telhub::sim::ModemPeer modem_{root_.root()};
  Bike bike_{root_.root(), false};
  ImuPeer imu_{root_.root()};
  std::string imei_;
  std::unique_ptr<Child> launcher_;
};

TEST_F(MotionThroughTheLauncher, WalkedLockedShakenAndDead) {
  // Walked with the motor unlocked: reported frames carry no alarm.
  gyro_alarm(telemetry_count() + 1);  // the sensor loop runs by now
  EXPECT_EQ(next_alarms(2), 0);

  // Locked (the poller sees it within a round): movement.
  ASSERT_EQ(bike_.command("answer 1 011A 01"), "ok");
  EXPECT_EQ(next_alarms(3) & 0x02, 0x02);

  // Shaken, locked or not: a fall. A frame reports each bit once.
  imu_.set_motion(Motion::shake);
  EXPECT_EQ(next_alarms(2) & 0x01, 0x01);
  ASSERT_EQ(bike_.command("answer 1 011A 00"), "ok");
  imu_.set_motion(Motion::still);
  next_alarms(2);  // the lock bit and the last shake reported
  EXPECT_EQ(next_alarms(1), 0);

  // Two seconds of a dead sensor, then shaking: still a fall.
  imu_.set_value("acc_value", "0 0 0\n");
  std::this_thread::sleep_for(2s);
  imu_.set_value("acc_value", std::nullopt);
  imu_.set_motion(Motion::shake);
  EXPECT_EQ(next_alarms(2) & 0x01, 0x01);
  EXPECT_TRUE(launcher_->running());
}

}  // namespace
