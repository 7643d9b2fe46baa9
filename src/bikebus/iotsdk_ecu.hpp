#pragma once
// The ECU message set relayed by the lock controller.
#include <cstdint>

extern "C" {

int init_torva_ecu(void) noexcept;

// The motor controller record (116 bytes, 0xFF where nothing was received)
// and the bike status bits (bit 0 main power, bit 1 motor locked, bit 3 light).
int get_mc_info_t(uint8_t* dst) noexcept;
int get_Bits_Field8_t(uint8_t* out) noexcept;
int clear_Bits_Field8_t(void) noexcept;

// Motor lock and light control: a 2-byte command; out is 1 when the motor
// controller confirmed it. The length of the last reply, 0 when none.
int get_ctrl_lock_info(const uint8_t* cmd, uint16_t* out) noexcept;
int get_ctrl_light_info(const uint8_t* cmd, uint16_t* out) noexcept;
int dev_ECU_recv_handler(const uint8_t* frame, int length) noexcept;

}  // extern "C"

namespace telhub::bikebus {
// Clears only these status bits, so a bit set after a report is kept.
void clear_field8_bits(uint8_t mask) noexcept;
}  // namespace telhub::bikebus
