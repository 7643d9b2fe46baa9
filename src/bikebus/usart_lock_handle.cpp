#include "bikebus/usart_lock_handle.hpp"

// Not built yet: the lock controller link; the port is never opened.

extern "C" {

int init_lock_usart(void) noexcept { return 0; }
int write_data_to_GD(const uint8_t*, int) noexcept { return 0; }
int opencpu_GD32_recv_register(link_recv_handler_t) noexcept { return -1; }
int dev_GD32_recv_handler(const uint8_t*, int) noexcept { return 0; }

// Not built yet: nothing is queried; the blocks keep their 0xFF.
int get_extra_display_info_t(uint8_t*) noexcept { return 0; }
int get_extra_motor_info_t(uint8_t*) noexcept { return 0; }

}  // extern "C"
