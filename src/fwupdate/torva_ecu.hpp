#pragma once
// The motor controller's firmware update through its bootloader on the lock link.

extern "C" {

// Installs /iot/conf/M47.hex in the motor controller: 1 when it was installed, 0 when not.
int handle_ota_motor_task(void) noexcept;

}  // extern "C"
