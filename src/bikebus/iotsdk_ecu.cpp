#include "bikebus/iotsdk_ecu.hpp"

#include <cstring>

// Not built yet: the ECU message set; frames are ignored.

extern "C" {

int init_torva_ecu(void) noexcept { return 0; }
int dev_ECU_recv_handler(const uint8_t*, int) noexcept { return 0; }

// Not built yet: nothing fills the record or the status bits.
int get_mc_info_t(uint8_t* dst) noexcept {
  if (dst == nullptr) return 0;
  std::memset(dst, 0xFF, 116);
  return 1;
}
int get_Bits_Field8_t(uint8_t* out) noexcept {
  if (out == nullptr) return 0;
  *out = 0;
  return 1;
}
int clear_Bits_Field8_t(void) noexcept { return 1; }

// Not built yet: no controller answers.
int get_ctrl_lock_info(const uint8_t*, uint16_t* out) noexcept {
  if (out != nullptr) *out = 0;
  return 0;
}
int get_ctrl_light_info(const uint8_t*, uint16_t* out) noexcept {
  if (out != nullptr) *out = 0;
  return 0;
}

}  // extern "C"

namespace telhub::bikebus {
void clear_field8_bits(uint8_t) noexcept {}
}  // namespace telhub::bikebus
