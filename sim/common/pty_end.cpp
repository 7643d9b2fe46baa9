/*
 * Gives a simulated peer the master side of a pseudo-terminal and puts a symbolic link to its
 * terminal side where the service expects a serial port. The constructor opens the pair and sets
 * raw mode through a descriptor it keeps on the terminal side. It then replaces whatever stood at
 * the link. The destructor removes the link and closes both descriptors. read_some, write and
 * unread_by_terminal work on those two held descriptors.
 */
#include "common/pty_end.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace telhub::sim {

PtyEnd::PtyEnd(const std::filesystem::path& link) : link_(link) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    const int error = errno;
    if (master_ >= 0) ::close(master_);
    throw std::system_error(error, std::generic_category(), "posix_openpt");
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    throw std::runtime_error("ptsname_r failed");
  }
  terminal_ = name;
  // If this open fails, the pair keeps its default line settings and unread_by_terminal reports 0.
  slave_keepalive_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Raw both ways: the bytes on a bike bus are binary.
  termios tio{};
  if (slave_keepalive_ >= 0 && ::tcgetattr(slave_keepalive_, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_keepalive_, TCSANOW, &tio);
  }
  std::filesystem::create_directories(link_.parent_path());
  std::error_code ec;
  // create_symlink fails when the name already exists, so an old link is removed first.
  std::filesystem::remove(link_, ec);
  std::filesystem::create_symlink(terminal_, link_);
}

PtyEnd::~PtyEnd() {
  std::error_code ec;
  std::filesystem::remove(link_, ec);
  if (slave_keepalive_ >= 0) ::close(slave_keepalive_);
  if (master_ >= 0) ::close(master_);
}

std::string PtyEnd::read_some(std::chrono::milliseconds timeout, size_t max) const {
  pollfd pfd{master_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  // A hang-up or error without readable data also yields the empty string, and a single read takes
  // at most max bytes.
  if (ready <= 0 || (pfd.revents & POLLIN) == 0) return {};
  std::string bytes(max, '\0');
  const ssize_t n = ::read(master_, bytes.data(), bytes.size());
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

bool PtyEnd::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t PtyEnd::unread_by_terminal() const {
  int n = 0;
  // FIONREAD on the terminal side counts the bytes waiting in its input queue: written on the
  // master side and not yet read by the service.
  if (slave_keepalive_ < 0 || ::ioctl(slave_keepalive_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

}  // namespace telhub::sim
