#include "modem/at_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/clock.hpp"
#include "platform/device_root.hpp"

namespace telhub::modem {

AtPort::AtPort(std::string device_path) : device_path_(std::move(device_path)) {}

AtPort& AtPort::smd7() {
  // Never destroyed: threads may still use it while the process ends.
  static AtPort* port = new AtPort("/dev/smd7");
  return *port;
}

AtPort::Session AtPort::open() {
  std::unique_lock lock(at_smd7_mutex_);
  const std::string real = platform::path(device_path_);
  int fd = -1;
  int error = ENOENT;
  if (!real.empty()) {
    fd = ::open(real.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
  }
  return Session(std::move(lock), fd, error);
}

AtPort::Session::Session(std::unique_lock<std::mutex> lock, int fd, int error)
    : lock_(std::move(lock)), fd_(fd), error_(error) {}

AtPort::Session::Session(Session&& other) noexcept
    : lock_(std::move(other.lock_)), fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

AtPort::Session::~Session() {
  if (fd_ >= 0) ::close(fd_);
}

size_t AtPort::Session::drain() {
  if (fd_ < 0) return 0;
  size_t dropped = 0;
  char scrap[256];
  // Bounded: a port that never stops talking is left to the exchange.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::read(fd_, scrap, sizeof scrap);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  return dropped;
}

ssize_t AtPort::Session::write_once(std::string_view bytes) {
  if (fd_ < 0) return -1;
  ssize_t n;
  do {
    n = ::write(fd_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  return n;
}

AtPort::Wait AtPort::Session::wait_readable(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return Wait::Failed;
  const platform::SteadyTime deadline = platform::steady_now() + timeout;
  for (;;) {
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(deadline - platform::steady_now()));
    // Under a replaced clock the port is watched for real only briefly; the
    // rest of the wait passes on that clock, so a silent modem costs a test
    // no real seconds.
    const bool replaced = platform::steady_clock_replaced();
    const auto watched = replaced ? std::min(left, kReplacedClockWatch) : left;
    pollfd pfd{fd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(watched.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Wait::Failed;
    if (r > 0) return (pfd.revents & POLLIN) != 0 ? Wait::Readable : Wait::Failed;  // else hang-up or error
    // The real watch counts for nothing on a replaced clock: the whole rest passes there.
    if (replaced) platform::sleep_for(left);
    if (platform::steady_now() >= deadline) return Wait::TimedOut;
  }
}

ssize_t AtPort::Session::read_some(char* buffer, size_t max) {
  if (fd_ < 0 || buffer == nullptr) return -1;
  if (max == 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd_, buffer, max);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

}  // namespace telhub::modem
