#pragma once
// The MCU/BLE link on /dev/ttyHSL2.
#include <cstdint>

#include "core/dev_ops.hpp"

extern "C" {

int init_mcu_usart(void);
int write_data_to_bluetooth(const uint8_t* data, int length);
int opencpu_bluetooth_recv_register(link_recv_handler_t handler);
int dev_bluetooth_recv_handler(const uint8_t* frame, int length);
void app_init_success(void);

}  // extern "C"
