#pragma once
// The bootloader's serial DFU protocol: each request and response is one
// SLIP frame; a response is 0x60, the request's opcode, the result (0x01
// success) and its data, little-endian.
#include <cstdint>

#include "dfu/uart_linux.hpp"

extern "C" {

enum : uint8_t {
  DFU_OP_OBJECT_CREATE = 0x01,
  DFU_OP_RECEIPT_NOTIF_SET = 0x02,
  DFU_OP_CRC_GET = 0x03,
  DFU_OP_OBJECT_EXECUTE = 0x04,
  DFU_OP_OBJECT_SELECT = 0x06,
  DFU_OP_MTU_GET = 0x07,
  DFU_OP_OBJECT_WRITE = 0x08,
  DFU_OP_PING = 0x09,
  DFU_OP_RESPONSE = 0x60,
  DFU_RES_SUCCESS = 0x01,
  DFU_OBJ_COMMAND = 0x01,
  DFU_OBJ_DATA = 0x02,
};

// Incremented before every ping.
extern uint8_t ping_id;
// The largest encoded frame the bootloader accepts, read per image.
extern uint16_t mtu;
// Request and response buffers.
extern uint8_t send_data[128];
extern uint8_t receive_data[128];

// Ping, no receipt notifications, MTU: 0 or 1.
int dfu_serial_open(struct uart_drv_t* uart) noexcept;
// Nothing to undo: 0.
int dfu_serial_close(struct uart_drv_t* uart) noexcept;
int dfu_serial_ping(struct uart_drv_t* uart, uint8_t id) noexcept;
// Selects an object type; *max_size gets the bootloader's maximum object size.
int dfu_serial_select_obj(struct uart_drv_t* uart, uint8_t type, uint32_t* max_size) noexcept;
int dfu_serial_create_obj(struct uart_drv_t* uart, uint8_t type, uint32_t size) noexcept;
int dfu_serial_execute_obj(struct uart_drv_t* uart) noexcept;
// Writes data (at offset of the image, *crc running over the image so far)
// and checks offset and CRC: 0, 1, or 2 for a mismatch.
int dfu_serial_stream_data_crc(struct uart_drv_t* uart, const uint8_t* data, uint32_t length, uint32_t offset,
                               uint32_t* crc) noexcept;
int dfu_serial_send_init_packet(struct uart_drv_t* uart, const uint8_t* data, uint32_t length) noexcept;
int dfu_serial_send_firmware(struct uart_drv_t* uart, const uint8_t* data, uint32_t length) noexcept;
// One request frame (traced at level 3).
int dfu_serial_send(struct uart_drv_t* uart, const uint8_t* data, uint32_t length) noexcept;
// The response to opcode into receive_data; *length its length. 0, or 1
// ("Invalid response!", "Bad result code (0x%X)!", a receive failure).
int dfu_serial_get_rsp(struct uart_drv_t* uart, uint8_t opcode, uint32_t* length) noexcept;

}  // extern "C"

namespace telhub::dfu {
// Data bytes per write request for an MTU: a fully escaped frame fits the
// MTU, and the request fits the 128-byte SLIP limit.
uint32_t write_size_for_mtu(uint16_t mtu);
}  // namespace telhub::dfu
