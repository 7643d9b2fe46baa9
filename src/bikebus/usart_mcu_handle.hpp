#pragma once
// The MCU/BLE link on /dev/ttyHSL2.
#include <cstdint>

#include "core/dev_ops.hpp"

extern "C" {

int init_mcu_usart(void) noexcept;
int write_data_to_bluetooth(const uint8_t* data, int length) noexcept;
int opencpu_bluetooth_recv_register(link_recv_handler_t handler) noexcept;
int dev_bluetooth_recv_handler(const uint8_t* frame, int length) noexcept;
void app_init_success(void) noexcept;

// The battery record, 15 bytes; zero until the MCU reports.
int get_battery_info_t(uint8_t* dst) noexcept;
// The bike control command's ACC pulse (cmd[0] 1: on, 0: off); out is
// written for those two.
int get_ctrl_ecu_info(const uint8_t* cmd, uint16_t* out) noexcept;

}  // extern "C"
