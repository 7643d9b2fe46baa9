#pragma once
// The module SDK's log hook: the SDK hands its messages to a callback the
// host registers, filtered by a cumulative level mask.
#include <atomic>
#include <cstdint>

extern "C" {

// Each level includes the bits of the more severe ones.
enum {
  ZV_OL_LOG_NONE = 0,
  ZV_OL_LOG_EMERGENCY = 1,
  ZV_OL_LOG_ALERT = 3,
  ZV_OL_LOG_CRITICAL = 7,
  ZV_OL_LOG_ERROR = 15,
  ZV_OL_LOG_WARNING = 31,
  ZV_OL_LOG_NOTICE = 63,
  ZV_OL_LOG_INFO = 127,
  ZV_OL_LOG_DEBUG = 255,
};

typedef void (*zv_ol_log_callback)(uint32_t level, const char* text);

// The hook's record: the mask and the callback, both zero at load. Set by
// ZV_OL_Liblog_Level_Set and read without a lock by every message.
struct zv_lib_log_t {
  std::atomic<uint32_t> level;
  std::atomic<zv_ol_log_callback> callback;
};
extern zv_lib_log_t st_zv_lib_log;

// Stores the mask and the callback; mask 0 or no callback silences the hook.
void ZV_OL_Liblog_Level_Set(uint32_t level, zv_ol_log_callback callback) noexcept;

// Passes "[file]function|line::text\n" (file name without its directories,
// line at least three digits, at most 1023 characters in all) to the callback
// when every bit of level is set in the mask.
void zv_ol_log(uint32_t level, const char* file, const char* function, int line, const char* fmt, ...) noexcept
    __attribute__((format(printf, 5, 6)));

}  // extern "C"
