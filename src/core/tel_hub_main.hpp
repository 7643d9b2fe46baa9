#pragma once
// The service's entry, its start-up sequence, signals, crash trace and the
// one-second supervision loop.

extern "C" {

[[noreturn]] void call_iotmain(const char* libpath) noexcept;
int all_init(void) noexcept;
int get_lib_load_telhub_name_type(void) noexcept;
void factory_test_init(void) noexcept;
void init_platform_sig(void) noexcept;
void setup_sigsegv(void) noexcept;
void sigsegv_handler(int sig) noexcept;
int mlog_seg(int header, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
void SignalUser_Handle(int sig_num) noexcept;
void disable_oom_score_adj(void) noexcept;
void check_iot_online(char* text) noexcept;
void init_delay(void) noexcept;

}  // extern "C"

namespace telhub::core {

// The service's version as operators and the factory test see it.
inline constexpr const char* kIotVersion = "RQ415.462Q.v1.0.0.2022.05.09";

// 1 once start-up has passed its worker-thread steps; events are dropped before.
int init_success();
// Start-up sets it once; tests set it to drive the event layer either way.
void set_init_success(int value);

// Which library file a path names: 1 the main slot, 2 the spare slot, 0 other.
int library_type(const char* libpath);

// One pass of the supervision loop; returns the pass counter for the next pass.
int supervise_once(int counter);

}  // namespace telhub::core
