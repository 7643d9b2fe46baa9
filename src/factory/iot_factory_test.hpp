#pragma once
// Factory test mode and its command table.
#include "config/iot_config.hpp"

extern "C" {

int iot_factory_test_init(test_info_reader_t reader) noexcept;

}  // extern "C"
