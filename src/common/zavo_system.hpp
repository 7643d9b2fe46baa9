#pragma once
// System helpers: the reboot and power-off paths, shell commands, small file
// operations, MD5 digests of files, disk sizes, boot-loader versions and the
// IMEI number of the SDK side.
//
// Paths given to these functions are device paths ("/iot/conf/foc.tag",
// "/sys/class/gpio/..."), resolved beneath the device root when the file is
// touched; messages show them as given.
#include <atomic>
#include <cstdint>

#ifndef TELHUB_PRINTF
#define TELHUB_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#endif

extern "C" {

// Set together by set_reboot_flag just before a modem reset; for the host.
extern std::atomic<int> sys_reboot_flag;
extern std::atomic<int64_t> up_time;
// The IMEI as a number (set_imei, getimei).
extern std::atomic<int64_t> gimei;

// Reboot and power. The regular paths flush the file systems and restart
// through the kernel; none of them comes back once the restart is under way.
void reboot_system(void) noexcept;             // on its own thread, after 5 s
int reboot_system_now(void) noexcept;          // on the caller's thread
int reboot_system_immediately(void) noexcept;  // magic SysRq s, u, b; 0 when a step fails
void poweroff_system(void) noexcept;           // asks the modem every 10 s until power goes
void reload_app(void) noexcept;                // restarts the BLE module, ends the process after 5 s
void reboot_sys(void) noexcept;                // on its own thread, after 2 s
int set_reboot_flag(void) noexcept;            // notes the uptime; 1, or 0 when it is unknown

// Runs a shell command and reads its output (up to length - 1 bytes into
// buffer, zero-terminated; some more is read and dropped) until the output
// ends or the shell has ended, so a background child that keeps the output
// open never holds the caller. The command inherits none of the service's
// descriptors. 0 with the wait status in *status, -1 when the command could
// not be run or read.
int execute_cmd(const char* command, int* status, char* buffer, int length) noexcept;
// 1 when the command ran and exited with code 0, else 0 (and a console line).
int execute_cmd_ignore_output(const char* command) noexcept;
int execute_cmd_with_output(const char* command, char* buffer, int length) noexcept;
// 1 when a process of that name runs. The name may hold letters, digits and
// "._+-" only; any other name is refused with 0.
int get_process_id(const char* name) noexcept;
// Whole seconds since boot; 1, or 0 on failure.
int get_system_uptime(int64_t* seconds) noexcept;

// Files.
int check_file_exist(const char* path) noexcept;  // 1 when it exists
int check_file_empty(const char* path) noexcept;  // 1 with content, 0 empty or missing, -1 unreadable
int remove_file(const char* path) noexcept;       // 1 removed, 0 missing or not removed
int system_remove_file(const char* path) noexcept;
// Reads up to length bytes; the count read, 0 when the file cannot be opened.
// A terminating zero follows the bytes when fewer than length were read.
int get_file_buf(const char* path, char* buffer, int length) noexcept;
// Writes the formatted text in place (the file is truncated, not replaced:
// sysfs attributes and GPIO values are such files); 1, or 0 when the file
// cannot be opened, or the write or the close refused the value.
int set_file_buf(const char* path, const char* fmt, ...) noexcept TELHUB_PRINTF(2, 3);

// MD5 of a file: 16 bytes, or 32 lower-case hex digits and a terminating zero
// (33 bytes). 1 on success, 0 when the file cannot be opened or read.
int get_file_md5(const char* path, uint8_t* digest) noexcept;
int compute_file_md5(const char* path, char* hex) noexcept;

// Free (including blocks reserved for the super-user) and total bytes of the
// root file system; 0 when it cannot be queried.
uint64_t get_free_size(void) noexcept;
uint64_t get_rom_size(void) noexcept;

// Boot-loader versions: the text in buffer (at least 25 and 20 bytes), its
// length as result; get_sblversion returns 0 when the flash cannot be read.
int get_bootversion(char* buffer) noexcept;
int get_sblversion(char* buffer) noexcept;

// Parses the decimal IMEI into gimei; 1, or 0 for a missing or non-numeric text.
int set_imei(const char* text) noexcept;
int64_t getimei(void) noexcept;

}  // extern "C"

namespace telhub::common {

// Flushes the file systems and asks the kernel to restart the device. Returns
// only when the kernel refused (-1), leaving the fall-back to the caller.
int flush_and_restart();

}  // namespace telhub::common
