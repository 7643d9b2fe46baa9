#include "bikebus/usart_mcu_handle.hpp"

// Not built yet: the MCU/BLE link; the port is never opened.

extern "C" {

int init_mcu_usart(void) { return 0; }
int write_data_to_bluetooth(const uint8_t*, int) { return 0; }
int opencpu_bluetooth_recv_register(link_recv_handler_t) { return -1; }
int dev_bluetooth_recv_handler(const uint8_t*, int) { return 0; }
void app_init_success(void) {}

}  // extern "C"
