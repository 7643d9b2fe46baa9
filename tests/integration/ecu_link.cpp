// The service under the launcher with the modem, a private mosquitto and the
// simulated bike: lock and light commands from telhub-cloud reach the motor
// controller as their frames and come back as responses, the telemetry that
// follows carries the bike's values and the lock bit, and neither a stray
// frame nor a silent motor controller makes a command succeed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "bike/bike.hpp"
#include "modem/modem_peer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using telhub::sim::bike::Bike;

class EcuThroughTheLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    imei_ = modem_.get("Imei").value_or("");
    ASSERT_EQ(cmd("baud ttyHSL1 port"), "ok 38400");
    root_.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker_.port()) + "\n");
    root_.install_library();
    launcher_ = std::make_unique<Child>(start_launcher(root_));
    ASSERT_TRUE(broker_.wait_for_log("Sending SUBACK to " + imei_, 180s, 5)) << launcher_->output().substr(0, 4000);
    broker_.subscribe("tv/ebike/devices/" + imei_ + "/common/data/");
  }

  std::string cmd(const std::string& line) { return bike_.command(line); }

  // telhub-cloud's decoded answer to a command.
  std::string cloud(const std::string& what) {
    std::vector<std::string> argv{TELHUB_CLOUD_CLI, "--broker", "127.0.0.1:" + std::to_string(broker_.port()), "cmd",
                                  imei_};
    for (size_t at = 0, next; at < what.size(); at = next + 1) {
      next = what.find(' ', at);
      if (next == std::string::npos) next = what.size();
      argv.push_back(what.substr(at, next - at));
    }
    Child client(argv, {}, root_.scratch() / ("cloud-" + std::to_string(++clients_) + ".txt"));
    const int status = client.wait(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client.output();
    return client.output();
  }

  // The n-th telemetry frame seen by the subscriber, as hex.
  std::string telemetry(int n) {
    std::string frame;
    const std::string topic = "tv/ebike/devices/" + imei_ + "/common/data/ ";
    eventually(
        [&] {
          const std::string out = broker_.subscriber_output();
          size_t at = 0;
          for (int i = 0; i < n; ++i) {
            at = out.find(topic, i == 0 ? 0 : at + 1);
            if (at == std::string::npos) return false;
          }
          frame = out.substr(at + topic.size(), 120);
          return frame.size() == 120;
        },
        30s);
    return frame;
  }
  int telemetry_count() {
    const std::string out = broker_.subscriber_output();
    int n = 0;
    for (size_t at = out.find("/common/data/ "); at != std::string::npos; at = out.find("/common/data/ ", at + 1)) ++n;
    return n;
  }

  Broker broker_;
  TempRoot root_;
  telhub::sim::ModemPeer modem_{root_.root()};
  Bike bike_{root_.root(), false};
  std::string imei_;
  std::unique_ptr<Child> launcher_;
  int clients_ = 0;
};

TEST_F(EcuThroughTheLauncher, LockAndLightCommandsAndTheTelemetryAfter) {
  EXPECT_NE(cloud("lock").find("data = 0100"), std::string::npos);
  EXPECT_EQ(cmd("wait ttyHSL1 020102 5000"), "ok 02 01 02 1A 01 02 00 01 00 80 FE 03");
  EXPECT_NE(cmd("state").find("bike.locked=1"), std::string::npos);
  // The next telemetry frame: the polled values and the lock bit.
  const std::string frame = telemetry(telemetry_count() + 1);
  EXPECT_EQ(frame.substr(2 * 23, 8), "45230100") << frame;
  EXPECT_EQ(frame.substr(2 * 48, 2), "57") << frame;
  EXPECT_EQ(std::stoi(frame.substr(2 * 58, 2), nullptr, 16) & 0x02, 0x02) << frame;

  EXPECT_NE(cloud("light on").find("data = 0100"), std::string::npos);
  EXPECT_EQ(cmd("wait ttyHSL1 02010219 5000"), "ok 02 01 02 19 01 02 00 01 00 60 30 03");

  // A stray boot version to the control address while the motor says
  // "unlocked": not confirmed.
  ASSERT_EQ(cmd("answer 1 011A 00"), "ok");
  ASSERT_EQ(cmd("node 1 stray 02 02 01 03 00 01 00 01 4E 1D 03"), "ok");
  EXPECT_NE(cloud("lock").find("data = 0000"), std::string::npos);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cmd("wait ttyHSL1 0201021A 1000").substr(0, 3), "ok ") << "try " << i;
  ASSERT_EQ(cmd("node 1 stray off"), "ok");
  ASSERT_EQ(cmd("answer 1 011A table"), "ok");

  // A silent motor controller: three requests, then 00 00.
  ASSERT_EQ(cmd("node 1 silent on"), "ok");
  EXPECT_NE(cloud("lock").find("data = 0000"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cmd("wait ttyHSL1 020102 1000"), "ok 02 01 02 1A 01 02 00 01 00 80 FE 03") << "request " << i;
  }
  EXPECT_EQ(cmd("wait ttyHSL1 020102 100"), "timeout");
}

}  // namespace
