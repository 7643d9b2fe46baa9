#include "fwupdate/torva_display.hpp"

// The bootloader dialogue is not built yet: nothing is installed.
int handle_ota_diaplay_task(void) noexcept { return 0; }
