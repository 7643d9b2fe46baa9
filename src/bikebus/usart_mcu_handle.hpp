#pragma once
// The MCU/BLE link on /dev/ttyHSL2: the port, its receiver and dispatcher,
// the blocking exchanges and the BLE package that carries frames to the app.
#include <atomic>
#include <cstdint>

#include "core/dev_ops.hpp"

extern "C" {

// The MCU link's line speed, read when its port is opened (38400; the BLE
// update's bootloader port runs at 115200 only when this says 115200). It
// has the size and layout of a plain 32-bit integer.
extern std::atomic<int32_t> mcu_baud;

// Sets the speed, empties the pool, opens the port, starts the receiver and
// the dispatcher; 0 when the port cannot be opened, else 1.
int init_mcu_usart(void) noexcept;
// Empties the link's pool (every slot free).
void init_buf_items(void) noexcept;
// Opens the port at mcu_baud; 1 on success, 0 on failure.
int OpenMCUCom(void) noexcept;
// Closes the port; 1.
int CloseMCUCom(void) noexcept;

// Writes the bytes whole under the link's write mutex; the count written,
// 0 when the port is closed.
int write_com(const uint8_t* data, int length) noexcept;
// 1 when every byte was written, 0 on a failed or short write (logged);
// write_data_to_bluetooth dumps the bytes first.
int write_data_to_bluetooth(const uint8_t* data, int length) noexcept;
int write_data_to_mcu(const uint8_t* data, int length) noexcept;
// Waits up to seconds for one byte; 1 when one was read, else 0.
int read_com_byte(uint8_t* out, int seconds) noexcept;

// Blocking exchanges (2 s); out holds 256 bytes. request_mcu_data waits for
// the bus frame answering the request; read_bluetooth_data waits for the
// frame whose command byte (the fourth) equals tag, and leaves the flag at
// 255. The reply's length, or 0.
int request_mcu_data(const uint8_t* request, int length, int unused, uint8_t* out) noexcept;
int read_bluetooth_data(const uint8_t* request, int length, uint8_t tag, uint8_t* out) noexcept;

// Stores the handler the dispatcher gives each frame to; 0.
int opencpu_bluetooth_recv_register(link_recv_handler_t handler) noexcept;
int dev_bluetooth_recv_handler(const uint8_t* frame, int length) noexcept;

// Sends a bus frame of n bytes (at most 247) to the app in a BLE package:
// "AT>" 00 05 n, the frame, 0D 0A. 0, or -1 for a missing or longer frame.
int post_BlePackageProtocol(const uint8_t* frame, int n) noexcept;
int post_Imei(const uint8_t* frame, int n) noexcept;

void app_init_success(void) noexcept;

// The battery record, 15 bytes; zero until the MCU reports.
int get_battery_info_t(uint8_t* dst) noexcept;
// The bike control command's ACC pulse (cmd[0] 1: on, 0: off); out is
// written for those two.
int get_ctrl_ecu_info(const uint8_t* cmd, uint16_t* out) noexcept;

}  // extern "C"
