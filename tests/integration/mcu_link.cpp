// The service under the launcher with the modem, a private mosquitto and the
// simulated bike's MCU: the launcher's host component arms the watchdog once
// the application is up and pings it every 20 s, the cloud's bike command
// pulses the ACC line, and the app's request is answered over the MCU. With
// the watchdog armed navigation runs: the GNSS peer's ride reaches telemetry.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>
#include <string>

#include "bike/bike.hpp"
#include "gnss/gnss_peer.hpp"
#include "modem/modem_peer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using telhub::sim::bike::Bike;

class McuThroughTheLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    imei_ = modem_.get("Imei").value_or("");
    const auto ride = telhub::sim::load_track(telhub::sim::tracks_dir() / "ride.track");
    ASSERT_TRUE(ride.has_value());
    gnss_.play(*ride);
    ASSERT_EQ(cmd("baud ttyHSL2 port"), "ok 38400");
    root_.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker_.port()) + "\n");
    root_.install_library();
    launcher_ = std::make_unique<Child>(start_launcher(root_));
    ASSERT_TRUE(broker_.wait_for_log("Sending SUBACK to " + imei_, 180s, 5)) << launcher_->output().substr(0, 4000);
    broker_.subscribe("tv/ebike/devices/" + imei_ + "/common/data/");
  }

  // Latitude and longitude (millionths of a degree) of every telemetry frame so far.
  std::vector<std::pair<int32_t, int32_t>> positions() const {
    std::vector<std::pair<int32_t, int32_t>> out;
    const std::string text = broker_.subscriber_output();
    const std::string topic = "/common/data/ ";
    for (size_t at = text.find(topic); at != std::string::npos; at = text.find(topic, at + 1)) {
      const std::string hex = text.substr(at + topic.size(), 120);
      if (hex.size() < 120) break;
      auto le32 = [&](size_t byte) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | std::stoul(hex.substr(2 * (byte + i), 2), nullptr, 16);
        return static_cast<int32_t>(v);
      };
      out.emplace_back(le32(10), le32(14));
    }
    return out;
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
  telhub::sim::GnssPeer gnss_{root_.root()};
  std::string imei_;
  std::unique_ptr<Child> launcher_;
};

TEST_F(McuThroughTheLauncher, WatchdogArmedAndTickedAccPulseAppRequestAndNavigation) {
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

  // Navigation runs with the watchdog armed: the ride's position, moving.
  auto on_the_ride = [](const std::pair<int32_t, int32_t>& p) {
    return std::abs(p.first - 31846360) < 20000 && std::abs(p.second - 121496872) < 20000;
  };
  std::vector<std::pair<int32_t, int32_t>> seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen.clear();
        for (const auto& p : positions()) {
          if (on_the_ride(p)) seen.push_back(p);
        }
        return seen.size() >= 2 && seen.front() != seen.back();
      },
      60s))
      << broker_.subscriber_output().substr(0, 2000);
}

}  // namespace
