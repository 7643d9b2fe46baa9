// The low-power manager against the power peer's control nodes and the modem
// peer's AT port: the wake-lock, autosleep and USB writes and their failure
// texts, one backup-battery cycle pass by pass on a manual clock (report,
// sleep, wake, the 360-s bound, the clock-set rule), the wake-up and timer
// callbacks, a wake landing inside a sleeping pass, and the session
// supervision while the box sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/mqtt_handle.hpp"
#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "modem/lte_handle.hpp"
#include "power/lpm_handle.hpp"
#include "power/power_peer.hpp"
#include "power/rq410_handle.hpp"
#include "sensors/gps_handle.hpp"
#include "unit/zv_fixture.hpp"

// Stand-ins for the cloud session, positioning, the MCU watchdog, the
// factory-test flag and the reboot: each records what the manager asked.
namespace {
std::mutex g_calls_mutex;
std::vector<std::string> g_calls;
std::atomic<int> g_mqtt_up{0};
std::atomic<int> g_fix{0};
std::atomic<int> g_accept_post{1};
std::atomic<int> g_testing{0};
std::atomic<int> g_reboots{0};
void call(const std::string& what) {
  std::lock_guard lock(g_calls_mutex);
  g_calls.push_back(what);
}
std::vector<std::string> calls() {
  std::lock_guard lock(g_calls_mutex);
  return g_calls;
}
void clear_calls() {
  std::lock_guard lock(g_calls_mutex);
  g_calls.clear();
}
}  // namespace

extern "C" int get_mqtt_status(void) noexcept { return g_mqtt_up.load(); }
extern "C" int iot_get_gps_info(iot_gps_info_t* info) noexcept {
  *info = iot_gps_info_t{};
  info->satellites = g_fix ? 7 : 0;
  return g_fix.load();
}
extern "C" int post_iot_common_data_message(void) noexcept {
  call("telemetry");
  if (g_accept_post == 0) return 0;
  telhub::power::telemetry_published(g_fix == 1);
  return 1;
}
extern "C" int iot_ctl_mcu_watchdog(int flag) noexcept {
  call(flag != 0 ? "watchdog on" : "watchdog off");
  return 1;
}
extern "C" int iot_onoff_pwr(int kind, int on) noexcept {
  call("gnss " + std::to_string(kind) + "," + std::to_string(on));
  return 1;
}
extern "C" int mp_testing(void) noexcept { return g_testing.load(); }
extern "C" void reboot_system(void) noexcept { ++g_reboots; }

namespace {

using namespace telhub::test;
using namespace std::chrono_literals;
using telhub::platform::steady_now;
using Power = telhub::sim::PowerPeer;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr std::time_t kSetClock = 1700000000;
constexpr std::time_t kUnsetClock = 86400;

class Lpm : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    root_->write("/iot/conf/iot.ini", "[IotCfg]\nchecknv=1\n");
    ASSERT_EQ(init_iotconfig(), 1);
    mLogInit(2, 1);
    modem_ = &start_peer();
    init_lte_common();
    power_ = std::make_unique<Power>(root_->root());
    telhub::power::reset_for_test();
    telhub::power::set_sleeping_pass_hook(nullptr);
    m_disable_rtc = 0;
    g_mqtt_up = 0;
    g_fix = 0;
    g_accept_post = 1;
    g_testing = 0;
    on_backup(true);
    clear_calls();
  }
  void TearDown() override {
    on_backup(false);
    power_.reset();
    iniFileFree();
    SdkTest::TearDown();
  }
  static void on_backup(bool on) {
    mBakBatInfo.value = on ? 3900 : 0;
    mBakBatInfo.state = on ? 1 : 0;
  }
  // The node writes from the nth on, once the peer has read them all.
  std::vector<std::string> writes_from(size_t first, size_t expected) const {
    power_->wait_writes(first + expected, 3s);
    std::vector<std::string> out;
    for (const auto& w : power_->writes_from(first)) out.push_back(Power::show(w));
    return out;
  }
  std::vector<std::string> at() const {
    auto all = modem_->received();
    modem_->clear_received();
    return all;
  }
  static std::string pass(telhub::platform::SteadyTime now, std::time_t wall = kSetClock) {
    CaptureStdout();
    telhub::power::backup_battery_pass(now, wall);
    return GetCapturedStdout();
  }
  // Awake in state 1 at t0, the radio and GNSS asked on.
  void begin(telhub::platform::SteadyTime t0, std::time_t wall = kSetClock) {
    const std::string out = pass(t0, wall);
    ASSERT_NE(out.find("IOT_LPM_BEGIN"), std::string::npos) << out;
    ASSERT_EQ(m_lpm.load(), IOT_LPM_WAITING_NET_GPS);
    EXPECT_EQ(at(), std::vector<std::string>{"AT+CFUN=1"});
    EXPECT_EQ(calls(), std::vector<std::string>{"gnss 0,1"});
    clear_calls();
  }
  const std::vector<std::string> kSleepWrites{"wake_unlock=LPM_LOCK_KEY+12\\0", "autosleep=mem", "dusb=0",
                                              "enable=0"};
  const std::vector<std::string> kWakeWrites{"wake_lock=LPM_LOCK_KEY+12\\0", "autosleep=off"};

  telhub::sim::ModemPeer* modem_ = nullptr;
  std::unique_ptr<Power> power_;
};

TEST_F(Lpm, WakeLockAutosleepAndUsbWrites) {
  EXPECT_EQ(Zv_wakelock_create("LPM_LOCK_KEY", 13), 1);
  EXPECT_EQ(Zv_wakelock_lock("LPM_LOCK_KEY", 13), 1);
  EXPECT_EQ(Zv_wakelock_unlock("LPM_LOCK_KEY", 13), 1);
  EXPECT_EQ(Zv_autosleep_enable(), 1);
  EXPECT_EQ(Zv_autosleep_disable(), 1);
  CaptureStdout();
  EXPECT_EQ(disable_usb(), 1);
  EXPECT_EQ(enable_usb(), 1);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find(">>>>>>>>>>>--- ENTRY -------------\r\n\r\n"), std::string::npos) << out;
  const auto writes = writes_from(0, 9);
  EXPECT_EQ(writes, (std::vector<std::string>{"wake_lock=LPM_LOCK_KEY 1000+7\\0", "wake_lock=LPM_LOCK_KEY+12\\0",
                                              "wake_unlock=LPM_LOCK_KEY+12\\0", "autosleep=mem", "autosleep=off",
                                              "dusb=0", "enable=0", "enable=1", "dusb=1"}));
  for (const auto& w : power_->writes_from(0)) {
    if (w.node.starts_with("wake")) {
      EXPECT_EQ(w.bytes.size(), 24u);
    }
  }

  // A name whose text does not fit the 24 bytes is refused, nothing written;
  // the length bounds the name.
  const size_t before = power_->write_count();
  EXPECT_EQ(Zv_wakelock_create("A_NAME_OF_19_CHARS_", 20), 0);  // 19 + " 1000" = 24
  EXPECT_EQ(Zv_wakelock_lock("A_NAME_OF_TWENTY_FOUR_CH", 25), 0);
  EXPECT_EQ(Zv_wakelock_lock(nullptr, 13), 0);
  EXPECT_EQ(Zv_wakelock_create("A_NAME_OF_18_CHARS", 19), 1);
  EXPECT_EQ(Zv_wakelock_lock("LPM_LOCK_KEY_AND_MORE", 13), 1);
  EXPECT_EQ(writes_from(before, 2),
            (std::vector<std::string>{"wake_lock=A_NAME_OF_18_CHARS 1000+1\\0", "wake_lock=LPM_LOCK_KEY+12\\0"}));
}

TEST_F(Lpm, FailureTextsOfMissingAndUnopenableNodes) {
  struct Case {
    const char* node;
    Power::NodeForm form;
    int (*op)();
    const char* text;
  } cases[] = {
      {"wake_lock", Power::NodeForm::missing, [] { return Zv_wakelock_create("LPM_LOCK_KEY", 13); },
       "Sysfs node '/sys/power/wake_lock' does not exist!"},
      {"wake_lock", Power::NodeForm::directory, [] { return Zv_wakelock_create("LPM_LOCK_KEY", 13); },
       "open sysfs node '/sys/power/wake_lock' error!"},
      {"wake_lock", Power::NodeForm::missing, [] { return Zv_wakelock_lock("LPM_LOCK_KEY", 13); },
       "Sysfs node /sys/power/wake_lock does not exist!\n"},
      {"wake_lock", Power::NodeForm::directory, [] { return Zv_wakelock_lock("LPM_LOCK_KEY", 13); },
       "open sysfs node /sys/power/wake_lock error!\n"},
      {"wake_unlock", Power::NodeForm::missing, [] { return Zv_wakelock_unlock("LPM_LOCK_KEY", 13); },
       "Sysfs node /sys/power/wake_unlock does not exist!"},
      {"wake_unlock", Power::NodeForm::directory, [] { return Zv_wakelock_unlock("LPM_LOCK_KEY", 13); },
       "open sysfs node /sys/power/wake_unlock error!"},
      {"autosleep", Power::NodeForm::missing, [] { return Zv_autosleep_enable(); },
       "Sysfs node '/sys/power/autosleep' does not exist!"},
      {"autosleep", Power::NodeForm::directory, [] { return Zv_autosleep_disable(); },
       "open sysfs node '/sys/power/autosleep' error!"},
  };
  for (const Case& c : cases) {
    power_->set_node(c.node, c.form);
    CaptureStdout();
    EXPECT_EQ(c.op(), 0) << c.text;
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(c.text), std::string::npos) << c.text << "\n" << out;
    power_->set_node(c.node, Power::NodeForm::pipe);
  }
  // Without sys/power at all.
  power_->set_power_dir(false);
  EXPECT_EQ(sysfs_check_exist("/sys/power/wake_lock"), 0);
  CaptureStdout();
  EXPECT_EQ(Zv_wakelock_create("LPM_LOCK_KEY", 13), 0);
  EXPECT_NE(GetCapturedStdout().find("Sysfs node '/sys/power/wake_lock' does not exist!"), std::string::npos);
  power_->set_power_dir(true);
  EXPECT_EQ(sysfs_check_exist("/sys/power/wake_lock"), 1);   // a pipe
  EXPECT_EQ(sysfs_check_exist("/sys/power"), 1);             // a directory
  EXPECT_EQ(power_->write_count(), 0u);
}

TEST_F(Lpm, ReportSleepWakeAndTheNextCycle) {
  const auto t0 = steady_now();
  begin(t0);

  // Session up, no fix yet: waiting.
  g_mqtt_up = 1;
  std::string out = pass(t0 + 5s);
  EXPECT_NE(out.find("Waiting goto sleep 5/360  ******\n"), std::string::npos) << out;
  EXPECT_NE(out.find("IOT_LPM_WAITING_NET_GPS waiting GPS ok"), std::string::npos) << out;
  EXPECT_EQ(m_lpm.load(), IOT_LPM_WAITING_NET_GPS);

  // A fix: one telemetry frame carrying it goes out first, then everything
  // off and to sleep within the same pass.
  g_fix = 1;
  const size_t first = power_->write_count();
  out = pass(t0 + 10s);
  EXPECT_EQ(calls(), (std::vector<std::string>{"telemetry", "gnss 0,0", "watchdog off"}));
  EXPECT_EQ(at(), (std::vector<std::string>{"AT+CFUN=0", "AT+CFUN=0"}));  // radio off, then airplane for sleep
  EXPECT_EQ(writes_from(first, 4), kSleepWrites);
  EXPECT_EQ(m_lpm.load(), IOT_LPM_SLEEPING);
  EXPECT_EQ(sys_sleeping.load(), 1);
  EXPECT_NE(out.find(">>>>>>>>>>>>>>>>>>>goto sleep success"), std::string::npos) << out;
  EXPECT_NE(out.find("LPW Submit success ... ..., goto Sleep"), std::string::npos) << out;

  // Events that are no wake: nothing happens.
  clear_calls();
  const size_t asleep = power_->write_count();
  for (const int id : {1, 2, 3, 9, 0, -1}) {
    CaptureStdout();
    zv_wakeup_hander(id, nullptr);
    out = GetCapturedStdout();
    EXPECT_NE(out.find("Wakeup entry <<<<<<<<< " + std::to_string(id)), std::string::npos) << out;
    EXPECT_EQ(out.find("Wakeup success"), std::string::npos) << out;
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(at().empty());
  EXPECT_EQ(m_lpm.load(), IOT_LPM_SLEEPING);

  // The RTC alarm: watchdog on, wake lock taken, autosleep off, radio on.
  CaptureStdout();
  zv_wakeup_hander(6, nullptr);
  out = GetCapturedStdout();
  EXPECT_NE(out.find("read id is 6, event ZV_MDM_RTC_ALARM.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Wakeup success <<<<<<<<< 6"), std::string::npos) << out;
  EXPECT_EQ(calls(), (std::vector<std::string>{"watchdog on", "gnss 0,1"}));
  EXPECT_EQ(at(), (std::vector<std::string>{"AT+CFUN=1", "AT+CFUN=1"}));
  EXPECT_EQ(writes_from(asleep, 2), kWakeWrites);
  EXPECT_EQ(m_lpm.load(), IOT_LPM_BEGIN);
  EXPECT_EQ(sys_sleeping.load(), 0);

  // The next cycle begins on the next pass; USB stayed off.
  clear_calls();
  begin(t0 + 3600s);
  for (const auto& w : power_->writes_from(asleep)) EXPECT_NE(w.node, "enable");
}

TEST_F(Lpm, TheFixIsReportedBeforeSleepAndTheWaitIsBounded) {
  const auto t0 = steady_now();
  begin(t0);
  g_mqtt_up = 1;
  g_fix = 1;
  // The session does not take the frame: the box stays awake and tries again.
  g_accept_post = 0;
  std::string out = pass(t0 + 5s);
  EXPECT_EQ(calls(), std::vector<std::string>{"telemetry"});
  EXPECT_EQ(m_lpm.load(), IOT_LPM_WAITING_NET_GPS);
  // The telemetry loop's frame with the fix counts: no second frame.
  clear_calls();
  telhub::power::telemetry_published(true);
  pass(t0 + 10s);
  EXPECT_EQ(calls(), (std::vector<std::string>{"gnss 0,0", "watchdog off"}));
  EXPECT_EQ(m_lpm.load(), IOT_LPM_SLEEPING);
}

TEST_F(Lpm, WithoutTheCloudTheWaitEndsAfter360Seconds) {
  const ManualSteadyClock clock;
  const auto t0 = steady_now();
  begin(t0);
  for (int second = 5; second <= 360; second += 5) {
    clock.advance(5s);
    const std::string out = pass(steady_now());
    ASSERT_EQ(m_lpm.load(), IOT_LPM_WAITING_NET_GPS) << second;
    ASSERT_NE(out.find("waiting mqtt connect"), std::string::npos) << out;
  }
  clock.advance(5s);
  const size_t first = power_->write_count();
  const std::string out = pass(steady_now());
  EXPECT_NE(out.find("Waiting goto sleep 365/360"), std::string::npos) << out;
  EXPECT_NE(out.find("IOT_LPM_WAITING_NET_GPS timeout, goto sleep \n"), std::string::npos) << out;
  EXPECT_EQ(m_lpm.load(), IOT_LPM_SLEEPING);
  EXPECT_EQ(calls(), (std::vector<std::string>{"gnss 0,0", "watchdog off"}));
  EXPECT_EQ(writes_from(first, 4), kSleepWrites);
  EXPECT_EQ(clock.elapsed(), 366s);  // the second before the radio goes off

  // Asleep, every pass sends the box back to sleep.
  clear_calls();
  pass(steady_now());
  EXPECT_EQ(calls(), std::vector<std::string>{"watchdog off"});
  EXPECT_EQ(writes_from(first + 4, 4), kSleepWrites);
}

TEST_F(Lpm, TheWaitRunsOnTheSteadyClockAndRestartsWhenTheClockIsSet) {
  const auto t0 = steady_now();
  // Set backwards by a day during the wait: the wait goes on.
  begin(t0, kSetClock);
  std::string out = pass(t0 + 100s, kSetClock - 86400);
  EXPECT_NE(out.find("Waiting goto sleep 100/360"), std::string::npos) << out;
  EXPECT_EQ(m_lpm.load(), IOT_LPM_WAITING_NET_GPS);
  pass(t0 + 361s, kSetClock - 86400);
  EXPECT_EQ(m_lpm.load(), IOT_LPM_SLEEPING);

  // Unset at the start, set by time sync at 300 s: the wait starts there.
  telhub::power::reset_for_test();
  at();
  clear_calls();
  begin(t0, kUnsetClock);
  out = pass(t0 + 300s, kSetClock);
  EXPECT_NE(out.find("Waiting goto sleep 0/360"), std::string::npos) << out;
  pass(t0 + 660s, kSetClock + 360);
  EXPECT_EQ(m_lpm.load(), IOT_LPM_WAITING_NET_GPS);
  pass(t0 + 661s, kSetClock + 361);
  EXPECT_EQ(m_lpm.load(), IOT_LPM_SLEEPING);
}

TEST_F(Lpm, NothingToManageOnTheMainBatteryOrWithoutTheTimer) {
  on_backup(false);
  EXPECT_TRUE(pass(steady_now()).empty());
  EXPECT_EQ(m_lpm.load(), IOT_LPM_MAIN_BATTERY);
  // A report without the backup flag, or a zero value, is the main battery.
  mBakBatInfo.value = 3900;
  pass(steady_now());
  EXPECT_EQ(m_lpm.load(), IOT_LPM_MAIN_BATTERY);
  on_backup(true);
  m_disable_rtc = 1;
  pass(steady_now());
  EXPECT_EQ(m_lpm.load(), IOT_LPM_MAIN_BATTERY);
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(at().empty());

  // The timer in state 3 only logs; disable_sleep while awake does nothing.
  CaptureStdout();
  posix_timer_hander(sigval{});
  EXPECT_EQ(disable_sleep(), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("posix_timer_hander main battery online, don't report.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Wakeup success"), std::string::npos) << out;
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(at().empty());
  EXPECT_EQ(power_->write_count(), 0u);
}

TEST_F(Lpm, TimerAndForcedWakeUpsAndTheFactoryTest) {
  const auto t0 = steady_now();
  begin(t0);
  pass(t0 + 361s);
  ASSERT_EQ(m_lpm.load(), IOT_LPM_SLEEPING);
  at();
  clear_calls();

  // Once the production test has asked, wake-ups are logged and ignored.
  g_testing = 1;
  CaptureStdout();
  zv_wakeup_hander(6, nullptr);
  posix_timer_hander(sigval{});
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("read id is 6, event ZV_MDM_RTC_ALARM.\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Wakeup success"), std::string::npos) << out;
  EXPECT_EQ(m_lpm.load(), IOT_LPM_SLEEPING);
  EXPECT_TRUE(calls().empty());
  g_testing = 0;

  // The RTC timer.
  const size_t first = power_->write_count();
  CaptureStdout();
  posix_timer_hander(sigval{});
  out = GetCapturedStdout();
  EXPECT_NE(out.find("Wakeup success <<<<<<<<< rtc"), std::string::npos) << out;
  EXPECT_EQ(calls(), (std::vector<std::string>{"gnss 0,1", "watchdog on"}));
  EXPECT_EQ(writes_from(first, 2), kWakeWrites);
  EXPECT_EQ(m_lpm.load(), IOT_LPM_BEGIN);

  // The MCU's forced wake-up, from any state.
  m_lpm = IOT_LPM_WAITING_NET_GPS;
  CaptureStdout();
  EXPECT_EQ(mcu_force_disable_sleeping(), 1);
  out = GetCapturedStdout();
  EXPECT_NE(out.find("MCU PING force Wakeup success"), std::string::npos) << out;
  EXPECT_EQ(m_lpm.load(), IOT_LPM_BEGIN);
}

// The wake that comes while a pass sends the box back to sleep.
std::thread g_waker;
void wake_inside_the_pass() {
  const int before = telhub::power::wake_requests();
  g_waker = std::thread([] { zv_wakeup_hander(6, nullptr); });
  eventually([&] { return telhub::power::wake_requests() > before; }, 2s);
  // Long enough for a wake that did not wait for the pass to finish.
  std::this_thread::sleep_for(50ms);
}

TEST_F(Lpm, AWakeLandingInsideASleepingPassIsNotLost) {
  const auto t0 = steady_now();
  begin(t0);
  pass(t0 + 361s);
  ASSERT_EQ(m_lpm.load(), IOT_LPM_SLEEPING);
  const size_t first = power_->write_count();
  telhub::power::set_sleeping_pass_hook(wake_inside_the_pass);
  pass(t0 + 366s);
  telhub::power::set_sleeping_pass_hook(nullptr);
  g_waker.join();
  // The pass's sleep came first, the wake after it.
  EXPECT_EQ(m_lpm.load(), IOT_LPM_BEGIN);
  EXPECT_EQ(sys_sleeping.load(), 0);
  auto writes = writes_from(first, 6);
  EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 4), kSleepWrites);
  EXPECT_EQ(std::vector<std::string>(writes.begin() + 4, writes.end()), kWakeWrites);
}

TEST_F(Lpm, TheSessionSupervisionLeavesASleepingBoxAlone) {
  const int reboots = g_reboots;
  const int counted = telhub::cloud::reboot_counter();
  // Asleep on purpose: no pass at all.
  sys_sleeping = 1;
  CaptureStdout();
  check_loop();
  check_loop();
  EXPECT_EQ(GetCapturedStdout().find("waiting_mqtt_connect"), std::string::npos);
  sys_sleeping = 0;
  // In a backup-battery cycle the session is rebuilt, never counted.
  m_lpm = IOT_LPM_WAITING_NET_GPS;
  CaptureStdout();
  check_loop();
  check_loop();
  check_loop();
  EXPECT_NE(GetCapturedStdout().find("waiting_mqtt_connect"), std::string::npos);
  EXPECT_EQ(telhub::cloud::reboot_counter(), counted);
  EXPECT_EQ(g_reboots.load(), reboots);
  // On the main battery the reboot rule stands.
  m_lpm = IOT_LPM_MAIN_BATTERY;
  CaptureStdout();
  check_loop();
  check_loop();
  GetCapturedStdout();
  EXPECT_EQ(g_reboots.load(), reboots + 1);
}

}  // namespace
