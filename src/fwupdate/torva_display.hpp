#pragma once
// The display's firmware update through its bootloader on the lock link.

extern "C" {

// Installs /iot/conf/HD62_CAN.hex in the display: 1 when it was installed, 0 when not.
int handle_ota_diaplay_task(void) noexcept;

}  // extern "C"
