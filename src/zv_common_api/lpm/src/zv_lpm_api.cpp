/*
 * Gives C callers low-power support. ZV_Lpm_Init stores the wake-up handler and, once per running
 * monitor, opens the wake FIFO and hands its descriptor to a detached monitor thread. That thread
 * polls the FIFO, feeds reads of up to 4 bytes to EventParser and passes each decimal number
 * through deliver to whichever handler is current. g_handler is atomic so that Init can swap it
 * while the monitor runs, and g_monitor_running returns to false when the thread exits, letting a
 * later Init start a new one. The timer functions wrap POSIX timers, and ZV_Autosleep_Enable runs
 * the USB wake-lock check before writing to the autosleep node.
 */
#include "zv_common_api/lpm/src/zv_lpm_api.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/small_file.hpp"
#include "common/zavo_system.hpp"
#include "platform/device_root.hpp"
#include "platform/machine.hpp"
#include "platform/power.hpp"

namespace {

constexpr const char* kFifo = "/tmp/wakemsgid_fifo";
constexpr const char* kAutosleep = "/sys/power/autosleep";
constexpr const char* kUsbOnline = "/sys/devices/78d9000.usb/power_supply/usb/online";
constexpr size_t kMonitorStack = 1024 * 1024;
// The poll timeout. Each timeout also completes a digit run held over from a full read, through
// idle.
constexpr int kWaitMs = 3000;

std::atomic<ZV_LPM_WakeupHandler> g_handler{nullptr};
std::mutex g_init_mutex;
std::atomic<bool> g_monitor_running{false};
std::atomic<telhub::zv::SyslogSink> g_syslog_sink{nullptr};

// Indexed by event number. Slot 0 is never read, because deliver indexes only numbers from 1 to 6.
constexpr const char* kEventTexts[] = {
    nullptr,
    "read id is %d, event ZV_MDM_WAKEUP_NEW_SMS.\n",
    "read id is %d, event ZV_MDM_VOICE_NEW_CALL.\n",
    "read id is %d, event ZV_MDM_VOICE_CALL_END.\n",
    "read id is %d, event ZV_MDM_MCU_GPIO_SUSPEND.\n",
    "read id is %d, event ZV_MDM_MCU_GPIO_RESUME.\n",
    "read id is %d, event ZV_MDM_RTC_ALARM.\n",
};

void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void print(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
  std::fflush(stdout);
}

// One number from the pipe: 1–6 reach the handler, anything else is noted.
void deliver(long number) {
  // This range check also keeps the kEventTexts index in bounds.
  if (number >= E_ZV_LPM_WAKEUP_NEW_SMS && number <= E_ZV_LPM_WAKEUP_RTC_ALARM) {
    const ZV_LPM_WakeupHandler handler = g_handler.load();
    // The handler is loaded once per event, so a replacement takes effect from the next event on.
    // Its second argument is always nullptr.
    if (handler != nullptr) handler(static_cast<int>(number), nullptr);
    print(kEventTexts[number], static_cast<int>(number));
  } else {
    print("read id is default.\n");
  }
}

// The decimal numbers of the pipe's text. A digit run at the end of a full
// read may go on in the next one, so it waits for the next read or wait.
class EventParser {
 public:
  void feed(const char* bytes, size_t n, bool more_may_follow) {
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      const char c = bytes[i];
      if (c >= '0' && c <= '9') {
        // Digits past the ninth are dropped, so strtol and the int cast stay in range.
        // "1234567890" becomes 123456789, which is out of the event range and reported as default.
        if (digits_.size() < 9) digits_ += c;
        continue;
      }
      // Any non-digit ends a number. The reads "3 10" (full, 4 bytes) and then "\n" deliver 3 at
      // once and 10 only after the second read.
      any |= flush();
      // Whitespace and NUL only separate numbers; any other byte is noted as garbage.
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t' && c != '\0') garbage_ = true;
    }
    if (!more_may_follow) any |= flush();
    // A feed that held garbage but produced no number reports one default event. For example,
    // "ab\n" gives deliver(0).
    if (!any && garbage_ && digits_.empty()) deliver(0);
    // Garbage is carried into the next feed only while a digit run is still pending.
    if (digits_.empty()) garbage_ = false;
  }
  // A wait ended without data: what is held is whole.
  void idle() {
    flush();
    garbage_ = false;
  }

 private:
  bool flush() {
    if (digits_.empty()) return false;
    deliver(std::strtol(digits_.c_str(), nullptr, 10));
    digits_.clear();
    garbage_ = false;
    return true;
  }
  std::string digits_;
  bool garbage_ = false;
};

void* monitor(void* arg) {
  pthread_setname_np(pthread_self(), "zv_lpm_monitor");
  // The descriptor arrives packed in the pointer-sized argument by ZV_Lpm_Init.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  EventParser parser;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kWaitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Any other poll error is logged and the loop keeps polling.
      print("select error %d\n", errno);
      continue;
    }
    if (ready == 0) {
      parser.idle();
      continue;
    }
    char bytes[5];
    // At most 4 bytes, leaving room for the terminator in bytes[5]. A full read of 4 tells the
    // parser that a number may continue in the next read.
    const ssize_t n = ::read(fd, bytes, 4);
    // EAGAIN can occur because the descriptor is O_NONBLOCK; it is treated like an interrupted
    // read.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      print("Read Plm Event Falied, errno:%d", errno);
      // Any other read error ends the thread. The descriptor is closed and the running flag
      // cleared, so a later Init starts over.
      break;
    }
    bytes[n] = '\0';
    parser.feed(bytes, static_cast<size_t>(n), n == 4);
  }
  ::close(fd);
  g_monitor_running.store(false);
  return nullptr;
}

void usb_log(const char* fmt, const char* function) {
  char line[256];
  // fmt must contain exactly one %s. The line is cut to 255 characters.
  std::snprintf(line, sizeof line, fmt, function);
  if (const telhub::zv::SyslogSink sink = g_syslog_sink.load()) {
    sink(line);
    return;
  }
  openlog("yz", LOG_CONS | LOG_PID, LOG_LOCAL7);
  syslog(LOG_DEBUG, "%s", line);
}

// The USB controller must not hold the system awake: without a cable, its
// wake lock is dropped by switching the gadget off and on.
void release_usb_wakelock() {
  const char* fn = "zv_check_usb_wakelock";
  int locked = 0;
  char first_line[64] = "";
  const std::string pipeline = telhub::platform::usb_wakelock_pipeline();
  // A missing pipeline, a failed command or an unparsable first line all count as locked = 0, and
  // the cable check goes ahead.
  if (pipeline.empty() || execute_cmd_with_output(pipeline.c_str(), first_line, sizeof first_line) != 1 ||
      std::sscanf(first_line, "%d", &locked) != 1) {
    usb_log("%s:sscanf error\n\n", fn);
    usb_log("%s:check usb no lock !\n\n", fn);
    locked = 0;
  }
  // The gadget is toggled only when the pipeline's first line reads 0 or cannot be read, and no
  // cable is online.
  if (locked == 1) return;
  const std::string online = telhub::platform::path(kUsbOnline);
  const int fd = online.empty() ? -1 : ::open(online.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    usb_log("%s:cat usb/online error\n\n", fn);
    return;
  }
  char value[8] = "";
  // At most 7 bytes, leaving room for the terminator.
  const ssize_t n = ::read(fd, value, sizeof value - 1);
  ::close(fd);
  if (n <= 0) {
    usb_log("%s:read /sys/devices/78d9000.usb/power_supply/usb/online error\n\n", fn);
    return;
  }
  value[n] = '\0';
  // A non-zero online value means a cable is present, so the gadget is left alone.
  if (std::atoi(value) != 0) return;
  // Switched on first and then off.
  telhub::platform::run_machine_command("echo 1 > /sys/devices/virtual/android_usb/android0/dusb");
  telhub::platform::run_machine_command("echo 0 > /sys/devices/virtual/android_usb/android0/dusb");
  usb_log("%s:suspend usb lock.\n", fn);
}

}  // namespace

namespace telhub::zv {
void set_lpm_syslog_sink(SyslogSink sink) noexcept { g_syslog_sink.store(sink); }
}  // namespace telhub::zv

extern "C" {

int ZV_Lpm_Init(ZV_LPM_WakeupHandler handler) noexcept try {
  std::lock_guard lock(g_init_mutex);
  // Stored before the running check, so a call made while the monitor runs still replaces the
  // handler.
  g_handler.store(handler);
  // One monitor: a second call only replaces the handler.
  if (g_monitor_running.load()) return 0;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    print("Pthread Attr Init Failed, errno:%d", errno);
    return -1;
  }
  if (pthread_attr_setstacksize(&attr, kMonitorStack) != 0) {
    print("Set Pthread Stack Failed, errno:%d", errno);
    pthread_attr_destroy(&attr);
    return -1;
  }
  // Detached, so nothing joins the thread; it closes its own descriptor on exit.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const std::string fifo = telhub::platform::path(kFifo);
  struct stat st {};
  // mkfifo runs only when stat fails, so any existing path is used as it is.
  if (fifo.empty() || (::stat(fifo.c_str(), &st) != 0 && ::mkfifo(fifo.c_str(), 0777) != 0)) {
    print("Failed to Create Pipe, errno:%d", errno);
    pthread_attr_destroy(&attr);
    return -1;
  }
  // Read-write: the pipe never reports end-of-file while the daemon is away.
  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    print("Open Pipe File %s Failed, errno:%d", kFifo, errno);
    pthread_attr_destroy(&attr);
    return -1;
  }
  pthread_t thread;
  // On success the thread owns fd. On failure it is closed here, because no thread will close it.
  const int rc = pthread_create(&thread, &attr, monitor, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    print("Failed to Create Pthread, errno:%d", rc);
    ::close(fd);
    return -1;
  }
  // Set under g_init_mutex, so two concurrent Init calls cannot both start a monitor.
  g_monitor_running.store(true);
  return 0;
} catch (...) {
  return -1;
}

int ZV_Posix_Timer_Enable(timer_t* timer_id, ZV_Posix_Timer_Notify notify, int value, int seconds,
                          int periodic) noexcept {
  if (timer_id == nullptr || notify == nullptr) {
    print("Posix Time Param is NUll.\n");
    return -1;
  }
  // periodic must be exactly 0 or 1.
  if (periodic < 0 || periodic > 1) {
    print("Param timer_id is Invalid, peridic\n");
    return -1;
  }
  // A zero time would arm nothing while reporting success.
  if (seconds < 1) {
    print("Param seconds:%d is Invalid\n", seconds);
    return -1;
  }
  sigevent event{};
  // Each expiry calls notify on a new thread, with value passed as sival_int.
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = notify;
  event.sigev_value.sival_int = value;
  if (telhub::platform::create_alarm_timer(&event, timer_id) != 0) {
    print("Failed to Create Timer, errno:%d", errno);
    return -1;
  }
  itimerspec timing{};
  timing.it_value.tv_sec = seconds;
  // A zero interval makes the timer one-shot. With seconds 5 and periodic 1, it fires at 5 s and
  // then every 5 s.
  if (periodic == 1) timing.it_interval.tv_sec = seconds;
  if (::timer_settime(*timer_id, 0, &timing, nullptr) != 0) {
    print("Failed to Settime, errno:%d", errno);
    ::timer_delete(*timer_id);
    return -1;
  }
  return 0;
}

int ZV_Posix_Timer_Disable(timer_t timer_id) noexcept { return ::timer_delete(timer_id) == 0 ? 0 : -1; }

int ZV_Autosleep_Enable(void) noexcept try {
  // Runs before the node checks, so it happens even when autosleep then fails.
  release_usb_wakelock();
  const std::string node = telhub::platform::path(kAutosleep);
  if (node.empty() || ::access(node.c_str(), F_OK) != 0) {
    print("Sysfs node '/sys/power/autosleep' does not exist!\n");
    return -1;
  }
  if (::access(node.c_str(), W_OK) != 0) {
    print("open sysfs node '/sys/power/autosleep' error!\n");
    return -1;
  }
  constexpr char kMem[] = "mem";
  // Writes exactly the 3 characters, without the terminator.
  if (!telhub::common::write_in_place(node, std::span<const char>(kMem, 3))) {
    print("Failed to write '%s' to sysfs node '/sys/power/autosleep'!\n", kMem);
    return -1;
  }
  return 0;
} catch (...) {
  return -1;
}

}  // extern "C"
