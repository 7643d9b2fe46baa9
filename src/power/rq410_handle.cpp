/*
 * Drives the MCU watchdog and answers battery-mode and device-status queries over the MCU link.
 * Arming sends a timeout frame, then after 500 ms an enable frame, and sets mPing_enable.
 * rp410_timer ticks only while that flag is 1, and disarming clears it and sends the disable
 * frame. g_watchdog_mutex keeps each sequence whole, so no tick falls between the two arming
 * frames.
 */
#include "power/rq410_handle.hpp"

#include <chrono>
#include <mutex>

#include "bikebus/bus_link.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "common/zavo_common.hpp"
#include "platform/clock.hpp"

extern "C" {
// 1 while the watchdog is armed; read by rp410_timer and get_ping_status.
std::atomic<int32_t> mPing_enable{0};
bak_bat_info_t mBakBatInfo{};
}

namespace {

using telhub::bikebus::build_mcu_frame;
using telhub::bikebus::Immortal;

constexpr uint8_t kWatchdogCommand = 0xFF;
constexpr uint16_t kTimeoutUnits = 60;
constexpr uint8_t kStatusCommand = 0x02;

// Arming, disarming and the tick, whole, one at a time: a disarm that comes
// while the box arms waits and wins.
Immortal<std::mutex> g_watchdog_mutex;

int send_watchdog(uint8_t sub, uint16_t value) {
  // The sub-command comes first, then the value high byte first: 60 becomes 0x00 0x3C.
  const uint8_t payload[3] = {sub, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
  uint8_t frame[9];
  build_mcu_frame(frame, kWatchdogCommand, payload);
  return write_data_to_mcu(frame, sizeof frame);
}

int arm() {
  // ok stays 1 only when both frames were written; the flag is set either way.
  int ok = ping_set_timeout();
  telhub::platform::sleep_for(std::chrono::milliseconds(500));
  ok &= ping_enable();
  mPing_enable.store(1);
  zavoe_log(2, "%d/%s MCU WATCHDOG Enable\n", __LINE__, "mcu_ping_init");
  return ok;
}

}  // namespace

extern "C" {

int ping_set_timeout(void) noexcept { return send_watchdog(0xA0, kTimeoutUnits); }
int ping_enable(void) noexcept { return send_watchdog(0xB1, kTimeoutUnits); }
int ping_timer(void) noexcept { return send_watchdog(0xFF, kTimeoutUnits); }
int ping_disable(void) noexcept { return send_watchdog(0xB0, 1); }

int mcu_ping_init(void) noexcept {
  std::lock_guard lock(*g_watchdog_mutex);
  return arm();
}

int iot_ctl_mcu_watchdog(int flag) noexcept {
  std::lock_guard lock(*g_watchdog_mutex);
  if (flag != 0) {
    // Arming is followed by two ticks 100 ms apart.
    int ok = arm();
    telhub::platform::sleep_for(std::chrono::milliseconds(100));
    ok &= ping_timer();
    telhub::platform::sleep_for(std::chrono::milliseconds(100));
    ok &= ping_timer();
    return ok;
  }
  // The flag is cleared first, under the lock, so no later tick goes out.
  mPing_enable.store(0);
  const int ok = ping_disable();
  zavoe_log(2, "%d/%s MCU WATCHDOG Disable\n", __LINE__, __func__);
  return ok;
}

void rp410_timer(void) noexcept {
  std::lock_guard lock(*g_watchdog_mutex);
  if (mPing_enable.load() == 1) ping_timer();
}

int get_ping_status(void) noexcept { return mPing_enable.load(); }

int iot_check_main_battery_mode(void) noexcept {
  // Main-battery mode (1) unless the backup value is nonzero and its state is 1.
  return mBakBatInfo.value.load() == 0 || mBakBatInfo.state.load() != 1 ? 1 : 0;
}

int init_rq410(void) noexcept { return 1; }

int mcu_device_status(uint8_t kind, uint8_t value) noexcept {
  const uint8_t payload[2] = {kind, value};
  uint8_t frame[8];
  build_mcu_frame(frame, kStatusCommand, payload);
  uint8_t reply[telhub::bikebus::RequestSlot::kSize] = {};
  const int length = read_bluetooth_data(frame, sizeof frame, kStatusCommand, reply);
  // A reply counts only when it has at least 6 bytes and echoes the status command at byte 3 and
  // the kind at byte 4.
  return length >= 6 && reply[3] == kStatusCommand && reply[4] == kind ? 1 : 0;
}

}  // extern "C"
