#include "common/zv_ol_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log_channel.hpp"

namespace {

constexpr size_t kTextSize = 1024;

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

void ZV_OL_Liblog_Level_Set(uint32_t level, zv_ol_log_callback callback) {
  // The callback first: a message that sees the new mask finds its callback.
  st_zv_lib_log.callback.store(callback);
  st_zv_lib_log.level.store(level);
}

void zv_ol_log(uint32_t level, const char* file, const char* function, int line, const char* fmt, ...) {
  const uint32_t mask = st_zv_lib_log.level.load();
  const zv_ol_log_callback callback = st_zv_lib_log.callback.load();
  if (mask == 0 || callback == nullptr || (level & mask) != level) return;

  std::string text = telhub::common::format("[%s]%s|%03d::", short_name(file), function != nullptr ? function : "", line);
  va_list args;
  va_start(args, fmt);
  text += telhub::common::vformat(fmt, args);
  va_end(args);
  // The text has the size of the SDK's buffer, its line end included.
  if (text.size() > kTextSize - 2) text.resize(kTextSize - 2);
  text += '\n';
  callback(level & mask, text.c_str());
}

}  // extern "C"
