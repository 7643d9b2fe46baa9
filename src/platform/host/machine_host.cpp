// Host platform: every machine-wide action becomes one journal line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/device_root.hpp"
#include "platform/machine.hpp"

namespace telhub::platform {

void journal(std::string_view line) {
  if (!root_configured()) return;
  const std::string dir = path("/sim");
  ::mkdir(dir.c_str(), 0777);
  std::string text(line);
  text += '\n';
  // O_APPEND keeps lines from several threads or processes whole.
  const int fd = ::open((dir + "/journal.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::fsync(fd);
  ::close(fd);
}

int restart_device() {
  journal("reboot");
  std::fflush(nullptr);
  // Other threads are still running: leave without static destructors.
  ::_exit(kRebootExitStatus);
}

int set_system_clock(std::time_t unix_seconds) {
  journal("settimeofday " + std::to_string(static_cast<long long>(unix_seconds)));
  return 0;
}

int run_machine_command(std::string_view command) {
  journal(std::string("system ") + std::string(command));
  return 0;
}

}  // namespace telhub::platform
