#include "power/lpm_handle.hpp"

// Not built yet: the low-power manager; the box is never put to sleep.

extern "C" {

int mcu_force_disable_sleeping(void) { return 0; }

}  // extern "C"
