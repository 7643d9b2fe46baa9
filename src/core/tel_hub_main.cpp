#include "core/tel_hub_main.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "cloud/iot_common.hpp"
#include "cloud/mqtt_handle.hpp"
#include "cloud/sntp_handle.hpp"
#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "core/dev_ops.hpp"
#include "core/iotsdk_main.hpp"
#include "factory/iot_factory_test.hpp"
#include "bikebus/iotsdk_ecu.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "modem/lte_handle.hpp"
#include "modem/nv_handle.hpp"
#include "platform/clock.hpp"
#include "platform/device_layout.hpp"
#include "platform/device_root.hpp"
#include "platform/machine.hpp"
#include "zv_common_api/wwan/zv_wwan.hpp"

namespace {

constexpr const char* kCrashTraceFile = "/iot/log/iot_seg.txt";
constexpr int kBacktraceDepth = 20;
constexpr int kPassesBetweenLogCleanups = 7200;

std::atomic<int> lib_load_telhub_name_type{0};
std::atomic<int> init_success_flag{0};

// ---- Crash trace ----------------------------------------------------------
//
// The SIGSEGV handler runs in a damaged process, possibly inside malloc or
// with a stdio lock held: it must not allocate, lock or touch stdio. Everything
// that needs those (resolving the file's path beneath the device root, the
// local time zone, loading the unwinder) is done ahead in setup_sigsegv; the
// handler only formats into stack buffers and uses open/write/close.

// Where the crash trace goes and how to stamp it, prepared outside the crash.
struct CrashFile {
  char iot_dir[PATH_MAX];
  char log_dir[PATH_MAX];
  char file[PATH_MAX];
  long utc_offset;  // seconds east of UTC when it was prepared
  bool usable;      // false without a device root: nothing is written
};

// Fills in the crash file for the device root current now. May allocate.
void describe_crash_file(CrashFile& out) noexcept {
  out.usable = false;
  out.utc_offset = 0;
  try {
    const std::string iot_dir = telhub::platform::path("/iot");
    const std::string log_dir = telhub::platform::path("/iot/log");
    const std::string file = telhub::platform::path(kCrashTraceFile);
    if (file.empty() || file.size() >= sizeof out.file) return;
    std::memcpy(out.iot_dir, iot_dir.c_str(), iot_dir.size() + 1);
    std::memcpy(out.log_dir, log_dir.c_str(), log_dir.size() + 1);
    std::memcpy(out.file, file.c_str(), file.size() + 1);
  } catch (...) {
    return;
  }
  const std::time_t now = telhub::platform::wall_now();
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) out.utc_offset = local.tm_gmtoff;
  out.usable = true;
}

// Two slots so that setup_sigsegv can prepare a new description while a
// crashing thread may still read the published one.
CrashFile crash_file_slots[2];
std::atomic<const CrashFile*> crash_file{nullptr};
std::mutex crash_file_setup;

// The thread writing the crash trace (0: none) and the register state the
// kernel handed to it.
std::atomic<pid_t> crash_thread{0};
std::atomic<const ucontext_t*> crash_context{nullptr};

// Makes the calling thread the one that writes the trace. Another thread that
// crashes meanwhile waits here for the first one's exit.
void claim_crash() {
  const pid_t self = ::gettid();
  pid_t owner = 0;
  if (!crash_thread.compare_exchange_strong(owner, self) && owner != self) {
    for (;;) ::pause();
  }
}

// Text built in a caller's buffer without allocation; silently truncates.
class TextBuffer {
 public:
  TextBuffer(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}

  void put(char c) {
    if (size_ < capacity_) data_[size_++] = c;
  }
  void put(const char* text) {
    while (*text != '\0') put(*text++);
  }
  void put(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) put(text[i]);
  }
  // Decimal, right-aligned in at least `width` characters filled with `fill`.
  void put_decimal(long long value, int width = 0, char fill = ' ') {
    char digits[24];
    int count = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[count++] = '-';
    for (int pad = count; pad < width; ++pad) put(fill);
    while (count > 0) put(digits[--count]);
  }

  char* end() { return data_ + size_; }
  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity_ - size_; }
  void grow(std::size_t written) { size_ += written < room() ? written : room(); }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// ctime()'s text ("Www Mmm dd hh:mm:ss yyyy\n") for a moment and a fixed UTC
// offset, computed without the time-zone lock or allocation. The date comes
// from the days since 1970-01-01 in the proleptic Gregorian calendar.
void put_ctime(TextBuffer& out, long long epoch, long utc_offset) {
  static constexpr char kWeekdays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const long long local = epoch + utc_offset;
  long long days = local / 86400;
  long long seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    --days;
  }
  const long long weekday = ((days + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  const long long shifted = days + 719468;            // days since 0000-03-01
  const long long era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const long long day_of_era = shifted - era * 146097;
  const long long year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long month_from_march = (5 * day_of_year + 2) / 153;
  const long long day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const long long month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  out.put(kWeekdays + 3 * weekday, 3);
  out.put(' ');
  out.put(kMonths + 3 * (month - 1), 3);
  out.put(' ');
  out.put_decimal(day, 2, ' ');
  out.put(' ');
  out.put_decimal(seconds / 3600, 2, '0');
  out.put(':');
  out.put_decimal(seconds / 60 % 60, 2, '0');
  out.put(':');
  out.put_decimal(seconds % 60, 2, '0');
  out.put(' ');
  out.put_decimal(year);
  out.put('\n');
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

int open_crash_file(const CrashFile& where) {
  if (!where.usable) return -1;
  // The log directory may not exist yet when the crash comes early.
  ::mkdir(where.iot_dir, 0777);
  ::mkdir(where.log_dir, 0777);
  return ::open(where.file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Appends one entry in a single write. In a crash the text is cut at the
// stack buffer's end; outside one a longer text is formatted on the heap.
// vsnprintf into a caller's buffer neither allocates nor locks for the
// conversions the handler uses (%s, %d, %lx).
int append_crash_entry(const CrashFile& where, bool in_crash, int header, const char* fmt, va_list args) {
  const int fd = open_crash_file(where);
  if (fd < 0) return 0;
  char stack_text[1024];
  TextBuffer text(stack_text, sizeof stack_text - 1);
  if (header > 0) {
    const std::time_t now = telhub::platform::wall_now();  // the log clock: time() unless a test fixed it
    text.put("\n--- ");
    text.put(telhub::core::kIotVersion);
    text.put(" ---\n");
    put_ctime(text, now, where.utc_offset);
    text.put(" --- ");
    text.put_decimal(now);
    text.put(" \n");
  }
  va_list again;
  va_copy(again, args);
  const int wanted = std::vsnprintf(text.end(), text.room() + 1, fmt, args);
  bool written = false;
  if (wanted > 0 && static_cast<std::size_t>(wanted) > text.room() && !in_crash) {
    try {
      std::string whole(stack_text, text.size());
      whole.resize(text.size() + static_cast<std::size_t>(wanted) + 1);
      std::vsnprintf(whole.data() + text.size(), static_cast<std::size_t>(wanted) + 1, fmt, again);
      whole.pop_back();
      written = write_all(fd, whole.data(), whole.size());
    } catch (...) {
      // Fall back to the truncated text below.
    }
  }
  va_end(again);
  if (!written) {
    if (wanted > 0) text.grow(static_cast<std::size_t>(wanted));
    write_all(fd, stack_text, text.size());
  }
  return ::close(fd);
}

// One register of the faulting thread with the function and object it points
// into: "pc: 0x10a2c crash_here+0x14 (/iot/lib/libTelHub.so)".
[[maybe_unused]] void trace_register(const char* name, unsigned long value) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(value), &info) == 0 || info.dli_fname == nullptr) {
    mlog_seg(0, "%s: 0x%lx\n", name, value);
  } else if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    mlog_seg(0, "%s: 0x%lx %s+0x%lx (%s)\n", name, value, info.dli_sname,
             value - reinterpret_cast<unsigned long>(info.dli_saddr), info.dli_fname);
  } else {
    mlog_seg(0, "%s: 0x%lx (%s+0x%lx)\n", name, value, info.dli_fname,
             value - reinterpret_cast<unsigned long>(info.dli_fbase));
  }
}

// Where the thread was when the signal came: its program counter and, on
// ARM, the link register (the caller, as the unwinder cannot cross the
// signal frame there).
void trace_registers(const ucontext_t* context) {
  if (context == nullptr) return;
  const auto& machine = context->uc_mcontext;
#if defined(__x86_64__)
  trace_register("pc", static_cast<unsigned long>(machine.gregs[REG_RIP]));
#elif defined(__i386__)
  trace_register("pc", static_cast<unsigned long>(machine.gregs[REG_EIP]));
#elif defined(__aarch64__)
  trace_register("pc", static_cast<unsigned long>(machine.pc));
  trace_register("lr", static_cast<unsigned long>(machine.regs[30]));
#elif defined(__arm__)
  trace_register("pc", static_cast<unsigned long>(machine.arm_pc));
  trace_register("lr", static_cast<unsigned long>(machine.arm_lr));
#else
  (void)machine;
#endif
}

void on_sigsegv(int sig, siginfo_t*, void* context) noexcept {
  claim_crash();
  crash_context.store(static_cast<const ucontext_t*>(context), std::memory_order_relaxed);
  sigsegv_handler(sig);
}

__attribute__((constructor)) void install_crash_trace_at_load() { setup_sigsegv(); }

}  // namespace

namespace telhub::core {

int init_success() { return init_success_flag.load(std::memory_order_acquire); }

void set_init_success(int value) { init_success_flag.store(value, std::memory_order_release); }

int library_type(const char* libpath) {
  // Only the prefixes count: a longer path with the same beginning matches.
  const std::string_view path(libpath);
  if (path.starts_with(telhub::platform::kMainLibrary)) return 1;
  if (path.starts_with(telhub::platform::kSpareLibrary)) return 2;
  return 0;
}

int supervise_once(int counter) {
  check_lte_network();
  ++counter;
  check_disk_statfs();
  telhub::platform::sleep_for(std::chrono::seconds(1));
  if (counter > kPassesBetweenLogCleanups) {
    clean_dir_log();
    counter = 0;
  }
  return counter;
}

}  // namespace telhub::core

extern "C" {

void call_iotmain(const char* libpath) noexcept {
  lib_load_telhub_name_type = 0;
  // The console is the service's log of last resort: keep it in step with the files.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (const char* refusal = telhub::platform::root_refusal()) {
    std::fprintf(stderr, "telhub: %s; refusing to run without a device root\n", refusal);
    std::exit(2);
  }
  if (libpath == nullptr) {
    std::printf("call_iotmain error .");
    std::fflush(stdout);
    std::exit(0);
  }
  lib_load_telhub_name_type = telhub::core::library_type(libpath);
  std::printf("Runing lib:%s,nt[%d]\n", libpath, lib_load_telhub_name_type.load());

  dev_opencpu_register(&dev_opencpu);
  dev_opencpu_init();

  dev_mqtt_recv_register(dev_yun_recv_handler);
  dev_GD32_recv_register(dev_GD32_recv_handler);
  dev_ECU_recv_register(dev_ECU_recv_handler);
  dev_bluetooth_recv_register(dev_bluetooth_recv_handler);

  std::printf("%d/%s supervision loop running\n", __LINE__, __func__);
  std::fflush(stdout);
  int counter = 1;
  for (;;) counter = telhub::core::supervise_once(counter);
}

int all_init(void) noexcept {
  using telhub::core::kIotVersion;
  std::printf("IoT Version:%s\r\nLoad ...\r\n", kIotVersion);
  mLogInit(2, 1);
  mlog(1, "%d - %s \n", __LINE__, "all_init");
  mLogInit(2, 2);
  iot_log_init(2, 2);
  mlog(1, "\r\n\r\n\r\ntelHub loading ...[%s]\r\n\r\n\r\n", kIotVersion);

  init_iotsdk();
  factory_test_init();
  init_iotconfig();
  init_torva_handle();

  if (get_lte_ftm_mode() == 1) {
    // Factory test mode: the test station drives the box from here on; the
    // threads already started keep running, nothing else may start.
    std::fflush(stdout);
    for (;;) ::sleep(1);
  }

  init_platform_sig();
  init_lte_common();
  init_lte();
  init_mqtt();
  init_rq410x();
  load_sntp();
  init_delay();
  telhub::core::set_init_success(1);
  clean_dir_log();
  load_auth_data_from_file();
  execute_command("app_init_success");
  load_sn_info();
  check_default_nv();
  disable_oom_score_adj();
  std::fflush(stdout);
  return 0;
}

int get_lib_load_telhub_name_type(void) noexcept { return lib_load_telhub_name_type.load(); }

void factory_test_init(void) noexcept {
  iot_factory_test_init(get_test_info);
  std::printf("%d/%s **************** factory test init ****************\n", __LINE__, __func__);
}

void init_platform_sig(void) noexcept {
  setup_sigsegv();
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGQUIT, SIG_IGN);
  std::signal(SIGUSR1, SignalUser_Handle);
  std::signal(SIGUSR2, SignalUser_Handle);
}

void setup_sigsegv(void) noexcept {
  {
    // Resolve the file beneath the root current now (tests move the root).
    const std::lock_guard<std::mutex> lock(crash_file_setup);
    CrashFile& next = crash_file_slots[crash_file.load() == &crash_file_slots[0] ? 1 : 0];
    describe_crash_file(next);
    crash_file.store(&next, std::memory_order_release);
  }
  // The first backtrace() loads the unwinder library: do it now, not in a crash.
  void* frame = nullptr;
  backtrace(&frame, 1);

  struct sigaction action {};
  action.sa_sigaction = on_sigsegv;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &action, nullptr);
}

void sigsegv_handler(int) noexcept {
  claim_crash();
  mlog_seg(1, "--- %s ---entry---\n", "sigsegv_handler");
  trace_registers(crash_context.load(std::memory_order_relaxed));
  void* frames[kBacktraceDepth];
  const int depth = backtrace(frames, kBacktraceDepth);
  const CrashFile* where = crash_file.load(std::memory_order_acquire);
  const int fd = where != nullptr ? open_crash_file(*where) : -1;
  if (fd >= 0) {
    backtrace_symbols_fd(frames, depth, fd);
    ::close(fd);
  } else {
    for (int i = 0; i < depth; ++i) mlog_seg(0, "i %d is NULL\n", i);
  }
  mlog_seg(0, "--- %s ---end---\n", "sigsegv_handler");
  // The process is damaged: leave without running anything else of it, stdio
  // included (its buffers may be what broke). The console is line-buffered.
  ::_exit(1);
}

int mlog_seg(int header, const char* fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  int result = 0;
  if (crash_thread.load() != 0) {
    // Inside the handler: only what setup_sigsegv prepared.
    const CrashFile* where = crash_file.load(std::memory_order_acquire);
    if (where != nullptr) result = append_crash_entry(*where, true, header, fmt, args);
  } else {
    CrashFile where;
    describe_crash_file(where);
    result = append_crash_entry(where, false, header, fmt, args);
  }
  va_end(args);
  return result;
}

void SignalUser_Handle(int sig_num) noexcept {
  // Only write(2) here: printf may be what the signal interrupted.
  char line[96];
  TextBuffer text(line, sizeof line);
  text.put_decimal(__LINE__);
  text.put(__func__);
  text.put(" sig_num:");
  text.put_decimal(sig_num);
  text.put('\n');
  write_all(STDOUT_FILENO, line, text.size());
  if (sig_num == SIGUSR2) {
    mLogInit(2, 0);
    iot_log_init(2, 0);
  }
}

void disable_oom_score_adj(void) noexcept {
  char command[64];
  std::snprintf(command, sizeof command, "echo '-17' > /proc/%d/oom_adj", static_cast<int>(::getpid()));
  telhub::platform::run_machine_command(command);
}

void check_iot_online(char* text) noexcept {
  if (text == nullptr) return;
  ZV_wwan_ip_addr_t address{};
  ZV_WWAN_GetIPAddr(1, &address);
  std::strcat(text, address.v4_valid ? "WanIP_OK;" : "WanIP_Failed;");
  std::strcat(text, get_mqqt_connected() == 1 && get_mqtt_subscribel() == 1 ? "MQTT_OK" : "MQTT_Failed");
}

void init_delay(void) noexcept {
  const int level = get_sensor_level();
  if (level >= 0 && level <= 9) iot_set_measure_gsensor(level, 10, 60);
  int values[3] = {0, 0, 0};
  const int result = iot_get_measure_gsensor(&values[0], &values[1], &values[2]);
  std::printf("iot_get_measure_gsensor: %d - %d/%d/%d\n", result, values[0], values[1], values[2]);
}

}  // extern "C"
