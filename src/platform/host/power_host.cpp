// Host platform: alarm timers fall back to a clock the host allows.
#include <cerrno>
#include <ctime>

#include "platform/power.hpp"

namespace telhub::platform {

int create_alarm_timer(sigevent* event, timer_t* timer) noexcept {
  if (::timer_create(CLOCK_BOOTTIME_ALARM, event, timer) == 0) return 0;
  if (errno != EPERM && errno != EINVAL && errno != ENOTSUP) return -1;
  return ::timer_create(CLOCK_BOOTTIME, event, timer);
}

}  // namespace telhub::platform
