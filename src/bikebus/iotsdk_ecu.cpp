#include "bikebus/iotsdk_ecu.hpp"

// Not built yet: the ECU message set; frames are ignored.

extern "C" {

int init_torva_ecu(void) noexcept { return 0; }
int dev_ECU_recv_handler(const uint8_t*, int) noexcept { return 0; }

}  // extern "C"
