#include "common/zv_ol_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/log_channel.hpp"

namespace {

constexpr size_t kTextSize = 1024;

// st_zv_lib_log: the mask and the callback, set together and read together.
struct LibLog {
  std::mutex lock;
  uint32_t level = 0;
  zv_ol_log_callback callback = nullptr;
};

LibLog& st_zv_lib_log() {
  static LibLog record;
  return record;
}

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

void ZV_OL_Liblog_Level_Set(uint32_t level, zv_ol_log_callback callback) {
  LibLog& record = st_zv_lib_log();
  const std::lock_guard guard(record.lock);
  record.level = level;
  record.callback = callback;
}

void zv_ol_log(uint32_t level, const char* file, const char* function, int line, const char* fmt, ...) {
  uint32_t mask = 0;
  zv_ol_log_callback callback = nullptr;
  {
    LibLog& record = st_zv_lib_log();
    const std::lock_guard guard(record.lock);
    mask = record.level;
    callback = record.callback;
  }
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
