#pragma once
// The lock controller link on /dev/ttyHSL1.
#include <cstdint>

#include "core/dev_ops.hpp"

extern "C" {

int init_lock_usart(void) noexcept;
int write_data_to_GD(const uint8_t* data, int length) noexcept;
int opencpu_GD32_recv_register(link_recv_handler_t handler) noexcept;
int dev_GD32_recv_handler(const uint8_t* frame, int length) noexcept;

// The display's (54 bytes) and the motor controller's (116 bytes, laid out
// like the motor record) identity blocks, queried over the lock link into a
// caller's block pre-filled with 0xFF.
int get_extra_display_info_t(uint8_t* dst) noexcept;
int get_extra_motor_info_t(uint8_t* rec) noexcept;

}  // extern "C"
