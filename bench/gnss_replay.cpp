// Positioning under a busy receiver: the location session and the GPS loop
// in a process of their own (navigation on, as with the MCU watchdog armed),
// fed the ride at ten cycles a second by the GNSS peer for ten minutes, with
// 30 s in the middle when no writer holds the pipe. Limit: the process's CPU
// time over wall time at most 0.02.
//
//   bench_gnss_replay [minutes]     (10 by default)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gnss/gnss_peer.hpp"
#include "platform/device_root.hpp"
#include "sensors/gps_handle.hpp"
#include "support/test_support.hpp"

// The MCU watchdog is armed for the whole run: navigation stays on.
extern "C" int get_ping_status(void) noexcept { return 1; }

namespace {

using namespace std::chrono_literals;
using namespace telhub::test;

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const auto measured = std::chrono::minutes(minutes);
  TempRoot root;
  telhub::sim::GnssPeer peer(root.root());

  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    telhub::platform::set_root(root.root().string());
    init_gps();
    for (;;) ::pause();
  }

  const auto track = telhub::sim::load_track(telhub::sim::tracks_dir() / "ride.track");
  if (!track) return 1;
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = process_cpu_seconds(pid);
  const auto half = (measured - 30s) / 2;
  peer.play(*track, 10);
  std::this_thread::sleep_for(half);
  const long first_half = peer.cycles_written();
  peer.stop();
  std::this_thread::sleep_for(30s);  // no writer
  peer.play(*track, 10);
  std::this_thread::sleep_for(half);
  const long second_half = peer.cycles_written();
  const double cpu = process_cpu_seconds(pid) - cpu_start;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  const double ratio = cpu / wall;
  const bool ok = ratio <= 0.02 && first_half > 0 && second_half > 0;
  std::fprintf(stderr,
               "gnss_replay: cpu %.3f s over %.0f s wall, ratio %.5f (limit 0.02); %ld + %ld cycles at 10 Hz, 30 s "
               "without a writer %s\n",
               cpu, wall, ratio, first_half, second_half, ok ? "ok" : "OVER");
  return ok ? 0 : 1;
}
