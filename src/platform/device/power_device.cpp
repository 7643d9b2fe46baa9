// Module platform: timers on the alarm clock, which wakes the module.
#include <ctime>

#include "platform/power.hpp"

namespace telhub::platform {

int create_alarm_timer(sigevent* event, timer_t* timer) noexcept {
  return ::timer_create(CLOCK_BOOTTIME_ALARM, event, timer);
}

}  // namespace telhub::platform
