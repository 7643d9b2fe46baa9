/*
 * Sends and receives SLIP frames over the serial port of uart_linux, with uart_slip_buff as the
 * one work area for both directions. A send encodes at most 128 bytes into that buffer and writes
 * the result in one call. A receive reads into the same buffer through a SlipReceiver, which tries
 * to decode everything collected so far after each read. The loop ends on a complete frame, a
 * silent read, a full buffer or a frame too long for the caller. A send and a receive therefore
 * must not run at the same time.
 */
#include "dfu/uart_slip.hpp"

#include <algorithm>

#include "dfu/logging.hpp"
#include "dfu/slip_enc.hpp"

uint8_t uart_slip_buff[257] = {};

namespace telhub::dfu {

SlipReceiver::Status SlipReceiver::took(size_t n, uint8_t* dst, uint32_t capacity, uint32_t* length) {
  // Clamped to the free space, so used_ can never pass size_, even if a read reports more than it
  // was offered.
  used_ += std::min(n, room());
  uint8_t decoded[kSlipBufferSize];
  uint32_t decoded_length = 0;
  // Decodes from the buffer's start each time, so a frame split over reads is found once its last
  // piece arrives: reads of 100 then 40 bytes give more, then a frame from all 140.
  if (decode_slip(decoded, &decoded_length, buffer_, static_cast<uint32_t>(used_)) == 0) {
    // Checked before the copy, so dst is never written past capacity; the decoded frame is
    // dropped.
    if (decoded_length > capacity) return Status::too_long;
    std::copy_n(decoded, decoded_length, dst);
    *length = decoded_length;
    return Status::frame;
  }
  return room() == 0 ? Status::overflow : Status::more;
}

}  // namespace telhub::dfu

extern "C" {

int uart_slip_open(uart_drv_t* uart) noexcept { return uart_drv_open(uart); }
int uart_slip_close(uart_drv_t* uart) noexcept { return uart_drv_close(uart); }

int uart_slip_send(uart_drv_t* uart, const uint8_t* data, uint32_t length) noexcept {
  if (data == nullptr || length > telhub::dfu::kSlipMaxPayload) {
    logger_error("Cannot encode SLIP!");
    return 1;
  }
  uint32_t encoded = 0;
  encode_slip(uart_slip_buff, &encoded, data, length);
  return uart_drv_send(uart, uart_slip_buff, encoded);
}

int uart_slip_receive(uart_drv_t* uart, uint8_t* dst, uint32_t capacity, uint32_t* length) noexcept {
  using Status = telhub::dfu::SlipReceiver::Status;
  if (dst == nullptr || length == nullptr) return 1;
  *length = 0;
  telhub::dfu::SlipReceiver receiver(uart_slip_buff);
  for (;;) {
    uint32_t n = 0;
    // Each read is offered only room() bytes at tail(), so the 257-byte buffer cannot overrun.
    if (uart_drv_receive(uart, receiver.tail(), static_cast<uint32_t>(receiver.room()), &n) != 0) return 1;
    // The driver returns 0 bytes only after its 5 s wait for a first byte passed in silence.
    if (n == 0) {
      logger_error("Read no data from UART!");
      return 1;
    }
    switch (receiver.took(n, dst, capacity, length)) {
      case Status::frame: return 0;
      case Status::overflow: logger_error("UART buffer overflow!"); return 1;
      case Status::too_long: logger_error("SLIP frame too long!"); return 1;
      case Status::more: break;
    }
  }
}

}  // extern "C"
