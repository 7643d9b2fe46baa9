#include "bikebus/usart_ecu_handle.hpp"

// Not built yet: the ECU port; it is never opened.

extern "C" {

int init_ecu_usart(void) { return 0; }
int write_data_to_ecu(const uint8_t*, int) { return 0; }
int opencpu_ECU_recv_register(link_recv_handler_t) { return -1; }

}  // extern "C"
