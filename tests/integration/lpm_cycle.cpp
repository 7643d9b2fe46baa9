// The backup-battery cycle end to end: the service under the launcher with
// the modem, a private mosquitto, the bike's MCU on ttyHSL2, the GNSS peer's
// ride and the power peer reporting the backup battery in sim/power.ini. The
// box reports its position once and sleeps (radio off, watchdog disarmed,
// wake lock released, autosleep on, USB off); event 6 in the wake-up pipe
// wakes it (watchdog armed, wake lock taken, autosleep off, radio on), it
// reports again and sleeps again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bike/bike.hpp"
#include "gnss/gnss_peer.hpp"
#include "modem/modem_peer.hpp"
#include "power/power_peer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using namespace std::chrono_literals;
using telhub::sim::bike::Bike;
using Power = telhub::sim::PowerPeer;

constexpr const char* kDisarm = "ok 5E 00 09 FF B0 00 01 F7 93";
constexpr const char* kTimeout = "ok 5E 00 09 FF A0 00 3C E3 53";
constexpr const char* kEnable = "ok 5E 00 09 FF B1 00 3C E6 03";
constexpr const char* kPing = "ok 5E 00 09 FF FF 00 3C F1 63";

class BackupCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    imei_ = modem_.get("Imei").value_or("");
    const auto ride = telhub::sim::load_track(telhub::sim::tracks_dir() / "ride.track");
    ASSERT_TRUE(ride.has_value());
    gnss_.play(*ride);
    ASSERT_EQ(bike_.command("baud ttyHSL2 port"), "ok 38400");
    root_.write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=" + std::to_string(broker_.port()) +
                                         "\nBackupBatteryInterval=60\n");
    power_.set_backup(true, 3900);
    root_.install_library();
    broker_.subscribe("tv/ebike/devices/" + imei_ + "/common/data/");
    launcher_ = std::make_unique<Child>(start_launcher(root_));
  }

  // The MCU frames of the watchdog until the one wanted; false when it does
  // not come within the time.
  bool mcu_frame(const std::string& wanted, std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (bike_.command("wait ttyHSL2 5E0009FF 5000") == wanted) return true;
    }
    return false;
  }
  // The index of the first write after `from` to node with the text, or -1.
  long write_after(size_t from, const std::string& shown) const {
    const auto all = power_.writes();
    for (size_t i = from; i < all.size(); ++i) {
      if (Power::show(all[i]) == shown) return static_cast<long>(i);
    }
    return -1;
  }
  bool asleep_after(size_t from, std::chrono::seconds within) const {
    return eventually([&] { return write_after(from, "autosleep=mem") >= 0; }, within);
  }
  // Telemetry frames carrying the ride's position.
  int frames_with_fix() const {
    int n = 0;
    const std::string text = broker_.subscriber_output();
    const std::string topic = "/common/data/ ";
    for (size_t at = text.find(topic); at != std::string::npos; at = text.find(topic, at + 1)) {
      const std::string hex = text.substr(at + topic.size(), 36);
      // Latitude at byte 10, little-endian millionths: 31.84 degrees north.
      n += hex.size() == 36 && hex.substr(20, 8) != "00000000" && hex.substr(20, 8) != "FFFFFFFF";
    }
    return n;
  }

  Broker broker_;
  TempRoot root_;
  telhub::sim::ModemPeer modem_{root_.root()};
  Bike bike_{root_.root(), false};
  telhub::sim::GnssPeer gnss_{root_.root()};
  Power power_{root_.root()};
  std::string imei_;
  std::unique_ptr<Child> launcher_;
};

TEST_F(BackupCycle, ReportSleepWakeOnEventSixReportSleep) {
  // The host component started the manager: the wake lock, created once.
  ASSERT_TRUE(eventually([&] { return write_after(0, "wake_lock=LPM_LOCK_KEY 1000+7\\0") >= 0; }, 60s))
      << launcher_->output().substr(0, 3000);

  // The cycle: online, a fix, one telemetry frame with it, then to sleep.
  ASSERT_TRUE(asleep_after(0, 240s)) << launcher_->output().substr(0, 3000);
  EXPECT_GE(frames_with_fix(), 1) << broker_.subscriber_output().substr(0, 2000);
  const long slept = write_after(0, "wake_unlock=LPM_LOCK_KEY+12\\0");
  ASSERT_GE(slept, 0);
  EXPECT_TRUE(power_.wait_writes(static_cast<size_t>(slept) + 4, 10s));
  std::vector<std::string> sleep_writes;
  for (const auto& w : power_.writes_from(static_cast<size_t>(slept))) sleep_writes.push_back(Power::show(w));
  sleep_writes.resize(std::min<size_t>(sleep_writes.size(), 4));
  EXPECT_EQ(sleep_writes, (std::vector<std::string>{"wake_unlock=LPM_LOCK_KEY+12\\0", "autosleep=mem", "dusb=0",
                                                    "enable=0"}));
  const auto at = modem_.received();
  EXPECT_NE(std::find(at.begin(), at.end(), "AT+CFUN=0"), at.end());
  EXPECT_TRUE(mcu_frame(kDisarm, 30s));

  // Ids that wake nothing, then the RTC alarm.
  modem_.clear_received();
  power_.wake(1);
  power_.wake(9);
  power_.write_raw("x\n");
  const size_t before_wake = power_.write_count();
  power_.wake(6);
  ASSERT_TRUE(eventually([&] { return write_after(before_wake, "autosleep=off") >= 0; }, 30s));
  EXPECT_GE(write_after(before_wake, "wake_lock=LPM_LOCK_KEY+12\\0"), 0);
  EXPECT_TRUE(mcu_frame(kTimeout, 30s));
  EXPECT_TRUE(mcu_frame(kEnable, 5s));
  EXPECT_TRUE(mcu_frame(kPing, 5s));
  EXPECT_TRUE(eventually(
      [&] {
        const auto lines = modem_.received();
        return std::find(lines.begin(), lines.end(), "AT+CFUN=1") != lines.end();
      },
      10s));

  // The next report, and asleep again.
  const int frames = frames_with_fix();
  const size_t woke = power_.write_count();
  ASSERT_TRUE(asleep_after(woke, 240s)) << launcher_->output().substr(0, 3000);
  EXPECT_GT(frames_with_fix(), frames);
}

}  // namespace
