#pragma once
// Log channels, retention of /iot/log and the system helpers.
#include <cstdint>

#define TELHUB_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

extern "C" {

// Service log: threshold and mode (0 off, 2 file, other console).
void mLogInit(int level, int mode);
int mlog(unsigned level, const char* fmt, ...) TELHUB_PRINTF(2, 3);

// SDK log, the same facility as a second channel.
void iot_log_init(int level, int mode);
int zavoe_log(unsigned level, const char* fmt, ...) TELHUB_PRINTF(2, 3);

// Retention of the day directories under /iot/log.
void clean_dir_log(void);
void check_disk_statfs(void);

// The IMEI kept as a number for the SDK side; 0 for a missing text.
int set_imei(const char* text);

}  // extern "C"
