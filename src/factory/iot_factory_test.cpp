#include "factory/iot_factory_test.hpp"

// Not built yet: factory test mode; the reader is not kept, test mode never
// comes on and command lines are ignored.

extern "C" {

int iot_factory_test_init(test_info_reader_t) noexcept { return 0; }
int get_test_mode(void) noexcept { return 0; }
void check_test_timeout(void) noexcept {}
int factory_test_handle(const char*, int, int) noexcept { return 0; }
int test_mode_cmd_hook(uint8_t, int) noexcept { return 0; }

}  // extern "C"
