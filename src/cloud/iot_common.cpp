#include "cloud/iot_common.hpp"

// Not built yet: the cloud router; requests are dropped and calls report failure.

extern "C" {

int init_torva_handle(void) noexcept { return 0; }
int dev_yun_recv_handler(const char*, const char*, int) noexcept { return 0; }

}  // extern "C"
