/*
 * Routes wall-clock reads, steady-clock reads and sleeps through atomic pointers, so tests can
 * swap the clocks while the service runs. Passing nullptr puts the system functions back. The
 * acquire loads pair with the release stores, so a newly installed hooks struct is seen whole.
 */
#include "platform/clock.hpp"

#include <atomic>
#include <thread>

namespace telhub::platform {
namespace {

std::time_t system_wall_now() { return std::time(nullptr); }
SteadyTime system_steady_now() { return SteadyClock::now(); }
void system_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

// steady_clock_replaced compares against this object's address, so an installed struct holding the
// same functions still counts as replaced.
constexpr SteadyClockHooks kSystemSteadyClock{system_steady_now, system_sleep};

std::atomic<WallClockFn> g_wall_clock{system_wall_now};
std::atomic<const SteadyClockHooks*> g_steady_clock{&kSystemSteadyClock};

}  // namespace

std::time_t wall_now() { return g_wall_clock.load(std::memory_order_acquire)(); }

void set_wall_clock(WallClockFn clock) {
  g_wall_clock.store(clock != nullptr ? clock : system_wall_now, std::memory_order_release);
}

SteadyTime steady_now() { return g_steady_clock.load(std::memory_order_acquire)->now(); }

void sleep_for(std::chrono::milliseconds duration) { g_steady_clock.load(std::memory_order_acquire)->sleep(duration); }

bool steady_clock_replaced() { return g_steady_clock.load(std::memory_order_acquire) != &kSystemSteadyClock; }

void set_steady_clock(const SteadyClockHooks* hooks) {
  g_steady_clock.store(hooks != nullptr ? hooks : &kSystemSteadyClock, std::memory_order_release);
}

}  // namespace telhub::platform
