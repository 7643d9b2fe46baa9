#pragma once
// The MCU/BLE link on /dev/ttyHSL2: the port, its receiver and dispatcher,
// the blocking exchanges, the BLE package that carries frames to the app,
// the message set of the app and the MCU, the MCU poller and the ACC pulse.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/dev_ops.hpp"

extern "C" {

// The battery record as the MCU reports it, packed, little-endian.
struct __attribute__((packed)) battery_info_t {
  uint16_t voltage;           // 0xF402 reports, 1..420
  uint8_t charging;           // data byte 2 of the same report
  uint8_t reserved;
  uint8_t main_battery;       // 0xF404 data byte 0
  uint8_t ble_version[4];     // 0xF413 data bytes 0..3
  uint8_t ble_mac[6];         // 0xF414 data bytes 0..5
};
static_assert(sizeof(battery_info_t) == 15);
static_assert(offsetof(battery_info_t, charging) == 2 && offsetof(battery_info_t, main_battery) == 4 &&
              offsetof(battery_info_t, ble_version) == 5 && offsetof(battery_info_t, ble_mac) == 9);

// The MCU link's line speed, read when its port is opened (38400; the BLE
// update's bootloader port runs at 115200 only when this says 115200). It
// has the size and layout of a plain 32-bit integer.
extern std::atomic<int32_t> mcu_baud;
// 1 while the BLE update owns the port: the link neither reads nor writes it.
extern std::atomic<int32_t> g_dfu_uart_status;
// 1 once the application reported itself started.
extern std::atomic<int32_t> app_init_ok;

// The poll table: three request frames to the MCU (header only; CRC and end
// byte are added when sent): BLE firmware version, battery voltage, main
// battery status.
extern const uint8_t ble_read[3][10];
// The ACC commands (key 0xF403 to the MCU, data 01 00 / 00 00).
extern const uint8_t reset_key_cmd[12];
extern const uint8_t set_key_cmd[12];

// Sets the speed, empties the pool, opens the port, starts the receiver, the
// dispatcher and the poller; 0 when the port cannot be opened, else 1.
int init_mcu_usart(void) noexcept;
// Empties the link's pool (every slot free).
void init_buf_items(void) noexcept;
// Opens the port at mcu_baud and lets the receiver read it; 1 on success, 0
// on failure.
int OpenMCUCom(void) noexcept;
// Takes the receiver out of its read, then closes the port; 1.
int CloseMCUCom(void) noexcept;

// Writes the bytes whole under the link's write mutex; the count written,
// 0 when the port is closed or handed to the BLE update.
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
// The link's receive handler: frames for the box to the handler table, the
// app's other frames to the lock link. 1 when a frame was looked at.
int dev_bluetooth_recv_handler(const uint8_t* frame, int length) noexcept;
int downlink_app_frame(const uint8_t* frame, int length) noexcept;
int local_OpenCPU_frame(const uint8_t* frame, int length) noexcept;

// Sends a bus frame of n bytes (at most 247) to the app in a BLE package:
// "AT>" 00 05 n, the frame, 0D 0A. 0, or -1 for a missing or longer frame.
int post_BlePackageProtocol(const uint8_t* frame, int n) noexcept;
int post_Imei(const uint8_t* frame, int n) noexcept;

// The rows of the handler table, in its order.
int handle_acc_io_status(const uint8_t* frame, int length) noexcept;
int handle_ctal_hzen_activation(const uint8_t* frame, int length) noexcept;
int handle_imei_msg(const uint8_t* frame, int length) noexcept;
int handle_model_msg(const uint8_t* frame, int length) noexcept;
int handle_sn_msg(const uint8_t* frame, int length) noexcept;
int handle_app_version(const uint8_t* frame, int length) noexcept;
int handle_iccid_msg(const uint8_t* frame, int length) noexcept;
int handle_lte_network(const uint8_t* frame, int length) noexcept;
int handle_4g_signal(const uint8_t* frame, int length) noexcept;
int handle_gps_signal(const uint8_t* frame, int length) noexcept;
int handle_gps_longitude_latitude(const uint8_t* frame, int length) noexcept;
int handle_gyroscope(const uint8_t* frame, int length) noexcept;
int handle_ble_app_version(const uint8_t* frame, int length) noexcept;
int handle_ble_mac(const uint8_t* frame, int length) noexcept;
int handle_ble_connect(const uint8_t* frame, int length) noexcept;
int handle_gd_app_version(const uint8_t* frame, int length) noexcept;
int handle_battery_voltage(const uint8_t* frame, int length) noexcept;
int handle_main_battery_status(const uint8_t* frame, int length) noexcept;
int handle_battery_charging(const uint8_t* frame, int length) noexcept;

// The poller: one pass over the poll table (each frame, then 5 s; then the
// battery's standby time while it charges), and the loop its thread runs
// until ble_read_thread_destroy stops it.
void communication_with_ble(void) noexcept;
void communication_with_ble_loop(void) noexcept;
// Start / stop the poller thread (stop joins it at once); 0.
int ble_read_thread_create(void) noexcept;
int ble_read_thread_destroy(void) noexcept;

// The application is started; get_app_init_success reads the flag.
void app_init_success(void) noexcept;
int get_app_init_success(void) noexcept;

// Records whether the BLE update owns the port (1) or the link does (0;
// the port is opened again when it was closed), waits 1 s; 1.
int mcu_set_dfu_uart_status(int status) noexcept;

// The battery record, 15 bytes; zero until the MCU reports. 0 for no dst.
int get_battery_info_t(uint8_t* dst) noexcept;
// Fills the record with 0xFF.
void clear_battery_info_t(void) noexcept;
// The bike control command's ACC pulse (cmd[0] 1: on, 0: off), one at a
// time; *out is 1 after an on pulse and 0 otherwise. 1 for a pulse sent, 0
// for any other command (nothing sent).
int get_ctrl_ecu_info(const uint8_t* cmd, uint16_t* out) noexcept;

}  // extern "C"

namespace telhub::bikebus {

// Builds a '^' frame: 5E 00 L command payload CRC-16/ARC (high byte first)
// with L = payload + 6; its length, or 0 when it does not fit out (or L
// would pass 255).
size_t build_mcu_frame(std::span<uint8_t> out, uint8_t command, std::span<const uint8_t> payload);

// Where the receiver sends a '^' frame from the MCU: to the waiting
// read_bluetooth_data whose tag is its command, else the MAC answer (0x0A)
// and the phone's messages (0x09) to the BLE services.
void route_mcu_frame(const uint8_t* frame, size_t length);

// The handler table's keys, in order (tests, the fuzz target).
size_t ble_handle_item_count();
uint16_t ble_handle_item_key(size_t row);

// The poller thread (its body asks it for its pauses).
class StoppableThread;
StoppableThread& ble_poller();

}  // namespace telhub::bikebus
