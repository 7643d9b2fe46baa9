#pragma once
// The MCU ping watchdog: arming and disarming the MCU's watch over the LTE
// module with '^' frames on the MCU link, the pings, the flag other modules
// read as "the box is awake", and whether the box runs on its main battery.
#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {

// 1 while the watchdog is armed; the positioning loop and the low-power
// manager read and write it. The size and layout of a plain 32-bit integer.
extern std::atomic<int32_t> mPing_enable;

// The backup-battery record (6 bytes): a 16-bit value, 0 when no report is
// present, and at the fourth byte 1 while the box runs on the backup
// battery. Filled by the low-power manager; read by anyone, so each field is
// an atomic of its plain size.
struct bak_bat_info_t {
  std::atomic<uint16_t> value;
  std::atomic<uint8_t> reserved;
  std::atomic<uint8_t> state;
  std::atomic<uint8_t> reserved2[2];
};
static_assert(sizeof(bak_bat_info_t) == 6 && offsetof(bak_bat_info_t, state) == 3);
extern bak_bat_info_t mBakBatInfo;

// The watchdog frames; each returns 1 when the whole frame was written.
int ping_set_timeout(void) noexcept;
int ping_enable(void) noexcept;
int ping_timer(void) noexcept;
int ping_disable(void) noexcept;
// Time-out, 500 ms, enable; sets mPing_enable. 1 when both frames went out.
int mcu_ping_init(void) noexcept;
// Non-zero: arm and ping twice 100 ms apart; zero: disarm. Either runs whole
// under one lock with the periodic tick. 1 when every frame went out.
int iot_ctl_mcu_watchdog(int flag) noexcept;
// The host's tick: one ping while armed.
void rp410_timer(void) noexcept;
int get_ping_status(void) noexcept;
// 1 on the main battery (no backup report, or its state is not 1), 0 on the
// backup battery.
int iot_check_main_battery_mode(void) noexcept;
// 1.
int init_rq410(void) noexcept;
// Tells the MCU a device status (kind 3: test mode 1 ended / 2 started; kind
// 6: hall sensor check, value 0): 1 when the MCU answers with that kind
// within 2 s, else 0.
int mcu_device_status(uint8_t kind, uint8_t value) noexcept;

}  // extern "C"
