#include "bikebus/usart_ecu_handle.hpp"

// Not built yet: the ECU port; it is never opened.

extern "C" {

int init_ecu_usart(void) noexcept { return 0; }
int write_data_to_ecu(const uint8_t*, int) noexcept { return 0; }
int opencpu_ECU_recv_register(link_recv_handler_t) noexcept { return -1; }

}  // extern "C"
