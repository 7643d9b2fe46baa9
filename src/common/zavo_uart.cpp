/*
 * Implements the serial port over a non-blocking descriptor plus a self-pipe: close() and
 * interrupt() write a byte to the pipe, and read_byte() polls the pipe alongside the line, so a
 * waiting reader returns 0 at once. state_mutex_ and state_cv_ guard fd_ and closing_; read_mutex_
 * guards the read-ahead buffer and write_mutex_ serialises writers. After signalling, close()
 * takes both of those mutexes, so it waits for a reader or writer in progress before releasing the
 * descriptor. read_byte() serves bytes from ahead_ first and refills it with one read() of up to
 * 256 bytes.
 */
#include "common/zavo_uart.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace telhub::common {
namespace {

// The pipe is non-blocking, so read() fails with EAGAIN once it is empty, which ends the loop.
void drain(int fd) {
  char sink[64];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
}

// Raw 8N1 for binary frames: nothing added, stripped, translated or echoed.
void make_raw(termios& tio, const SerialSettings& settings) {
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_iflag &= ~static_cast<tcflag_t>(BRKINT | INPCK | ISTRIP | ICRNL | IXON);
  // VTIME counts tenths of a second (50 is 5 s) and applies only to blocking reads; this
  // descriptor is non-blocking, so waiting is done by poll().
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 50;
  ::cfsetospeed(&tio, settings.speed);
  if (settings.set_input_speed) ::cfsetispeed(&tio, settings.speed);
}

}  // namespace

// Only 115200 gets its own speed; any other rate, 9600 for example, yields B38400.
speed_t speed_for_baud(int32_t baud) { return baud == 115200 ? B115200 : B38400; }

// Used for the write time-out; an unlisted speed gives 0, which write_all raises to 1200.
int baud_of_speed(speed_t speed) {
  switch (speed) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
  }
}

SerialPort::SerialPort() {
  // Without the pipe both ends stay -1; poll() then ignores that slot, and a reader can only leave
  // at its time-out.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

SerialPort::~SerialPort() {
  close();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

int SerialPort::open(const std::string& device, const SerialSettings& settings) {
  close();
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // errno 0 is mapped to EIO so that a failure is never reported as 0, which means success.
  if (fd < 0) return errno != 0 ? errno : EIO;
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  make_raw(tio, settings);
  // Whatever the line held before we came is not ours: flushed here, once.
  ::tcflush(fd, TCIFLUSH);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  {
    std::lock_guard lock(read_mutex_);
    // Bytes buffered from an earlier descriptor are dropped before the new one becomes visible.
    ahead_begin_ = ahead_end_ = 0;
  }
  baud_.store(baud_of_speed(settings.speed), std::memory_order_relaxed);
  std::lock_guard lock(state_mutex_);
  // fd_ is published last, so a reader that sees it also finds the baud set and the buffer empty.
  fd_ = fd;
  return 0;
}

void SerialPort::close() {
  {
    std::unique_lock lock(state_mutex_);
    if (fd_ < 0) return;
    // A second closer waits for the first.
    state_cv_.wait(lock, [&] { return !closing_; });
    // Re-checked after the wait: the closer that was waited for has already closed the descriptor.
    if (fd_ < 0) return;
    closing_ = true;
  }
  // Wake a reader out of its poll(), then wait for it to leave.
  if (wake_[1] >= 0) [[maybe_unused]] ssize_t n = ::write(wake_[1], "c", 1);
  // Waits out a reader woken by the pipe byte and a writer finishing write_all; scoped_lock takes
  // both without a lock-order deadlock.
  std::scoped_lock both(read_mutex_, write_mutex_);
  std::lock_guard lock(state_mutex_);
  ::close(fd_);
  fd_ = -1;
  ahead_begin_ = ahead_end_ = 0;
  // Removes the wake byte written above, and any pending interrupt() byte, so a reader of a
  // reopened port is not stopped by them.
  if (wake_[0] >= 0) drain(wake_[0]);
  closing_ = false;
  // Wakes a second closer and any reader waiting for closing_ to clear.
  state_cv_.notify_all();
}

bool SerialPort::is_open() const {
  std::lock_guard lock(state_mutex_);
  // A port in the middle of closing already counts as closed.
  return fd_ >= 0 && !closing_;
}

void SerialPort::interrupt() {
  // The byte stays in the pipe, so every later poll sees it readable until clear_interrupt drains
  // it.
  if (wake_[1] >= 0) [[maybe_unused]] ssize_t n = ::write(wake_[1], "i", 1);
}

void SerialPort::clear_interrupt() {
  if (wake_[0] >= 0) drain(wake_[0]);
}

int SerialPort::read_byte(uint8_t* out, std::chrono::milliseconds timeout) {
  if (out == nullptr) return 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock reader(read_mutex_, std::defer_lock);
  {
    // While a close is under way the reader keeps out of its way.
    std::unique_lock lock(state_mutex_);
    // The state lock is released before read_mutex_ is taken, the reverse of close()'s order, so
    // the two never deadlock.
    if (!state_cv_.wait_until(lock, deadline, [&] { return !closing_; })) return 0;
  }
  reader.lock();
  // Bytes left over from an earlier read() are served without touching the line.
  if (ahead_begin_ < ahead_end_) {
    *out = ahead_[ahead_begin_++];
    return 1;
  }
  int fd;
  {
    std::lock_guard lock(state_mutex_);
    // fd is -1 on a closed port; poll() ignores a negative descriptor, so only the wake pipe can
    // end the wait early.
    fd = closing_ ? -1 : fd_;
  }
  for (;;) {
    // Recomputed on each pass so retries never go past the first deadline; ceil keeps 0.4 ms left
    // from becoming a zero-time poll.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A closed port has only the wake-up to wait on: it sits out the time-out.
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    // A time-out, a poll failure or a wake byte all give 0; the wake byte is left in the pipe for
    // clear_interrupt or close.
    if (ready <= 0 || fds[1].revents != 0) return 0;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // A hung-up line gives no bytes: wait the time-out out rather than spin.
      pollfd wake{wake_[0], POLLIN, 0};
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (rest.count() > 0) ::poll(&wake, 1, static_cast<int>(rest.count()));
      return 0;
    }
    // The first byte is returned now and the rest are served by later calls.
    const ssize_t n = ::read(fd, ahead_, sizeof ahead_);
    if (n > 0) {
      ahead_begin_ = 1;
      ahead_end_ = static_cast<size_t>(n);
      *out = ahead_[0];
      return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (std::chrono::steady_clock::now() >= deadline) return 0;
      continue;
    }
    // A read() of 0 or a hard error ends the call with 0.
    return 0;
  }
}

int SerialPort::write_all(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return 0;
  std::lock_guard writer(write_mutex_);
  int fd;
  {
    std::lock_guard lock(state_mutex_);
    fd = closing_ ? -1 : fd_;
  }
  if (fd < 0) return 0;
  // Room for the bytes comes at the line's pace; allow that and a second.
  const int bits_per_second = std::max(baud(), 1200);
  // Ten bits per 8N1 byte: for 100 bytes at 9600 baud, 100*10*1000/9600 = 104 ms, plus 1 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1) +
                        std::chrono::milliseconds(length * 10 * 1000 / static_cast<size_t>(bits_per_second));
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A hard error stops with the count so far; a write of 0 or EAGAIN goes on to wait for room.
    if (n < 0 && errno != EAGAIN) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLOUT, 0};
    // On a poll time-out the loop writes again; if that gets EAGAIN, the deadline has passed and
    // the next check stops.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  return static_cast<int>(done);
}

}  // namespace telhub::common
