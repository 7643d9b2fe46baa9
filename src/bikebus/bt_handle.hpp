#pragma once
// BLE module services over the MCU link.
#include <cstdint>

extern "C" {

int mcu_bt_init(void);
int mcu_bt_deinit(void);
int get_bt_mac_info(uint8_t* mac);
int disconnect_bt_device(void);
void reboot_bt_device(void);
int bt_token_ctl(const uint8_t* token);

}  // extern "C"
