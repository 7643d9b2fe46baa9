#pragma once
// The power interfaces of the module SDK's low-power API that differ between
// the module and a host: the alarm clock of its timers and the read-only
// pipeline over the kernel's wake-up sources.
#include <signal.h>
#include <time.h>

#include <string>

namespace telhub::platform {

// timer_create on CLOCK_BOOTTIME_ALARM (it runs during suspend and wakes the
// system). A host whose kernel refuses the alarm clock (no RTC, no
// CAP_WAKE_ALARM) falls back to CLOCK_BOOTTIME; the module never does.
// 0, or -1 with errno set.
int create_alarm_timer(sigevent* event, timer_t* timer) noexcept;

// The shell pipeline that prints the USB controller's wake-lock count:
// "cat /sys/kernel/debug/wakeup_sources | grep msm_otg  | awk '{print($6)}'"
// with the node resolved beneath the device root (quoted when the root needs
// it). Read-only: it may run on a host. Empty without a root.
std::string usb_wakelock_pipeline();

}  // namespace telhub::platform
