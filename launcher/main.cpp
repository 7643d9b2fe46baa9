// telhub-launcher: stands in for the module's launcher. It picks the library
// named by /iot/conf/libiot.ini (or the main slot), runs it in a child process
// through call_iotmain, and starts it again after a reboot (status 100) or a
// crash (status 1) until it is told to stop.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <array>
#include <chrono>
#include <thread>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_layout.hpp"
#include "platform/power_ini.hpp"
#include "power/rq410_handle.hpp"

namespace {

using telhub::platform::kMainLibrary;
using telhub::platform::kSpareLibrary;
constexpr int kRebootStatus = 100;
constexpr int kCrashStatus = 1;
constexpr int kNoLibraryStatus = 3;
constexpr unsigned kRestartPauseSeconds = 1;

std::string g_root;

std::string rebase(std::string_view device_path) { return telhub::platform::rebase(g_root, device_path); }

// The library named by libiot.ini, or the main slot without a usable choice.
std::string chosen_library() {
  std::array<char, telhub::platform::kLibraryChoiceMax> text{};
  const int fd = ::open(rebase(telhub::platform::kLibraryChoiceFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(kMainLibrary);
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  const auto choice = telhub::platform::parse_library_choice({text.data(), n > 0 ? static_cast<size_t>(n) : 0});
  return std::string(choice && !choice->empty() ? *choice : kMainLibrary);
}

// The files to try, in order: the choice, then the slots it is not. A choice
// that is neither slot falls back to the main slot, then the spare.
std::vector<std::string> candidates(const std::string& choice) {
  std::vector<std::string> order{choice};
  if (choice == kMainLibrary || choice == kSpareLibrary) {
    order.emplace_back(telhub::platform::other_slot(choice));
  } else {
    order.emplace_back(kMainLibrary);
    order.emplace_back(kSpareLibrary);
  }
  return order;
}

// The module's host component: once the application reports itself started
// it arms the MCU watchdog, then ticks it every 20 s (well inside the 60-unit
// time-out the watchdog is given). When sim/power.ini exists it also starts
// the low-power manager once and copies the file's backup-battery report into
// the service's record within a second of a change. It runs beside the
// service for the life of the child.
constexpr auto kHostPoll = std::chrono::milliseconds(100);
constexpr auto kWatchdogTick = std::chrono::seconds(20);
constexpr auto kPowerPoll = std::chrono::milliseconds(250);

// The report in sim/power.ini, or nothing (no file, or not a report).
std::optional<telhub::platform::BackupReport> read_power_ini() {
  const int fd = ::open(rebase(telhub::platform::kPowerIniFile).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(telhub::platform::kPowerIniMax + 1, '\0');
  size_t used = 0;
  ssize_t n;
  while (used < text.size() && (n = ::read(fd, text.data() + used, text.size() - used)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(used);
  return telhub::platform::parse_power_ini(text);
}

bool power_ini_present() { return ::access(rebase(telhub::platform::kPowerIniFile).c_str(), F_OK) == 0; }

void host_component(void* library) {
  ::pthread_setname_np(::pthread_self(), "host_tick");
  using Flag = int (*)();
  using Control = int (*)(int);
  using Tick = void (*)();
  const auto started = reinterpret_cast<Flag>(::dlsym(library, "get_app_init_success"));
  const auto watchdog = reinterpret_cast<Control>(::dlsym(library, "iot_ctl_mcu_watchdog"));
  const auto tick = reinterpret_cast<Tick>(::dlsym(library, "rp410_timer"));
  const auto lpm_start = reinterpret_cast<Tick>(::dlsym(library, "init_lpm"));
  auto* const backup = static_cast<bak_bat_info_t*>(::dlsym(library, "mBakBatInfo"));
  if (started == nullptr || watchdog == nullptr || tick == nullptr) return;
  while (started() != 1) std::this_thread::sleep_for(kHostPoll);
  watchdog(1);
  const bool power = power_ini_present() && lpm_start != nullptr && backup != nullptr;
  std::optional<telhub::platform::BackupReport> reported;
  auto copy_report = [&] {
    const auto report = read_power_ini();
    if (!report || report == reported) return;
    backup->value.store(report->millivolts);
    backup->state.store(report->on_backup ? 1 : 0);
    reported = report;
  };
  if (power) {
    copy_report();
    lpm_start();
  }
  auto next_tick = std::chrono::steady_clock::now() + kWatchdogTick;
  for (;;) {
    std::this_thread::sleep_for(power ? kPowerPoll : kWatchdogTick);
    if (power) copy_report();
    if (std::chrono::steady_clock::now() >= next_tick) {
      tick();
      next_tick += kWatchdogTick;
    }
  }
}

void start_host_component(void* library) {
  try {
    std::thread(host_component, library).detach();
  } catch (const std::exception&) {
    std::fprintf(stderr, "telhub-launcher: the host component could not start\n");
  }
}

// Child: load the chosen library (or the other slot) and hand control over.
[[noreturn]] void run_service(const std::string& choice) {
  using Entry = void (*)(const char*);
  for (const std::string& path : candidates(choice)) {
    void* handle = ::dlopen(rebase(path).c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "telhub-launcher: cannot load %s: %s\n", path.c_str(), ::dlerror());
      continue;
    }
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "call_iotmain"));
    if (entry == nullptr) {
      std::fprintf(stderr, "telhub-launcher: %s has no call_iotmain\n", path.c_str());
      ::dlclose(handle);
      continue;
    }
    start_host_component(handle);
    entry(path.c_str());
    std::exit(0);
  }
  std::fprintf(stderr, "telhub-launcher: no library slot could be loaded\n");
  std::exit(kNoLibraryStatus);
}

void stop_child(pid_t child) {
  // The service ignores SIGTERM by design; end its whole process group.
  ::kill(-child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main() {
  const char* root = std::getenv("TELHUB_ROOT");
  if (const char* refusal = telhub::platform::root_refusal(root)) {
    std::fprintf(stderr, "telhub-launcher: %s; refusing to run without a device root\n", refusal);
    return 2;
  }
  g_root = telhub::platform::normalise_root(root);
  if (::chdir(root) != 0) {
    std::fprintf(stderr, "telhub-launcher: cannot enter %s: %s\n", root, std::strerror(errno));
    return 2;
  }

  // Stop requests and child exits are taken synchronously, so none is missed
  // between a check and a wait.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGCHLD);
  sigprocmask(SIG_BLOCK, &watched, nullptr);

  for (;;) {
    const std::string choice = chosen_library();
    std::fflush(nullptr);
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
      std::perror("telhub-launcher: fork");
      return 1;
    }
    if (child == 0) {
      ::setpgid(0, 0);
      // The service never outlives its launcher, however the launcher ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != self) ::_exit(0);
      sigprocmask(SIG_UNBLOCK, &watched, nullptr);
      run_service(choice);
    }
    ::setpgid(child, child);

    int status = 0;
    for (;;) {
      const int sig = ::sigwaitinfo(&watched, nullptr);
      if (sig == SIGINT || sig == SIGTERM) {
        stop_child(child);
        std::fprintf(stderr, "telhub-launcher: stopped by signal %d\n", sig);
        return 0;
      }
      if (sig == SIGCHLD && ::waitpid(child, &status, WNOHANG) == child) break;
    }

    if (WIFEXITED(status)) {
      const int code = WEXITSTATUS(status);
      if (code != kRebootStatus && code != kCrashStatus) {
        std::fprintf(stderr, "telhub-launcher: service ended with status %d\n", code);
        return code;
      }
      std::fprintf(stderr, "telhub-launcher: service ended with status %d; starting it again\n", code);
    } else {
      // A crash the service could not trace itself: start it again as after one.
      std::fprintf(stderr, "telhub-launcher: service killed by signal %d; starting it again\n", WTERMSIG(status));
    }
    // Pause before the restart, but answer a stop request at once.
    const timespec pause{kRestartPauseSeconds, 0};
    siginfo_t info;
    const int sig = ::sigtimedwait(&watched, &info, &pause);
    if (sig == SIGINT || sig == SIGTERM) return 0;
  }
}
