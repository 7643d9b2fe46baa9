#pragma once
// Machine-wide actions. The module performs them; a host build appends one
// line per action to <root>/sim/journal.log instead and leaves the machine be.
#include <ctime>
#include <string>
#include <string_view>

namespace telhub::platform {

// Asks the kernel to restart the device. It returns only when the kernel
// refused, with -1, so that the caller can try its fall-back. A host build
// journals "reboot" and ends the process with exit status 100; while the file
// sim/refuse-restart exists in its root it refuses instead.
int restart_device() noexcept;

// Sets the system clock to the given Unix seconds; 0 on success, -1 on failure.
int set_system_clock(std::time_t unix_seconds) noexcept;

// Runs a shell command that changes the machine (routes, resolver, OOM score,
// USB gadget, SysRq) and returns system()'s status. A host build journals
// "system <command>" and reports success (status 0); a command that restarts
// the module (SysRq b, "reboot&") then ends the process as restart_device does.
int run_machine_command(std::string_view command) noexcept;

// Appends one line to the journal (host builds; the module keeps none).
void journal(std::string_view line) noexcept;

// Exit status of a host build after a journaled restart.
inline constexpr int kRebootExitStatus = 100;

}  // namespace telhub::platform
