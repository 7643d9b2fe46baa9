#pragma once
// The lock controller's firmware update through its bootloader on the lock link.

extern "C" {

// Installs /iot/conf/GD32.hex in the lock controller: 1 when it was installed, 0 when not.
int handle_ota_gd_task(void) noexcept;

}  // extern "C"
