#pragma once
// Time as the service sees it. The wall clock names log files and stamps
// lines; every wait and time-out runs on the steady clock and its sleep. Tests
// put fixed or manual clocks in place so that hours of supervision passes run
// in milliseconds.
#include <chrono>
#include <ctime>

namespace telhub::platform {

// Seconds since the Unix epoch.
std::time_t wall_now();
using WallClockFn = std::time_t (*)();
// nullptr restores time().
void set_wall_clock(WallClockFn clock);

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// Monotonic time for deadlines and cadences.
SteadyTime steady_now();
// Sleeps on the steady clock (a replaced clock decides what that means).
void sleep_for(std::chrono::milliseconds duration);

// A replacement steady clock: both functions together, so that a manual clock
// advances when the code under test sleeps. nullptr restores the real one.
struct SteadyClockHooks {
  SteadyTime (*now)();
  void (*sleep)(std::chrono::milliseconds duration);
};
void set_steady_clock(const SteadyClockHooks* hooks);

}  // namespace telhub::platform

#include <condition_variable>
#include <mutex>

namespace telhub::platform {

// True while a replacement steady clock is installed.
bool steady_clock_replaced();

// Waits on cv (lock holds its mutex) until pred holds or the steady deadline
// passes; returns pred's last value. On the system clock this is the
// condition's own timed wait. Under a replacement clock the remaining time is
// slept through that clock (with the mutex released) and pred is asked again,
// so a wait for something that never comes passes in an instant.
template <class Predicate>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
                Predicate pred) {
  if (!steady_clock_replaced()) return cv.wait_until(lock, deadline, pred);
  while (!pred()) {
    const SteadyTime now = steady_now();
    if (now >= deadline) return false;
    lock.unlock();
    sleep_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    lock.lock();
  }
  return true;
}

}  // namespace telhub::platform
