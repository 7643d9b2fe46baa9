#pragma once
// The motor controller (ECU) port.
#include <cstdint>

#include "core/dev_ops.hpp"

extern "C" {

int init_ecu_usart(void) noexcept;
int write_data_to_ecu(const uint8_t* data, int length) noexcept;
int opencpu_ECU_recv_register(link_recv_handler_t handler) noexcept;

}  // extern "C"
