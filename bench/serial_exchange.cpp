// The lock link's blocking exchange against the simulated bike at 38400
// baud: 1000 odometer requests (10 bytes out, 14 back), pollers stopped.
// The goal is a median within 1.2 times the line time of both frames plus
// the scheduling floor, measured in the same run as a bare round trip of the
// same bytes through the same simulated line at wire speed 0.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bike/bike.hpp"
#include "bikebus/bus_link.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "core/dev_ops.hpp"
#include "support/test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using telhub::sim::bike::Bytes;

constexpr int kRounds = 1000;
constexpr int kWarmUp = 20;
constexpr size_t kReplySize = 14;
const Bytes kRequest = telhub::sim::bike::from_hex("02 01 06 0D 01 00 00 83 88 03");

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// One round trip on a port opened by hand: write, read the whole reply.
bool bare_round_trip(int fd) {
  if (::write(fd, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) return false;
  size_t got = 0;
  char reply[64];
  while (got < kReplySize) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0) return false;
    const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  telhub::test::WorkingRoot root;
  telhub::sim::bike::Bike bike(root.root(), false);
  int failures = 0;

  // The floor: the same bytes through the same line with no wire time.
  bike.command("baud ttyHSL1 0");
  std::vector<double> floor;
  {
    const int fd = ::open(root.path("/dev/ttyHSL1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    for (int i = 0; i < kWarmUp + kRounds; ++i) {
      const auto start = Clock::now();
      if (!bare_round_trip(fd)) ++failures;
      if (i >= kWarmUp) floor.push_back(ms(Clock::now() - start));
    }
    ::close(fd);
  }

  // The service's exchange at the speed the box sets on its port.
  bike.command("baud ttyHSL1 port");
  std::fflush(stdout);
  const int console = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);  // the link's frame dumps
  dev_opencpu_register(&dev_opencpu);
  init_lock_usart();
  com_uart_read_thread_destroy();
  opencpu_GD32_recv_register(dev_GD32_recv_handler);
  std::vector<double> exchange;
  uint8_t out[256];
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    const auto start = Clock::now();
    if (request_lock_com(reinterpret_cast<const uint8_t*>(kRequest.data()), 10, 2, out) != static_cast<int>(kReplySize)) {
      ++failures;
    }
    if (i >= kWarmUp) exchange.push_back(ms(Clock::now() - start));
  }
  std::fflush(stdout);
  ::dup2(console, STDOUT_FILENO);

  const double line = (kRequest.size() + kReplySize) * 10 * 1000.0 / 38400;
  const double floor_p50 = percentile(floor, 0.5);
  const double p50 = percentile(exchange, 0.5);
  const double limit = 1.2 * line + floor_p50;
  std::printf("serial_exchange: p50 %.2f ms, p99 %.2f ms; line time %.2f ms, floor (bare pty round trip, p50) "
              "%.3f ms; limit 1.2 x line + floor = %.2f ms; ratio p50/limit %.2f (goal <= 1); %d failed of %d\n",
              p50, percentile(exchange, 0.99), line, floor_p50, limit, p50 / limit, failures, 2 * kRounds);
  std::fflush(stdout);
  telhub::bikebus::lock_link().stop();
  lock_usart_CloseCom();
  dev_opencpu_unregister();
  return failures == 0 ? 0 : 1;
}
