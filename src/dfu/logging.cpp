/*
 * Holds the information level and the trace buffer. logger_error always prints. The info functions
 * go through print_line, which drops a line when the level is under its threshold. Every path
 * flushes after writing, so lines appear as soon as they are logged. The level is read and written
 * atomically, so another thread may change it.
 */
#include "dfu/logging.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>

int32_t m_level = 0;
char logger_buff[1024] = {};

namespace {

void print_line(int32_t at_least, const char* format, va_list args) {
  if (__atomic_load_n(&m_level, __ATOMIC_RELAXED) < at_least) return;
  std::vfprintf(stdout, format, args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

extern "C" {

void logger_error(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void logger_info_1(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  print_line(1, format, args);
  va_end(args);
}

void logger_info_2(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  print_line(2, format, args);
  va_end(args);
}

void logger_info_3(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  print_line(3, format, args);
  va_end(args);
}

void logger_set_info_level(int32_t level) noexcept { __atomic_store_n(&m_level, level, __ATOMIC_RELAXED); }
int32_t logger_get_info_level(void) noexcept { return __atomic_load_n(&m_level, __ATOMIC_RELAXED); }

}  // extern "C"
