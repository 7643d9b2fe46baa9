/*
 * Runs the backup-battery power cycle and the sysfs writes behind it. A detached thread started by
 * init_lpm calls backup_battery_pass every 5 s. Each pass holds state_mutex and moves m_lpm from 3
 * to 0, which begins a cycle with GNSS and the radio on. In state 1 it waits for MQTT, a GPS fix
 * and a telemetry frame carrying a fix, then sets state 2 and sends the box to sleep. The SDK
 * wake-up callback, the RTC timer callback and the MCU's forced wake-up take the same lock, turn
 * state 2 back into 0 and undo the sleep through disable_sleep, so the next pass starts a new
 * cycle.
 */
#include "power/lpm_handle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cloud/iot_common.hpp"
#include "cloud/mqtt_handle.hpp"
#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "core/iotsdk_main.hpp"
#include "modem/lte_handle.hpp"
#include "modem/nv_handle.hpp"
#include "platform/clock.hpp"
#include "platform/device_root.hpp"
#include "power/rq410_handle.hpp"
#include "sensors/gps_handle.hpp"
#include "zv_common_api/lpm/src/zv_lpm_api.hpp"

// Starts at 3 (main battery); the first pass that finds the backup battery in charge turns it into
// 0.
std::atomic<int32_t> m_lpm{IOT_LPM_MAIN_BATTERY};
// 1 from goto_sleep_locked until the next disable_sleep; disable_sleep does nothing while it is 0.
std::atomic<int32_t> sys_sleeping{0};
// 1 when init_lpm found no usable timer interval; every pass then holds the state at 3.
std::atomic<int32_t> m_disable_rtc{0};
pthread_t backup_battery_thread{};

namespace {

using namespace std::chrono_literals;
using telhub::platform::SteadyTime;

constexpr char kLockKey[] = "LPM_LOCK_KEY";
constexpr int kLockKeyLength = sizeof kLockKey;  // 13, with the NUL
// The size of every wake-lock write, the name and its zero padding together.
constexpr size_t kWakeLockWrite = 24;
constexpr const char* kWakeLock = "/sys/power/wake_lock";
constexpr const char* kWakeUnlock = "/sys/power/wake_unlock";
constexpr const char* kAutosleep = "/sys/power/autosleep";
constexpr const char* kUsbEnable = "/sys/devices/virtual/android_usb/android0/enable";
constexpr const char* kUsbDusb = "/sys/devices/virtual/android_usb/android0/dusb";
// The RTC timer needs more than this; shorter intervals switch the cycle off.
constexpr int kMinTimerSeconds = 5;
// "BackupBatteryInterval" minutes above this would overflow the seconds.
constexpr int kMaxIntervalMinutes = INT_MAX / 60;

// State changes and the sleep and wake actions are one critical section: a
// wake-up landing while a pass sends the box to sleep runs after it and wakes
// the box, never before it to be undone. Recursive: the wake paths call
// disable_sleep, an entry of its own. Never destroyed (SDK threads use it).
std::recursive_mutex& state_mutex() {
  static auto* const m = new std::recursive_mutex;
  return *m;
}

// The cycle: the steady start of the wait, the wall clock then, and the count
// of telemetry frames with a fix when it began.
struct Cycle {
  SteadyTime start{};
  std::time_t start_wall = 0;
  uint64_t fix_frames_at_start = 0;
};
Cycle g_cycle;  // under state_mutex
// Frames with a fix published since start. telemetry_published bumps it without the state lock, so
// it is atomic, and cycles compare it against a snapshot instead of resetting it.
std::atomic<uint64_t> g_fix_frames{0};
// Read once per sleeping pass; nullptr means no hook.
std::atomic<telhub::power::PassHook> g_sleeping_hook{nullptr};
// Counts wake requests as they arrive, before they wait for the state lock.
std::atomic<int> g_wake_requests{0};

std::mutex g_init_mutex;
bool g_initialised = false;  // under g_init_mutex
// Filled by ZV_Posix_Timer_Enable in init_lpm.
timer_t g_timer{};

void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Flushes after each message so the text shows at once even when stdout is buffered.
void print(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
  std::fflush(stdout);
}

// The 24 bytes a wake-lock node is given: the text, then zero bytes. False
// when the text (with at least one zero byte) does not fit.
bool wake_lock_bytes(char (&out)[kWakeLockWrite], const char* name, int length, bool with_timeout) {
  // Zeroed first, so a refused name leaves all 24 bytes zero and an accepted one is padded with
  // zeros.
  std::memset(out, 0, sizeof out);
  if (name == nullptr || length <= 0) return false;
  // The length counts the terminating NUL.
  const size_t n = strnlen(name, static_cast<size_t>(length) - 1);
  // Example: with kLockKey and length 13, strnlen stops at 12 characters. With the timeout the
  // text is 17 bytes plus 7 zero bytes; without it, 12 and 12.
  const std::string text = std::string(name, n) + (with_timeout ? " 1000" : "");
  // The >= keeps at least one zero byte: 23 characters fit, 24 do not.
  if (text.size() >= sizeof out) return false;
  std::memcpy(out, text.data(), text.size());
  return true;
}

// Opens a node write-only: the descriptor, or -1.
int open_node(const char* device_path) {
  const std::string real = telhub::platform::path(device_path);
  // An empty mapped path means no node, reported as -1 without calling open.
  if (real.empty()) return -1;
  return ::open(real.c_str(), O_WRONLY | O_CLOEXEC);
}

// Writes once, retrying only on EINTR, and always closes fd. True only when every byte went in
// that one write and close succeeded.
bool write_whole(int fd, const void* data, size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const bool closed = ::close(fd) == 0;
  return n == static_cast<ssize_t>(size) && closed;
}

void gnss(int on) { iot_onoff_pwr(0, on); }

// ---- Sleep and wake, under state_mutex ----------------------------------------

void goto_sleep_locked() {
  // Airplane mode comes before the wake lock is released, so the radio is off by the time
  // autosleep may suspend the box.
  network_set_airplane_on();
  Zv_wakelock_unlock(kLockKey, kLockKeyLength);
  Zv_autosleep_enable();
  // Once this is 1, disable_sleep no longer returns early and will undo these steps.
  sys_sleeping = 1;
  // USB goes off only when get_enable_check_nv returns 1; disable_sleep never turns it back on.
  if (get_enable_check_nv() == 1) disable_usb();
  print("\n\n\n\n\n%d/%s >>>>>>>>>>>>>>>>>>>goto sleep success\n\n\n\n\n\n\n\n", __LINE__, "goto_sleep");
}

// A new cycle begins: GNSS and the radio on, the wait starts now.
void begin_cycle(SteadyTime now, std::time_t wall) {
  gnss(1);
  lte_connect_ctl(1);
  m_lpm = IOT_LPM_WAITING_NET_GPS;
  g_cycle.start = now;
  g_cycle.start_wall = wall;
  // Only frames published after this snapshot count towards the fix this cycle must report.
  g_cycle.fix_frames_at_start = g_fix_frames.load();
  mlog(1, "%d/%s, IOT_LPM_BEGIN \n", __LINE__, "rp410_backup_battery_handle");
}

// Everything off and to sleep; the state is 2 before the box sleeps.
void end_cycle() {
  // A 1 s pause comes before the radio and GNSS go off. The state becomes 2 before the sleep
  // steps, under the lock, so a wake arriving afterwards finds 2 and turns it into 0.
  telhub::platform::sleep_for(1s);
  lte_connect_ctl(0);
  gnss(0);
  m_lpm = IOT_LPM_SLEEPING;
  // The MCU watchdog is disarmed before sleeping; the wake-up event and timer paths arm it again.
  iot_ctl_mcu_watchdog(0);
  goto_sleep_locked();
}

void wait_for_net_and_fix(SteadyTime now, std::time_t wall) {
  const char* fn = "rp410_backup_battery_handle";
  // The clock was set during the wait: it restarts from the moment it became
  // valid. The wait itself runs on the steady clock, which never jumps.
  if (wall > telhub::power::kClockValid && g_cycle.start_wall < telhub::power::kClockValid) {
    g_cycle.start = now;
    g_cycle.start_wall = wall;
  }
  // Clamped at zero, so a now before start (as a test may pass) counts as no wait.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::max(now - g_cycle.start, SteadyTime::duration{}));
  print("Waiting goto sleep %lu/%d  ******\n", static_cast<unsigned long>(waited.count()),
        static_cast<int>(telhub::power::kWaitLimit.count()));
  // Strictly greater: at exactly 360 s the pass still waits. On timeout the box sleeps without any
  // fix report.
  if (waited > telhub::power::kWaitLimit) {
    telhub::platform::sleep_for(1s);
    lte_connect_ctl(0);
    gnss(0);
    iot_ctl_mcu_watchdog(0);
    mlog(1, "%d/%s, IOT_LPM_WAITING_NET_GPS timeout, goto sleep \n", __LINE__, fn);
    m_lpm = IOT_LPM_SLEEPING;
    goto_sleep_locked();
    return;
  }
  // The checks run in order: MQTT connected, then a GPS fix, then the frame. Each missing step
  // returns, and the next pass, 5 s later, tries again.
  if (get_mqtt_status() != 1) {
    mlog(1, "%d/%s, IOT_LPM_WAITING_NET_GPS waiting mqtt connect \n", __LINE__, fn);
    return;
  }
  iot_gps_info_t gps{};
  if (iot_get_gps_info(&gps) != 1) {
    mlog(1, "%d/%s, IOT_LPM_WAITING_NET_GPS waiting GPS ok \n", __LINE__, fn);
    return;
  }
  // The fix is reported before the box sleeps: one telemetry frame carrying
  // a fix has gone out this cycle, or one is sent now.
  if (g_fix_frames.load() == g_cycle.fix_frames_at_start) post_iot_common_data_message();
  // The count moves only through telemetry_published. If it has not moved after the post, this
  // pass returns and the next one posts again.
  if (g_fix_frames.load() == g_cycle.fix_frames_at_start) {
    mlog(1, "%d/%s, IOT_LPM_WAITING_NET_GPS waiting GPS ok \n", __LINE__, fn);
    return;
  }
  end_cycle();
  mlog(1, "%d/%s, LPW Submit success ... ..., goto Sleep\n", __LINE__, fn);
}

// The wake of ids 4-6 and of the timer: state 2 becomes 0, the box awake,
// GNSS and the radio on.
void wake_locked() {
  // Only state 2 restarts. A box in state 1 keeps its running wait, and state 3 is left to the
  // pass. disable_sleep relocks state_mutex, which the recursive mutex allows.
  if (m_lpm == IOT_LPM_SLEEPING) m_lpm = IOT_LPM_BEGIN;
  disable_sleep();
  gnss(1);
  lte_connect_ctl(1);
}

}  // namespace

namespace telhub::power {

void backup_battery_pass(SteadyTime now, std::time_t wall) noexcept try {
  std::lock_guard lock(state_mutex());
  // Any of the three puts the state back to 3 at once, even mid-cycle or asleep, without touching
  // the radio, GNSS or sleep.
  if (iot_check_main_battery_mode() == 1 || check_factory_booting() != 1 || m_disable_rtc == 1) {
    m_lpm = IOT_LPM_MAIN_BATTERY;
    return;
  }
  // No early return: the switch then sees 0 and begins the cycle in this same pass.
  if (m_lpm == IOT_LPM_MAIN_BATTERY) m_lpm = IOT_LPM_BEGIN;
  switch (m_lpm.load()) {
    case IOT_LPM_BEGIN:
      begin_cycle(now, wall);
      break;
    case IOT_LPM_WAITING_NET_GPS:
      wait_for_net_and_fix(now, wall);
      break;
    case IOT_LPM_SLEEPING:
      // Whatever kept the box awake, it goes back to sleep.
      if (const PassHook hook = g_sleeping_hook.load()) hook();
      // The hook may have changed m_lpm; if it did, this pass leaves the box as it is.
      if (m_lpm != IOT_LPM_SLEEPING) break;
      // While in state 2, every pass disarms the watchdog and repeats the sleep steps.
      iot_ctl_mcu_watchdog(0);
      goto_sleep_locked();
      break;
    default:
      break;
  }
} catch (...) {
}

void telemetry_published(bool with_fix) noexcept {
  // Frames without a fix leave the count alone, so they never end a cycle.
  if (with_fix) ++g_fix_frames;
}

void set_sleeping_pass_hook(PassHook hook) noexcept { g_sleeping_hook = hook; }

int wake_requests() noexcept { return g_wake_requests.load(); }

void reset_for_test() noexcept {
  std::lock_guard lock(state_mutex());
  m_lpm = IOT_LPM_MAIN_BATTERY;
  sys_sleeping = 0;
  // The fix counter, the wake count and the hook keep their values; begin_cycle takes a fresh
  // snapshot anyway.
  g_cycle = Cycle{};
}

}  // namespace telhub::power

extern "C" {

// ---- sysfs -------------------------------------------------------------------------

int sysfs_check_exist(const char* path) noexcept try {
  if (path == nullptr) return 0;
  const std::string real = telhub::platform::path(path);
  if (real.empty()) return 0;
  // O_DIRECTORY makes a regular sysfs file such as wake_lock fail with ENOTDIR, which still counts
  // as present; only ENOENT means absent.
  const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 1;
  }
  return errno == ENOENT ? 0 : 1;
} catch (...) {
  return 0;
}

int Zv_wakelock_create(const char* name, int length) noexcept {
  char bytes[kWakeLockWrite];
  // The bytes are built before the checks so the failure logs can show them. A refused name logs
  // as empty text because the buffer stays zeroed.
  const bool fits = wake_lock_bytes(bytes, name, length, true);
  if (sysfs_check_exist(kWakeLock) == 0) {
    mlog(0, "Sysfs node '/sys/power/wake_lock' does not exist!");
    return 0;
  }
  if (!fits) {
    mlog(0, "Failed to write '%s' to sysfs node '/sys/power/wake_lock'!", bytes);
    return 0;
  }
  const int fd = open_node(kWakeLock);
  if (fd < 0) {
    mlog(0, "open sysfs node '/sys/power/wake_lock' error!");
    return 0;
  }
  // All 24 bytes are written, zero padding included.
  if (!write_whole(fd, bytes, sizeof bytes)) {
    mlog(0, "Failed to write '%s' to sysfs node '/sys/power/wake_lock'!", bytes);
    return 0;
  }
  return 1;
}

int Zv_wakelock_lock(const char* name, int length) noexcept {
  char bytes[kWakeLockWrite];
  const bool fits = wake_lock_bytes(bytes, name, length, false);
  if (sysfs_check_exist(kWakeLock) == 0) {
    mlog(0, "Sysfs node %s does not exist!\n", kWakeLock);
    return 0;
  }
  if (!fits) {
    mlog(0, "Failed to write '%s' to sysfs node '%s'!", bytes, kWakeLock);
    return 0;
  }
  const int fd = open_node(kWakeLock);
  if (fd < 0) {
    mlog(0, "open sysfs node %s error!\n", kWakeLock);
    return 0;
  }
  if (!write_whole(fd, bytes, sizeof bytes)) {
    mlog(0, "Failed to write '%s' to sysfs node '%s'!", bytes, kWakeLock);
    return 0;
  }
  return 1;
}

int Zv_wakelock_unlock(const char* name, int length) noexcept {
  char bytes[kWakeLockWrite];
  const bool fits = wake_lock_bytes(bytes, name, length, false);
  if (sysfs_check_exist(kWakeUnlock) == 0) {
    mlog(0, "Sysfs node %s does not exist!", kWakeUnlock);
    return 0;
  }
  if (!fits) {
    mlog(0, "Failed to write '%s' to sysfs node '/sys/power/wake_unlock'!", bytes);
    return 0;
  }
  const int fd = open_node(kWakeUnlock);
  if (fd < 0) {
    mlog(0, "open sysfs node %s error!", kWakeUnlock);
    return 0;
  }
  if (!write_whole(fd, bytes, sizeof bytes)) {
    mlog(0, "Failed to write '%s' to sysfs node '/sys/power/wake_unlock'!", bytes);
    return 0;
  }
  return 1;
}

static int write_autosleep(const char* value) noexcept {
  if (sysfs_check_exist(kAutosleep) == 0) {
    mlog(0, "Sysfs node '/sys/power/autosleep' does not exist!");
    return 0;
  }
  const int fd = open_node(kAutosleep);
  if (fd < 0) {
    mlog(0, "open sysfs node '/sys/power/autosleep' error!");
    return 0;
  }
  // The value is written without its terminator, e.g. 3 bytes for "mem".
  if (!write_whole(fd, value, std::strlen(value))) {
    mlog(0, "Failed to write '%s' to sysfs node '/sys/power/autosleep'!", value);
    return 0;
  }
  return 1;
}

int Zv_autosleep_enable(void) noexcept { return write_autosleep("mem"); }
int Zv_autosleep_disable(void) noexcept { return write_autosleep("off"); }

int disable_usb(void) noexcept {
  print("\n\n\n\n\n%d/%s >>>>>>>>>>>--- ENTRY -------------\r\n\r\n", __LINE__, __func__);
  // Both nodes are written even when the first write fails. dusb goes first here and last in
  // enable_usb.
  const int dusb = rewrite_buf2file(kUsbDusb, "0");
  const int enable = rewrite_buf2file(kUsbEnable, "0");
  return dusb == 1 && enable == 1 ? 1 : 0;
}

int enable_usb(void) noexcept {
  print("\n\n\n\n\n%d/%s >>>>>>>>>>>--- ENTRY -------------\r\n\r\n", __LINE__, __func__);
  const int enable = rewrite_buf2file(kUsbEnable, "1");
  const int dusb = rewrite_buf2file(kUsbDusb, "1");
  return dusb == 1 && enable == 1 ? 1 : 0;
}

// ---- Sleep and wake ---------------------------------------------------------------

void goto_sleep(void) noexcept try {
  std::lock_guard lock(state_mutex());
  goto_sleep_locked();
} catch (...) {
}

int disable_sleep(void) noexcept try {
  std::lock_guard lock(state_mutex());
  // Returns 0 without touching anything when the box is not asleep, so the wake paths may call it
  // whatever the state.
  if (sys_sleeping == 0) return 0;
  network_set_airplane_off();
  // These steps undo goto_sleep_locked's in the same order; USB is not switched back on.
  Zv_wakelock_lock(kLockKey, kLockKeyLength);
  sys_sleeping = 0;
  Zv_autosleep_disable();
  return 1;
} catch (...) {
  return 0;
}

void zv_wakeup_hander(int event, void*) noexcept try {
  static constexpr const char* kTexts[] = {
      nullptr,
      "read id is %d, event ZV_MDM_WAKEUP_NEW_SMS.\n",
      "read id is %d, event ZV_MDM_VOICE_NEW_CALL.\n",
      "read id is %d, event ZV_MDM_VOICE_CALL_END.\n",
      "read id is %d, event ZV_MDM_MCU_GPIO_SUSPEND.\n",
      "read id is %d, event ZV_MDM_MCU_GPIO_RESUME.\n",
      "read id is %d, event ZV_MDM_RTC_ALARM.\n",
  };
  // Events in this range pick their text from kTexts by id; all others log a default line.
  const bool known = event >= E_ZV_LPM_WAKEUP_NEW_SMS && event <= E_ZV_LPM_WAKEUP_RTC_ALARM;
  if (known) {
    mlog(1, kTexts[event], event);
  } else {
    mlog(1, "read id is default.\n");
  }
  print("\n\n%d/%s Wakeup entry <<<<<<<<< %d \n\n", __LINE__, __func__, event);
  // Only the GPIO suspend, GPIO resume and RTC alarm events wake the box. SMS and call events are
  // only logged, and nothing wakes while mp_testing() is nonzero.
  if (event < E_ZV_LPM_WAKEUP_MCU_GPIO_SUSPEND || event > E_ZV_LPM_WAKEUP_RTC_ALARM || mp_testing() != 0) return;
  ++g_wake_requests;
  std::lock_guard lock(state_mutex());
  // The watchdog is armed before the wake steps, both under the state lock.
  iot_ctl_mcu_watchdog(1);
  print("\n\n\n\n\n%d/%s Wakeup success <<<<<<<<< %d \n\n\n\n\n\n\n\n", __LINE__, __func__, event);
  wake_locked();
} catch (...) {
}

void posix_timer_hander(union sigval) noexcept try {
  mlog(2, "%d/%s entry.\n", __LINE__, __func__);
  if (mp_testing() == 1) return;
  ++g_wake_requests;
  std::lock_guard lock(state_mutex());
  // On the main battery the timer only logs, yet it has already been counted in g_wake_requests.
  if (m_lpm == IOT_LPM_MAIN_BATTERY) {
    mlog(1, "%d/%s main battery online, don't report.\n", __LINE__, __func__);
    return;
  }
  if (m_lpm == IOT_LPM_SLEEPING) m_lpm = IOT_LPM_BEGIN;
  print("\n\n\n\n\n%d/%s Wakeup success <<<<<<<<< rtc \n\n\n\n\n\n\n\n", __LINE__, __func__);
  disable_sleep();
  gnss(1);
  lte_connect_ctl(1);
  iot_ctl_mcu_watchdog(1);
} catch (...) {
}

int mcu_force_disable_sleeping(void) noexcept try {
  ++g_wake_requests;
  std::lock_guard lock(state_mutex());
  // Any state, even 1 or 3, becomes 0, so the next pass starts a fresh cycle unless it finds the
  // main battery. Unlike the other wake paths, this one does not arm the watchdog.
  m_lpm = IOT_LPM_BEGIN;
  disable_sleep();
  gnss(1);
  lte_connect_ctl(1);
  mlog(1, "%d/%s,mcu_force_disable_sleeping \n", __LINE__, __func__);
  print("\n\n\n\n\n%d/%s MCU PING force Wakeup success <<<<<<<<< rtc \n\n\n\n\n\n\n\n", __LINE__, __func__);
  return 1;
} catch (...) {
  return 0;
}

int get_lpm_status(void) noexcept { return m_lpm.load(); }

void* rp410_backup_battery_handle(void*) noexcept {
  pthread_setname_np(pthread_self(), "lpm_backup");
  for (;;) {
    // Passes come at least 5 s apart: the sleep starts after the pass, and a pass may itself pause
    // 1 s.
    telhub::power::backup_battery_pass(telhub::platform::steady_now(), telhub::platform::wall_now());
    telhub::platform::sleep_for(telhub::power::kPassInterval);
  }
  // Never reached: the loop has no exit.
  return nullptr;
}

void init_lpm(void) noexcept try {
  std::lock_guard lock(g_init_mutex);
  // One thread and one timer, however often it is called.
  if (g_initialised) return;
  // Set before the setup steps, so a call that fails partway is not repeated either.
  g_initialised = true;
  sys_sleeping = 0;
  // Negative values become 0, and the cap keeps minutes * 60 within int. Example: 30 minutes gives
  // 1800 s and starts the timer. The seconds are a multiple of 60, so only 0 minutes falls under
  // the 5 s floor.
  const int minutes = std::clamp(get_backupbattery_interval(), 0, kMaxIntervalMinutes);
  const int interval = minutes * 60;
  print("%s *** mBackupBattery_interval:%d \n", __func__, interval);
  ZV_Lpm_Init(zv_wakeup_hander);
  if (interval > kMinTimerSeconds) {
    m_disable_rtc = 0;
    ZV_Posix_Timer_Enable(&g_timer, posix_timer_hander, interval, interval, 1);
  } else {
    // With no timer, every pass turns the state into 3.
    m_disable_rtc = 1;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A failed start is only printed. g_initialised is already true, so later calls do not retry.
  if (pthread_create(&backup_battery_thread, &attr, rp410_backup_battery_handle, nullptr) != 0) {
    print("%d/%s thread start failed\n", __LINE__, __func__);
  }
  pthread_attr_destroy(&attr);
  // The writer answers 1 on success and 0 on failure.
  if (Zv_wakelock_create(kLockKey, kLockKeyLength) == 0) mlog(0, "init_lpm Create wake lock error!\n");
} catch (...) {
}

}  // extern "C"
