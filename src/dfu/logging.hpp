#pragma once
// The BLE update's small console logger: errors to standard error, progress
// lines to standard output by level.
#include <cstdint>

#include "common/zavo_common.hpp"

extern "C" {

// The information level (0: errors only).
extern int32_t m_level;
// Text buffer for byte traces.
extern char logger_buff[1024];

// Formats to standard error, then writes a newline to standard output.
void logger_error(const char* format, ...) noexcept TELHUB_PRINTF(1, 2);
// Printed with a newline when the level is above 0 / at least 2 / at least 3.
void logger_info_1(const char* format, ...) noexcept TELHUB_PRINTF(1, 2);
void logger_info_2(const char* format, ...) noexcept TELHUB_PRINTF(1, 2);
void logger_info_3(const char* format, ...) noexcept TELHUB_PRINTF(1, 2);
void logger_set_info_level(int32_t level) noexcept;
int32_t logger_get_info_level(void) noexcept;

}  // extern "C"
