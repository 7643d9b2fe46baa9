#include "fwupdate/torva_ecu.hpp"

// The bootloader dialogue is not built yet: nothing is installed.
int handle_ota_motor_task(void) noexcept { return 0; }
