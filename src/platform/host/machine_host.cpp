// Host platform: every machine-wide action becomes one journal line, and the
// actions that would restart the module end the process as a restart does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/device_root.hpp"
#include "platform/machine.hpp"

namespace telhub::platform {
namespace {

// While this file exists the kernel "refuses" to restart, so that the reboot
// ladder's fall-backs run.
constexpr std::string_view kRefuseRestartFile = "/sim/refuse-restart";

// Shell commands whose effect on the module is a restart.
constexpr std::string_view kRestartingCommands[] = {
    "echo b > /proc/sysrq-trigger",
    "reboot&",
};

bool restart_refused() noexcept try {
  const std::string flag = path(kRefuseRestartFile);
  return !flag.empty() && ::access(flag.c_str(), F_OK) == 0;
} catch (...) {
  return false;
}

[[noreturn]] void end_as_restarted() noexcept {
  journal("reboot");
  // Only standard output: a thread blocked reading another stream holds that
  // stream's lock, and a restart must never wait for it.
  std::fflush(stdout);
  // Other threads are still running: leave without static destructors.
  ::_exit(kRebootExitStatus);
}

}  // namespace

void journal(std::string_view line) noexcept try {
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
} catch (...) {
  // A journal line that cannot be built is lost; the action still happens.
}

int restart_device() noexcept {
  if (restart_refused()) return -1;
  end_as_restarted();
}

int set_system_clock(std::time_t unix_seconds) noexcept {
  char line[48];
  std::snprintf(line, sizeof line, "settimeofday %lld", static_cast<long long>(unix_seconds));
  journal(line);
  return 0;
}

int run_machine_command(std::string_view command) noexcept try {
  journal(std::string("system ") + std::string(command));
  for (const std::string_view restarting : kRestartingCommands) {
    if (command == restarting) end_as_restarted();
  }
  return 0;
} catch (...) {
  return -1;
}

}  // namespace telhub::platform
