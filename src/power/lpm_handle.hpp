#pragma once
// The low-power manager.

extern "C" {

int mcu_force_disable_sleeping(void) noexcept;

// The USB gadget switched on or off for the production line; 1 on success.
int enable_usb(void) noexcept;
int disable_usb(void) noexcept;

}  // extern "C"
