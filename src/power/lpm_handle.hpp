#pragma once
// The low-power manager: on the backup battery the box reports its position
// once, then sleeps (radio off, wake lock released, autosleep on, USB off)
// until the RTC timer or a wake-up event starts the next cycle. The kernel's
// wake-lock, autosleep and USB gadget nodes are written here.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "platform/clock.hpp"

extern "C" {

// The states of m_lpm.
enum {
  IOT_LPM_BEGIN = 0,            // on the backup battery, a cycle is to begin
  IOT_LPM_WAITING_NET_GPS = 1,  // waiting for the cloud and a fix, at most 360 s
  IOT_LPM_SLEEPING = 2,         // sent to sleep
  IOT_LPM_MAIN_BATTERY = 3,     // main battery present, or nothing to manage
};

// Written by the state machine, the wake-up and timer callbacks and the
// forced wake-up under one lock; read by anyone. Plain 32-bit integers in
// size.
extern std::atomic<int32_t> m_lpm;
extern std::atomic<int32_t> sys_sleeping;
extern std::atomic<int32_t> m_disable_rtc;
extern pthread_t backup_battery_thread;
static_assert(sizeof(std::atomic<int32_t>) == 4);

// sysfs: 1 on success, 0 on failure (logged). The wake-lock writers always
// write 24 bytes, the text followed by zero bytes; a name whose text does not
// fit is refused.
int Zv_wakelock_create(const char* name, int length) noexcept;
int Zv_wakelock_lock(const char* name, int length) noexcept;
int Zv_wakelock_unlock(const char* name, int length) noexcept;
int Zv_autosleep_enable(void) noexcept;
int Zv_autosleep_disable(void) noexcept;
// 0 only when opening the path (device path) as a directory fails with
// ENOENT, else 1.
int sysfs_check_exist(const char* path) noexcept;

// The USB gadget switched on or off; 1 when both nodes were written.
int enable_usb(void) noexcept;
int disable_usb(void) noexcept;

// Airplane on, wake lock released, autosleep on, sys_sleeping set, USB off
// when "checknv" is 1.
void goto_sleep(void) noexcept;
// Only while sleeping: airplane off, wake lock taken, autosleep off; 1 then,
// 0 when the box was not asleep. USB stays off.
int disable_sleep(void) noexcept;
// The module SDK's wake-up callback (event 1-6).
void zv_wakeup_hander(int event, void* unused) noexcept;
// The periodic RTC timer's callback.
void posix_timer_hander(union sigval value) noexcept;
// Forced wake-up on the MCU's request (event "mcu").
int mcu_force_disable_sleeping(void) noexcept;
int get_lpm_status(void) noexcept;
// Once: the wake-up callback, the timer (interval "BackupBatteryInterval"
// minutes, above 5 s), the state machine's thread and the wake lock.
void init_lpm(void) noexcept;
// The state machine's thread: one pass every 5 s.
void* rp410_backup_battery_handle(void* unused) noexcept;

}  // extern "C"

namespace telhub::power {

// One pass of the state machine at the given moments (steady time for the
// 360-s wait, wall time for the clock-set rule). The thread calls it every
// 5 s with the clocks' readings; tests call it with their own.
void backup_battery_pass(platform::SteadyTime now, std::time_t wall) noexcept;

// The telemetry tells whether a frame it published carried a valid fix: the
// cycle sleeps on a fix only after one such frame went out.
void telemetry_published(bool with_fix) noexcept;

// Tests: called inside a pass in the sleeping state, with the state lock
// held, before the box is sent back to sleep; nullptr removes it.
using PassHook = void (*)();
void set_sleeping_pass_hook(PassHook hook) noexcept;
// Wake-ups asked for (ids 4-6, timer, forced) since start, counted before
// they take the state lock.
int wake_requests() noexcept;
// Back to the start: state 3, awake, no cycle, timer and thread untouched.
void reset_for_test() noexcept;

inline constexpr std::chrono::seconds kPassInterval{5};
inline constexpr std::chrono::seconds kWaitLimit{360};
// 2021-04-29 10:48:56 UTC: a wall clock before it has not been set yet.
inline constexpr std::time_t kClockValid = 1619693336;

}  // namespace telhub::power
