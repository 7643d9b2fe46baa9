#include "bikebus/usart_mcu_handle.hpp"

#include <cstring>

// Not built yet: the MCU/BLE link; the port is never opened.

extern "C" {

int init_mcu_usart(void) noexcept { return 0; }
int write_data_to_bluetooth(const uint8_t*, int) noexcept { return 0; }
int opencpu_bluetooth_recv_register(link_recv_handler_t) noexcept { return -1; }
int dev_bluetooth_recv_handler(const uint8_t*, int) noexcept { return 0; }
void app_init_success(void) noexcept {}
// Not built yet: no pulse is sent.
int get_ctrl_ecu_info(const uint8_t*, uint16_t*) noexcept { return 0; }
// Not built yet: the MCU never reports; the record stays zero.
int get_battery_info_t(uint8_t* dst) noexcept {
  if (dst == nullptr) return 0;
  std::memset(dst, 0, 15);
  return 1;
}

}  // extern "C"
