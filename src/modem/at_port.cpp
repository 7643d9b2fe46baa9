#include "modem/at_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Wait::Failed;
    if (r == 0) return Wait::TimedOut;
    if ((pfd.revents & POLLIN) != 0) return Wait::Readable;
    return Wait::Failed;  // hang-up or error without data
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
