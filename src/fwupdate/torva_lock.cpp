#include "fwupdate/torva_lock.hpp"

// The bootloader dialogue is not built yet: nothing is installed.
int handle_ota_gd_task(void) noexcept { return 0; }
