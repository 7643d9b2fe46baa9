#pragma once
// BLE module services over the MCU link.
#include <cstdint>

extern "C" {

int mcu_bt_init(void) noexcept;
int mcu_bt_deinit(void) noexcept;
int get_bt_mac_info(uint8_t* mac) noexcept;
int disconnect_bt_device(void) noexcept;
void reboot_bt_device(void) noexcept;
int bt_token_ctl(const uint8_t* token) noexcept;

}  // extern "C"
