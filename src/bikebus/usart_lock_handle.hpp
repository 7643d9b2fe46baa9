#pragma once
// The lock controller link on /dev/ttyHSL1: the port, its receiver and
// dispatcher, the blocking exchange, the receive handler that sorts incoming
// frames, the information queries about display and motor controller, the
// battery standby command and the main-power keep-alive.
#include <cstddef>
#include <cstdint>

#include "bikebus/iotsdk_ecu.hpp"
#include "core/dev_ops.hpp"

extern "C" {

// The display's identity as the queries read it.
struct __attribute__((packed)) extra_display_info_t {
  uint8_t SoftwareVersion[4];
  uint8_t Model[20];
  uint8_t Branch[30];
};
static_assert(sizeof(extra_display_info_t) == 54);
static_assert(offsetof(extra_display_info_t, Model) == 4 && offsetof(extra_display_info_t, Branch) == 24);

// The motor controller's identity, laid out like the controller record.
typedef mc_info_t extra_motor_info_t;

// Request templates (header only; CRC and end byte are added when sent).
extern const uint8_t extra_read[10][10];

// Clears the controller record, opens the port, starts the receiver, the
// dispatcher and the poller. 1, even when the port did not open.
int init_lock_usart(void) noexcept;

// Writes the bytes whole under the link's write mutex; the count written,
// 0 when the port is closed.
int lock_write_com(const uint8_t* data, int length) noexcept;
// The same, after a titled dump of the bytes.
int write_data_to_GD(const uint8_t* data, int length) noexcept;
int write_data_to_lock(const uint8_t* data, int length) noexcept;
// Closes the port; 1.
int lock_usart_CloseCom(void) noexcept;
// Waits up to seconds for one byte; 1 when one was read, else 0.
int lock_read_com_byte(uint8_t* out, int seconds) noexcept;

// Blocking exchange: sends the request and waits for its reply (seconds, or
// a fixed 100 ms); out holds 256 bytes. The reply's length, or 0.
int request_lock_com(const uint8_t* request, int length, int seconds, uint8_t* out) noexcept;
int request_lock_ms_data(const uint8_t* request, int length, int ms, uint8_t* out) noexcept;

// Stores the handler the dispatcher gives each frame to; 0.
int opencpu_GD32_recv_register(link_recv_handler_t handler) noexcept;
// The lock link's receive handler.
int dev_GD32_recv_handler(const uint8_t* frame, int length) noexcept;

// Information queries: 1 with the reply's data in dst (at most 4 bytes for a
// version, 24 for the serial number, 20 for a model, 30 for a branch), 0
// after three unanswered tries (dst untouched).
int get_display_software_version(uint8_t* dst) noexcept;
int get_display_model(uint8_t* dst) noexcept;
int get_display_branch(uint8_t* dst) noexcept;
int get_motor_software_version(uint8_t* dst) noexcept;
int get_motor_boot_version(uint8_t* dst) noexcept;
int get_motor_sn(uint8_t* dst) noexcept;
int get_motor_model(uint8_t* dst) noexcept;
int get_motor_branch(uint8_t* dst) noexcept;
// Run the queries in order and fill the parts that were answered.
void get_extra_display_info_t(extra_display_info_t* dst) noexcept;
void get_extra_motor_info_t(extra_motor_info_t* rec) noexcept;

// Battery standby time (sent, no reply awaited); 1.
int set_bms_standby_time(uint16_t standby) noexcept;
// Main power on, broadcast as the display would; 0.
int enable_mainpower_out(void) noexcept;
// The keep-alive thread sending it once a second; 0.
int main_power_thread_create(void) noexcept;
int main_power_thread_destroy(void) noexcept;
// The poller thread; 0.
int com_uart_read_thread_create(void) noexcept;
int com_uart_read_thread_destroy(void) noexcept;

}  // extern "C"
