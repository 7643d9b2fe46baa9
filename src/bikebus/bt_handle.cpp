#include "bikebus/bt_handle.hpp"

// Not built yet: the BLE module services; nothing is sent to the module.

extern "C" {

int mcu_bt_init(void) noexcept { return 0; }
int mcu_bt_deinit(void) noexcept { return 0; }
int get_bt_mac_info(uint8_t*) noexcept { return 0; }
int disconnect_bt_device(void) noexcept { return 0; }
void reboot_bt_device(void) noexcept {}
int bt_token_ctl(const uint8_t*) noexcept { return 0; }

}  // extern "C"
