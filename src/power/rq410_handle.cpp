#include "power/rq410_handle.hpp"

// Not built yet: the MCU watchdog.

extern "C" {

int init_rq410(void) noexcept { return 0; }
int get_ping_status(void) noexcept { return 0; }

}  // extern "C"
