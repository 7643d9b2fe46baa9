#include "bikebus/usart_lock_handle.hpp"

// Not built yet: the lock controller link; the port is never opened.

extern "C" {

int init_lock_usart(void) { return 0; }
int write_data_to_GD(const uint8_t*, int) { return 0; }
int opencpu_GD32_recv_register(link_recv_handler_t) { return -1; }
int dev_GD32_recv_handler(const uint8_t*, int) { return 0; }

}  // extern "C"
