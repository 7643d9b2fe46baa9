#pragma once
// Factory test mode and its command table.
#include <cstdint>

#include "config/iot_config.hpp"

extern "C" {

int iot_factory_test_init(test_info_reader_t reader) noexcept;

// 1 while test mode is on.
int get_test_mode(void) noexcept;
// Called by the ECU port's receiver after each silent 2-second wait in test mode.
void check_test_timeout(void) noexcept;
// One command line (the received line less its 3-character prefix, length
// bytes) from a channel (1: the ECU port).
int factory_test_handle(const char* line, int length, int channel) noexcept;
// The test start detector, fed one received byte at a time while test mode is off.
int test_mode_cmd_hook(uint8_t byte, int channel) noexcept;

}  // extern "C"
