#pragma once
// The two levelled log channels, the console printers and the retention of
// /iot/log; together with the system helpers, byte order, CRC-16 and MD5
// (included below) this is the common face every module uses.
//
// Paths given to these functions are device paths ("/iot/log/20220509"); they
// are resolved beneath the device root when a file is touched, and the texts
// the functions return or print keep the device path.
#include <atomic>
#include <cstdint>

#include "common/md5.hpp"
#include "common/zavo_string.hpp"
#include "common/zavo_system.hpp"  // also TELHUB_PRINTF

extern "C" {

// Threshold (messages of a level up to it are written) and mode (0 off,
// 2 file, any other value console) of the service log and the SDK log. They
// have the size and layout of plain 32-bit integers and are read without a
// lock by every writer.
extern std::atomic<uint32_t> gIotlevel;
extern std::atomic<int32_t> gIotLogtype;
extern std::atomic<uint32_t> gIotLevel;
extern std::atomic<int32_t> gIotLogType;

// Service log. mlog and mlogHex return 1 when written, 0 when filtered out or
// when the hour file could not be written.
void mLogInit(int level, int mode) noexcept;
int mlog(unsigned level, const char* fmt, ...) noexcept TELHUB_PRINTF(2, 3);
int mlogHex(unsigned level, const char* data, int count) noexcept;

// "/iot/log/YYYYMMDD" of the local date days_back days before now (buffer of
// at least 32 bytes), and the date alone "YYYYMMDD" (at least 16 bytes).
char* iot_get_day_dir(char* buffer, int days_back) noexcept;
char* iot_get_day_date(char* buffer, int days_back) noexcept;
// Creates every missing directory of the path, parents first; 0 when the last
// one already existed, otherwise mkdir()'s result for it.
int iot_mkdirs(const char* path) noexcept;

// SDK log: the same facility with its own settings, "SDK-" prefixes and a
// sync() after every line; its writers always return 0.
void iot_log_init(int level, int mode) noexcept;
int zavoe_log(unsigned level, const char* fmt, ...) noexcept TELHUB_PRINTF(2, 3);
int zavoe_logHex(unsigned level, const char* data, int count) noexcept;
char* get_day_dir(char* buffer, int days_back) noexcept;
int mkdirs(const char* path) noexcept;

// Console printers, no level and no mode. dmsg and display_msg put the local
// time in front and return the length of the caller's formatted text.
int dmsg(const char* fmt, ...) noexcept TELHUB_PRINTF(1, 2);
int display_msg(const char* fmt, ...) noexcept TELHUB_PRINTF(1, 2);
void dhex(const char* title, const void* data, int length) noexcept;
void display_hex(const char* title, const void* data, int length) noexcept;

// Retention: keep today's day directory and those of the three days before.
void clean_dir_log(void) noexcept;
// Called once a second; every 61st call checks the free space of the root
// file system and drops the oldest day directory below 5 MiB.
void check_disk_statfs(void) noexcept;
void check_root_disk(void) noexcept;
void force_clean_log(void) noexcept;
// Removes every entry of base/name, then the directory itself; 0 on success,
// -1 on failure. name must be one directory entry of base (no "/", not "."
// or "..") and a real directory, not a link.
int remove_files(const char* base, const char* name) noexcept;

}  // extern "C"
