#include "factory/iot_factory_test.hpp"

// Not built yet: factory test mode; the reader is not kept.

extern "C" {

int iot_factory_test_init(test_info_reader_t) noexcept { return 0; }

}  // extern "C"
