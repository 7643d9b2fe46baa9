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
