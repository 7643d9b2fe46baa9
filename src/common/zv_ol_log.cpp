/*
 * Builds each SDK log line in a stack buffer and hands it to the host's callback. The mask and the
 * callback are separate atomics read without a lock, so a message sees each as stored, though not
 * both in one step.
 */
#include "common/zv_ol_log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>


namespace {

constexpr size_t kTextSize = 1024;

// Keeps what follows the last '/' or '\\': "src/a/b.cpp" gives "b.cpp"; nullptr gives an empty
// name.
const char* short_name(const char* file) {
  if (file == nullptr) return "";
  const char* name = file;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

}  // namespace

extern "C" {

zv_lib_log_t st_zv_lib_log{};

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<zv_ol_log_callback>::is_always_lock_free);

void ZV_OL_Liblog_Level_Set(uint32_t level, zv_ol_log_callback callback) noexcept {
  // The callback first: a message that sees the new mask finds its callback.
  st_zv_lib_log.callback.store(callback);
  st_zv_lib_log.level.store(level);
}

void zv_ol_log(uint32_t level, const char* file, const char* function, int line, const char* fmt, ...) noexcept {
  const uint32_t mask = st_zv_lib_log.level.load();
  const zv_ol_log_callback callback = st_zv_lib_log.callback.load();
  // Every bit of level must be in the mask: with mask ZV_OL_LOG_WARNING (31), ERROR (15) passes
  // and INFO (127) does not.
  if (mask == 0 || callback == nullptr || (level & mask) != level) return;

  // Built in the SDK's buffer, its line end included; a longer text is cut.
  char text[kTextSize];
  int used = std::snprintf(text, sizeof text - 1, "[%s]%s|%03d::", short_name(file),
                           function != nullptr ? function : "", line);
  // snprintf returns the untruncated length, so used is clamped to 1022, which leaves index 1022
  // for the '\n' and 1023 for the zero.
  used = std::clamp(used, 0, static_cast<int>(sizeof text) - 2);
  if (fmt != nullptr) {
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(text + used, sizeof text - 1 - static_cast<size_t>(used), fmt, args);
    va_end(args);
    if (n > 0) used = std::min(used + n, static_cast<int>(sizeof text) - 2);
  }
  text[used] = '\n';
  text[used + 1] = '\0';
  callback(level & mask, text);
}

}  // extern "C"
