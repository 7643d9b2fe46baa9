#include "core/tel_hub_main.hpp"

#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

void on_sigsegv(int sig, siginfo_t*, void*) { sigsegv_handler(sig); }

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

void call_iotmain(const char* libpath) {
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

int all_init(void) {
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

int get_lib_load_telhub_name_type(void) { return lib_load_telhub_name_type.load(); }

void factory_test_init(void) {
  iot_factory_test_init(get_test_info);
  std::printf("%d/%s **************** factory test init ****************\n", __LINE__, __func__);
}

void init_platform_sig(void) {
  setup_sigsegv();
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGQUIT, SIG_IGN);
  std::signal(SIGUSR1, SignalUser_Handle);
  std::signal(SIGUSR2, SignalUser_Handle);
}

void setup_sigsegv(void) {
  struct sigaction action {};
  action.sa_sigaction = on_sigsegv;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGSEGV, &action, nullptr);
}

void sigsegv_handler(int) {
  mlog_seg(1, "--- %s ---entry---\n", "sigsegv_handler");
  void* frames[kBacktraceDepth];
  const int depth = backtrace(frames, kBacktraceDepth);
  char** symbols = backtrace_symbols(frames, depth);
  for (int i = 0; i < depth; ++i) {
    if (symbols != nullptr) {
      mlog_seg(0, "%s\n", symbols[i]);
    } else {
      mlog_seg(0, "i %d is NULL\n", i);
    }
  }
  mlog_seg(0, "--- %s ---end---\n", "sigsegv_handler");
  // The process is damaged: leave without running anything else of it.
  std::fflush(stdout);
  ::_exit(1);
}

int mlog_seg(int header, const char* fmt, ...) {
  // The log directory may not exist yet when the crash comes early.
  const std::string iot_dir = telhub::platform::path("/iot");
  const std::string log_dir = telhub::platform::path("/iot/log");
  if (log_dir.empty()) return 0;
  ::mkdir(iot_dir.c_str(), 0777);
  ::mkdir(log_dir.c_str(), 0777);
  std::FILE* file = std::fopen(telhub::platform::path(kCrashTraceFile).c_str(), "a+");
  if (file == nullptr) return 0;
  if (header > 0) {
    const std::time_t now = std::time(nullptr);
    char when[32] = "";
    ctime_r(&now, when);
    std::fprintf(file, "\n--- %s ---\n%s --- %ld \n", telhub::core::kIotVersion, when,
                 static_cast<long>(now));
  }
  va_list args;
  va_start(args, fmt);
  std::vfprintf(file, fmt, args);
  va_end(args);
  return std::fclose(file);
}

void SignalUser_Handle(int sig_num) {
  std::printf("%d%s sig_num:%d\n", __LINE__, __func__, sig_num);
  if (sig_num == SIGUSR2) {
    mLogInit(2, 0);
    iot_log_init(2, 0);
  }
}

void disable_oom_score_adj(void) {
  char command[64];
  std::snprintf(command, sizeof command, "echo '-17' > /proc/%d/oom_adj", static_cast<int>(::getpid()));
  telhub::platform::run_machine_command(command);
}

void check_iot_online(char* text) {
  if (text == nullptr) return;
  ZV_wwan_ip_addr_t address{};
  ZV_WWAN_GetIPAddr(1, &address);
  std::strcat(text, address.v4_valid ? "WanIP_OK;" : "WanIP_Failed;");
  std::strcat(text, get_mqqt_connected() == 1 && get_mqtt_subscribel() == 1 ? "MQTT_OK" : "MQTT_Failed");
}

void init_delay(void) {
  const int level = get_sensor_level();
  if (level >= 0 && level <= 9) iot_set_measure_gsensor(level, 10, 60);
  int values[3] = {0, 0, 0};
  const int result = iot_get_measure_gsensor(&values[0], &values[1], &values[2]);
  std::printf("iot_get_measure_gsensor: %d - %d/%d/%d\n", result, values[0], values[1], values[2]);
}

}  // extern "C"
