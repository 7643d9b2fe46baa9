#pragma once
// The ECU message set relayed by the lock controller.
#include <cstdint>

extern "C" {

int init_torva_ecu(void) noexcept;
int dev_ECU_recv_handler(const uint8_t* frame, int length) noexcept;

}  // extern "C"
