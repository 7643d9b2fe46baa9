#pragma once
// Module SDK, low-power API: wake-up events from the power
// daemon's pipe, POSIX alarm timers and automatic suspend.
#include <signal.h>
#include <time.h>

extern "C" {

typedef enum {
  E_ZV_LPM_WAKEUP_EVENT_MIN = 0,
  E_ZV_LPM_WAKEUP_NEW_SMS = 1,
  E_ZV_LPM_WAKEUP_VOICE_NEW_CALL = 2,
  E_ZV_LPM_WAKEUP_VOICE_CALL_END = 3,
  E_ZV_LPM_WAKEUP_MCU_GPIO_SUSPEND = 4,
  E_ZV_LPM_WAKEUP_MCU_GPIO_RESUME = 5,
  E_ZV_LPM_WAKEUP_RTC_ALARM = 6,
  E_ZV_LPM_WAKEUP_EVENT_MAX = 7,
} E_ZV_LPM_WAKEUP_EVENT_T;

// Called with the event number; the second argument carries nothing.
typedef void (*ZV_LPM_WakeupHandler)(int event, void* unused);

// Stores the handler (a later call replaces it); the first call creates
// "/tmp/wakemsgid_fifo" (mode 0777) when missing, opens it read-write and
// starts the event monitor with a 1 MiB stack. 0 or -1.
int ZV_Lpm_Init(ZV_LPM_WakeupHandler handler) noexcept;

typedef void (*ZV_Posix_Timer_Notify)(union sigval value);

// A timer on the alarm clock whose expiry calls notify on a new thread with
// value (sival_int), after seconds (at least 1) and, with periodic 1, again
// every that many seconds; periodic 0 expires once. 0 or -1.
int ZV_Posix_Timer_Enable(timer_t* timer_id, ZV_Posix_Timer_Notify notify, int value, int seconds,
                          int periodic) noexcept;
int ZV_Posix_Timer_Disable(timer_t timer_id) noexcept;

// Drops the USB controller's wake lock when no cable is in, then writes
// "mem" to "/sys/power/autosleep". 0 or -1.
int ZV_Autosleep_Enable(void) noexcept;

}  // extern "C"

namespace telhub::zv {
// Where the USB check's system-log lines go (tests); nullptr: syslog(3)
// as "yz", facility local7, priority debug.
using SyslogSink = void (*)(const char* line);
void set_lpm_syslog_sink(SyslogSink sink) noexcept;
}  // namespace telhub::zv
