#pragma once
// The lock controller link on /dev/ttyHSL1.
#include <cstdint>

#include "core/dev_ops.hpp"

extern "C" {

int init_lock_usart(void) noexcept;
int write_data_to_GD(const uint8_t* data, int length) noexcept;
int opencpu_GD32_recv_register(link_recv_handler_t handler) noexcept;
int dev_GD32_recv_handler(const uint8_t* frame, int length) noexcept;

}  // extern "C"
