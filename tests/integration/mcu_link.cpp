// The service under the launcher with the modem, a private mosquitto and the
// simulated bike's MCU: the launcher's host component arms the watchdog once
// the application is up and pings it every 20 s, the cloud's bike command
// pulses the ACC line, and the app's request is answered over the MCU.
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

class McuThroughTheLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    imei_ = modem_.get("Imei").value_or("");
    ASSERT_EQ(cmd("baud ttyHSL2 port"), "ok 38400");
    root_.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker_.port()) + "\n");
    root_.install_library();
    launcher_ = std::make_unique<Child>(start_launcher(root_));
    ASSERT_TRUE(broker_.wait_for_log("Sending SUBACK to " + imei_, 180s, 5)) << launcher_->output().substr(0, 4000);
  }

  std::string cmd(const std::string& line) { return bike_.command(line); }

  std::string cloud(const std::string& what) {
    std::vector<std::string> argv{TELHUB_CLOUD_CLI, "--broker", "127.0.0.1:" + std::to_string(broker_.port()), "cmd",
                                  imei_};
    for (size_t at = 0, next; at < what.size(); at = next + 1) {
      next = what.find(' ', at);
      if (next == std::string::npos) next = what.size();
      argv.push_back(what.substr(at, next - at));
    }
    Child client(argv, {}, root_.scratch() / "cloud.txt");
    const int status = client.wait(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << client.output();
    return client.output();
  }

  Broker broker_;
  TempRoot root_;
  telhub::sim::ModemPeer modem_{root_.root()};
  Bike bike_{root_.root(), false};
  std::string imei_;
  std::unique_ptr<Child> launcher_;
};

TEST_F(McuThroughTheLauncher, WatchdogArmedAndTickedAccPulseAndAppRequest) {
  // Armed once the application is up: time-out, enable, two pings.
  for (const char* frame : {"ok 5E 00 09 FF A0 00 3C E3 53", "ok 5E 00 09 FF B1 00 3C E6 03",
                            "ok 5E 00 09 FF FF 00 3C F1 63", "ok 5E 00 09 FF FF 00 3C F1 63"}) {
    EXPECT_EQ(cmd("wait ttyHSL2 5E0009FF 60000"), frame);
  }
  // The app's model request, answered by the service.
  EXPECT_EQ(cmd("app F41B").substr(0, 50), "ok 41 54 3E 00 05 10 02 04 06 1B F4 06 00 48 7A 65");

  // The cloud's bike command: the ACC pulse, then 01 00.
  EXPECT_NE(cloud("bike on").find("data = 0100"), std::string::npos);
  const std::string reset = "ok 02 07 06 03 F4 02 00 01 00 EA F1 03";
  const std::string set = "ok 02 07 06 03 F4 02 00 00 00 DB C2 03";
  for (const std::string& frame : {reset, reset, set, set}) EXPECT_EQ(cmd("wait ttyHSL2 02070603 10000"), frame);

  // The host's tick keeps pinging while armed; the MCU saw no expiry.
  EXPECT_EQ(cmd("wait ttyHSL2 5E0009FF 25000"), "ok 5E 00 09 FF FF 00 3C F1 63");
  const std::string state = cmd("state");
  EXPECT_NE(state.find("mcu.wdt=armed"), std::string::npos) << state;
  EXPECT_NE(state.find("mcu.expiries=0"), std::string::npos) << state;
  EXPECT_NE(state.find("mcu.acc=0"), std::string::npos) << state;
}

}  // namespace
