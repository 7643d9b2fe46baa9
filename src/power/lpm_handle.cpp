#include "power/lpm_handle.hpp"

// Not built yet: the low-power manager; the box is never put to sleep.

extern "C" {

int mcu_force_disable_sleeping(void) noexcept { return 0; }
// Not built yet: the USB switches; nothing is switched.
int enable_usb(void) noexcept { return 0; }
int disable_usb(void) noexcept { return 0; }

}  // extern "C"
