#pragma once
// Switching the MCU's BLE chip from its application into its bootloader on
// /dev/ttyHSL2, and the whole BLE module update built on it.
#include <cstdint>

extern "C" {

// Takes the port from the MCU link, switches the chip to its bootloader
// (up to three tries) and sends the package over the SLIP transport on
// port_name. The port goes back to the MCU link when it held it before.
// 0 on success, else the transfer's error code.
int uart_mcu_update(const char* port_name, const char* package_path) noexcept;
// 1 when the bootloader answers a ping after the switch, else 0.
int switch_mcu_to_boot(void) noexcept;
// The requests of the switch: 1 when accepted.
int check_mcu_app_version(void) noexcept;
int call_mcu_switch_to_boot(void) noexcept;
int check_mcu_boot_mode(void) noexcept;
int reset_dfu_boot_to_app(void) noexcept;

}  // extern "C"
