// The MCU link's answer to the phone app against the simulated bike at 38400
// baud: 1000 model requests (0xF41B, 10 bytes in) answered in a BLE package
// (24 bytes out), pollers stopped. The goal is a median within 1.2 times the
// line time of both (34 bytes: 8.85 ms) plus a bare round trip of the same
// bytes through the same pseudo-terminal, measured in the same run: a
// responder on the port's end that answers each request with the package
// at once, no wire time.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bike/bike.hpp"
#include "bikebus/bus_link.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "core/dev_ops.hpp"
#include "support/test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using telhub::sim::bike::Bytes;
using telhub::sim::bike::from_hex;

constexpr int kRounds = 1000;
constexpr int kWarmUp = 20;
constexpr size_t kRequestSize = 10;
const Bytes kPackage = from_hex("41 54 3E 00 05 10 02 04 06 1B F4 06 00 48 7A 65 6E 32 30 A5 13 03 0D 0A");

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// The app's request through the bike; true when the package came.
bool app_round_trip(telhub::sim::bike::Bike& bike) {
  return bike.command("app F41B").compare(0, 12, "ok 41 54 3E ") == 0;
}

// Answers every 10 bytes that arrive with the package, until stopped.
void respond(int fd, const std::atomic<bool>& stop) {
  size_t got = 0;
  char buffer[64];
  while (!stop.load()) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) continue;
    got += static_cast<size_t>(n);
    while (got >= kRequestSize) {
      got -= kRequestSize;
      if (::write(fd, kPackage.data(), kPackage.size()) != static_cast<ssize_t>(kPackage.size())) return;
    }
  }
}

}  // namespace

int main() {
  telhub::test::WorkingRoot root;
  telhub::sim::bike::Bike bike(root.root(), false);
  int failures = 0;

  // The floor: the same bytes both ways through the same line, no wire time.
  bike.command("baud ttyHSL2 0");
  std::vector<double> floor;
  {
    const int fd = ::open(root.path("/dev/ttyHSL2").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    std::atomic<bool> stop{false};
    std::thread responder(respond, fd, std::cref(stop));
    for (int i = 0; i < kWarmUp + kRounds; ++i) {
      const auto start = Clock::now();
      if (!app_round_trip(bike)) ++failures;
      if (i >= kWarmUp) floor.push_back(ms(Clock::now() - start));
    }
    stop.store(true);
    responder.join();
    ::close(fd);
  }

  // The service's answer at the speed the box sets on its port.
  bike.command("baud ttyHSL2 port");
  std::fflush(stdout);
  const int console = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);  // the link's frame dumps
  dev_opencpu_register(&dev_opencpu);
  opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
  init_mcu_usart();
  ble_read_thread_destroy();
  std::vector<double> answered;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    const auto start = Clock::now();
    if (!app_round_trip(bike)) ++failures;
    if (i >= kWarmUp) answered.push_back(ms(Clock::now() - start));
  }
  std::fflush(stdout);
  ::dup2(console, STDOUT_FILENO);

  const double line = (kRequestSize + kPackage.size()) * 10 * 1000.0 / 38400;
  const double floor_p50 = percentile(floor, 0.5);
  const double p50 = percentile(answered, 0.5);
  const double limit = 1.2 * line + floor_p50;
  std::printf("ble_app: p50 %.2f ms, p99 %.2f ms; line time %.2f ms, floor (bare pty round trip, p50) %.3f ms; "
              "limit 1.2 x line + floor = %.2f ms; ratio p50/limit %.2f (goal <= 1); %d failed of %d\n",
              p50, percentile(answered, 0.99), line, floor_p50, limit, p50 / limit, failures, 2 * kRounds);
  std::fflush(stdout);
  telhub::bikebus::mcu_link().stop();
  CloseMCUCom();
  dev_opencpu_unregister();
  return failures == 0 ? 0 : 1;
}
