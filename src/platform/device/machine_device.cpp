// Module platform: the machine-wide actions performed for real.
#include <sys/reboot.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/machine.hpp"

namespace telhub::platform {

void journal(std::string_view) noexcept {}

int restart_device() noexcept {
  // Only standard output: a thread blocked reading another stream holds that
  // stream's lock, and a restart must never wait for it.
  std::fflush(stdout);
  return ::reboot(RB_AUTOBOOT) == 0 ? 0 : -1;
}

int set_system_clock(std::time_t unix_seconds) noexcept {
  timeval tv{};
  tv.tv_sec = unix_seconds;
  return ::settimeofday(&tv, nullptr) == 0 ? 0 : -1;
}

int run_machine_command(std::string_view command) noexcept try {
  return std::system(std::string(command).c_str());
} catch (...) {
  return -1;
}

}  // namespace telhub::platform
