/*
 * Runs the host side of the bootloader's serial DFU protocol. Each request is built in send_data
 * and sent as one SLIP frame by dfu_serial_send, and each response lands in receive_data, where
 * dfu_serial_get_rsp checks it. dfu_serial_open must come first, because it stores the mtu that
 * sizes every write request. An image then goes as one command object (the init packet) and a run
 * of data objects. Each object is selected, created, streamed, checked against the bootloader's
 * offset and CRC, and executed. Calls must not overlap, since they share send_data, receive_data
 * and mtu.
 */
#include "dfu/dfu_serial.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/crc32.hpp"
#include "dfu/logging.hpp"
#include "dfu/uart_slip.hpp"

uint8_t ping_id = 0;
// Stays 0 until dfu_serial_open succeeds, and while it is 0 streaming refuses to send.
uint16_t mtu = 0;
uint8_t send_data[128] = {};
uint8_t receive_data[128] = {};

namespace telhub::dfu {

uint32_t write_size_for_mtu(uint16_t value) {
  // Any data byte may be escaped into two, and the opcode and the closing END add two more.
  // Example: mtu 131 gives 130 / 2 - 1 = 64, and a fully escaped frame is then 1 + 128 + 1 = 130
  // bytes. An mtu below 5 gives 0 or a wrapped value, which is why streaming rejects it.
  const uint32_t fits_mtu = (value - 1u) / 2u - 1u;
  return std::min<uint32_t>(fits_mtu, kSlipMaxPayload - 1);
}

}  // namespace telhub::dfu

namespace {

// Reads the little-endian 32-bit fields of select and CRC responses; for example, bytes 00 10 00
// 00 give 4096.
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// "%u" then ", %u" per byte, cut where the trace buffer would overflow.
void trace(const char* format, const uint8_t* data, uint32_t length) {
  if (logger_get_info_level() < 3) return;
  size_t used = 0;
  logger_buff[0] = '\0';
  for (uint32_t i = 0; i < length; ++i) {
    char item[8];
    const int n = std::snprintf(item, sizeof item, i == 0 ? "%u" : ", %u", data[i]);
    // Only whole items are kept, and >= leaves a byte for the NUL. For example, bytes 96 and 1
    // give "96, 1".
    if (n <= 0 || used + static_cast<size_t>(n) >= sizeof logger_buff) break;
    std::memcpy(logger_buff + used, item, static_cast<size_t>(n) + 1);
    used += static_cast<size_t>(n);
  }
  logger_info_3(format, logger_buff);
}

// A request with no data after the opcode, and its response.
int simple_request(uart_drv_t* uart, uint8_t opcode, uint32_t* length) {
  // Serves the MTU, CRC and execute requests, whose frames hold only the opcode.
  send_data[0] = opcode;
  if (dfu_serial_send(uart, send_data, 1) != 0) return 1;
  return dfu_serial_get_rsp(uart, opcode, length);
}

}  // namespace

extern "C" {

int dfu_serial_send(uart_drv_t* uart, const uint8_t* data, uint32_t length) noexcept {
  trace("SLIP: --> [%s]", data, length);
  return uart_slip_send(uart, data, length);
}

int dfu_serial_get_rsp(uart_drv_t* uart, uint8_t opcode, uint32_t* length) noexcept {
  uint32_t n = 0;
  *length = 0;
  // *length was zeroed first, so every failure path leaves it at 0.
  if (uart_slip_receive(uart, receive_data, sizeof receive_data, &n) != 0) return 1;
  trace("SLIP: <-- [%s]", receive_data, n);
  // Three bytes are the minimum: the response marker, the echoed opcode and the result.
  if (n <= 2 || receive_data[0] != DFU_OP_RESPONSE || receive_data[1] != opcode) {
    logger_error("Invalid response!");
    return 1;
  }
  if (receive_data[2] != DFU_RES_SUCCESS) {
    // When a fourth byte follows, it goes below the result in the logged code; for example, result
    // 0x0A followed by 0x02 logs 0x0A02.
    const unsigned code = n > 3 ? static_cast<unsigned>(receive_data[2]) << 8 | receive_data[3] : receive_data[2];
    logger_error("Bad result code (0x%X)!", code);
    return 1;
  }
  *length = n;
  return 0;
}

int dfu_serial_ping(uart_drv_t* uart, uint8_t id) noexcept {
  send_data[0] = DFU_OP_PING;
  send_data[1] = id;
  uint32_t n = 0;
  if (dfu_serial_send(uart, send_data, 2) != 0 || dfu_serial_get_rsp(uart, DFU_OP_PING, &n) != 0) return 1;
  // A ping response is exactly the marker, the opcode, the result and the echoed id.
  if (n != 4 || receive_data[3] != id) {
    logger_error("Bad ping id!");
    return 1;
  }
  return 0;
}

int dfu_serial_open(uart_drv_t* uart) noexcept {
  // The id is incremented first, so each open pings with a different id than the one before it.
  if (dfu_serial_ping(uart, ++ping_id) != 0) return 1;
  // With an interval of 0, no receipts come while data streams, so the CRC request is the only
  // confirmation.
  const uint16_t prn = 0;
  logger_info_2("Set Packet Receipt Notification %u", prn);
  send_data[0] = DFU_OP_RECEIPT_NOTIF_SET;
  send_data[1] = static_cast<uint8_t>(prn);
  send_data[2] = static_cast<uint8_t>(prn >> 8);
  uint32_t n = 0;
  if (dfu_serial_send(uart, send_data, 3) != 0 || dfu_serial_get_rsp(uart, DFU_OP_RECEIPT_NOTIF_SET, &n) != 0) {
    return 1;
  }
  if (simple_request(uart, DFU_OP_MTU_GET, &n) != 0) return 1;
  if (n != 5) {
    logger_error("Invalid MTU!");
    return 1;
  }
  mtu = static_cast<uint16_t>(receive_data[3] | receive_data[4] << 8);
  return 0;
}

int dfu_serial_close(uart_drv_t*) noexcept { return 0; }

int dfu_serial_select_obj(uart_drv_t* uart, uint8_t type, uint32_t* max_size) noexcept {
  logger_info_2("Selecting Object: type:%u", type);
  send_data[0] = DFU_OP_OBJECT_SELECT;
  send_data[1] = type;
  uint32_t n = 0;
  if (dfu_serial_send(uart, send_data, 2) != 0 || dfu_serial_get_rsp(uart, DFU_OP_OBJECT_SELECT, &n) != 0) return 1;
  // Three header bytes plus three 32-bit fields. Only the first field, the maximum size, is read.
  if (n != 15) {
    logger_error("Invalid object response!");
    return 1;
  }
  *max_size = get_le32(receive_data + 3);
  // Every transfer starts from the beginning: offset and CRC count as 0.
  logger_info_2("Object selected:  max_size:%u offset:%u crc:0x%08X", *max_size, 0u, 0u);
  // A zero size would make dfu_serial_send_firmware cut zero-byte pieces, and its loop would never
  // advance.
  if (*max_size == 0) {
    logger_error("Invalid object size!");
    return 1;
  }
  return 0;
}

int dfu_serial_create_obj(uart_drv_t* uart, uint8_t type, uint32_t size) noexcept {
  send_data[0] = DFU_OP_OBJECT_CREATE;
  send_data[1] = type;
  put_le32(send_data + 2, size);
  uint32_t n = 0;
  if (dfu_serial_send(uart, send_data, 6) != 0) return 1;
  return dfu_serial_get_rsp(uart, DFU_OP_OBJECT_CREATE, &n);
}

int dfu_serial_execute_obj(uart_drv_t* uart) noexcept {
  uint32_t n = 0;
  return simple_request(uart, DFU_OP_OBJECT_EXECUTE, &n);
}

int dfu_serial_stream_data_crc(uart_drv_t* uart, const uint8_t* data, uint32_t length, uint32_t offset,
                               uint32_t* crc) noexcept {
  logger_info_2("Streaming Data: len:%u offset:%u crc:0x%08X", length, offset, *crc);
  if (data == nullptr || length == 0) {
    logger_error("Invalid data!");
    return 1;
  }
  // This keeps step at 1 or more so that the loop below advances. mtu 5 gives one data byte per
  // request.
  if (mtu < 5) {
    logger_error("MTU is too small to send data!");
    return 1;
  }
  const uint32_t step = telhub::dfu::write_size_for_mtu(mtu);
  // No response is read between writes.
  for (uint32_t done = 0; done < length;) {
    const uint32_t n = std::min(step, length - done);
    send_data[0] = DFU_OP_OBJECT_WRITE;
    std::memcpy(send_data + 1, data + done, n);
    if (dfu_serial_send(uart, send_data, n + 1) != 0) return 1;
    done += n;
  }
  *crc = crc32_compute(data, length, crc);
  uint32_t n = 0;
  if (simple_request(uart, DFU_OP_CRC_GET, &n) != 0) return 1;
  if (n != 11) {
    logger_error("Invalid CRC response!");
    return 1;
  }
  const uint32_t reported_offset = get_le32(receive_data + 3);
  const uint32_t reported_crc = get_le32(receive_data + 7);
  // The reported offset must be the end of this piece in the image: a 4096-byte piece at offset
  // 4096 must report 8192.
  if (reported_offset != offset + length) {
    logger_error("Invalid offset (%u -> %u)!", offset + length, reported_offset);
    // 2 marks a transfer mismatch, which callers can tell apart from 1 for a failed or refused
    // request.
    return 2;
  }
  if (reported_crc != *crc) {
    logger_error("Invalid CRC (0x%08X -> 0x%08X)!", *crc, reported_crc);
    return 2;
  }
  return 0;
}

int dfu_serial_send_init_packet(uart_drv_t* uart, const uint8_t* data, uint32_t length) noexcept {
  logger_info_1("Sending init packet...");
  if (data == nullptr || length == 0) {
    logger_error("Invalid init packet!");
    return 1;
  }
  uint32_t max_size = 0;
  // The init packet must fit in one command object, because it is never split.
  if (dfu_serial_select_obj(uart, DFU_OBJ_COMMAND, &max_size) != 0) return 1;
  if (max_size < length) {
    logger_error("Init packet too big!");
    return 1;
  }
  if (dfu_serial_create_obj(uart, DFU_OBJ_COMMAND, length) != 0) return 1;
  uint32_t crc = 0;
  const int result = dfu_serial_stream_data_crc(uart, data, length, 0, &crc);
  if (result != 0) return result;
  return dfu_serial_execute_obj(uart);
}

int dfu_serial_send_firmware(uart_drv_t* uart, const uint8_t* data, uint32_t length) noexcept {
  logger_info_1("Sending firmware file...");
  if (data == nullptr || length == 0) {
    logger_error("Invalid firmware data!");
    return 1;
  }
  uint32_t max_size = 0;
  if (dfu_serial_select_obj(uart, DFU_OBJ_DATA, &max_size) != 0) return 1;
  // One CRC runs across all the data objects, just as the offsets do.
  uint32_t crc = 0;
  for (uint32_t offset = 0; offset < length;) {
    // Example: 10000 bytes with max_size 4096 go as pieces of 4096, 4096 and 1808 at offsets 0,
    // 4096 and 8192.
    const uint32_t piece = std::min(max_size, length - offset);
    if (dfu_serial_create_obj(uart, DFU_OBJ_DATA, piece) != 0) return 1;
    const int result = dfu_serial_stream_data_crc(uart, data + offset, piece, offset, &crc);
    if (result != 0) return result;
    offset += piece;
    if (offset < length) {
      if (dfu_serial_execute_obj(uart) != 0) return 1;
      continue;
    }
    // The chip may restart as soon as the last object is in: silence after
    // the last execute is success, a refusal is not.
    send_data[0] = DFU_OP_OBJECT_EXECUTE;
    if (dfu_serial_send(uart, send_data, 1) != 0) return 1;
    uint32_t n = 0;
    // A receive failure here counts as success.
    if (uart_slip_receive(uart, receive_data, sizeof receive_data, &n) != 0) return 0;
    trace("SLIP: <-- [%s]", receive_data, n);
    if (n <= 2 || receive_data[0] != DFU_OP_RESPONSE || receive_data[1] != DFU_OP_OBJECT_EXECUTE) {
      logger_error("Invalid response!");
      return 1;
    }
    if (receive_data[2] != DFU_RES_SUCCESS) {
      const unsigned code = n > 3 ? static_cast<unsigned>(receive_data[2]) << 8 | receive_data[3] : receive_data[2];
      logger_error("Bad result code (0x%X)!", code);
      return 1;
    }
  }
  return 0;
}

}  // extern "C"
