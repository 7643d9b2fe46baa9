#pragma once
// Frames over the bootloader's serial port: each request and response is
// one SLIP frame of at most 128 bytes.
#include <cstddef>
#include <cstdint>

#include "dfu/uart_linux.hpp"

extern "C" {

// The encoded frame on sending, the raw bytes on receiving: 128 payload
// bytes, each possibly doubled, and the END.
extern uint8_t uart_slip_buff[257];

int uart_slip_open(struct uart_drv_t* uart) noexcept;
int uart_slip_close(struct uart_drv_t* uart) noexcept;
// 0 sent; 1 for more than 128 bytes ("Cannot encode SLIP!", nothing written)
// or a failed write.
int uart_slip_send(struct uart_drv_t* uart, const uint8_t* data, uint32_t length) noexcept;
// Reads until one frame is complete and decodes it into dst (room for
// capacity bytes): 0 with *length set. 1 after 5 s of silence ("Read no data
// from UART!"), when 257 bytes came without a complete frame ("UART buffer
// overflow!"), or for a frame longer than capacity ("SLIP frame too long!").
int uart_slip_receive(struct uart_drv_t* uart, uint8_t* dst, uint32_t capacity, uint32_t* length) noexcept;

}  // extern "C"

namespace telhub::dfu {

constexpr size_t kSlipMaxPayload = 128;
constexpr size_t kSlipBufferSize = 257;

// Raw bytes collected until they hold a complete frame, as uart_slip_receive
// does with each read: never more than the buffer's free space is taken.
class SlipReceiver {
 public:
  enum class Status { more, frame, overflow, too_long };
  explicit SlipReceiver(uint8_t* buffer, size_t size = kSlipBufferSize) : buffer_(buffer), size_(size) {}
  // Room left for the next read.
  size_t room() const { return size_ - used_; }
  uint8_t* tail() { return buffer_ + used_; }
  // n bytes were read into tail(); decodes the whole buffer into dst.
  Status took(size_t n, uint8_t* dst, uint32_t capacity, uint32_t* length);

 private:
  uint8_t* buffer_;
  size_t size_;
  size_t used_ = 0;
};

}  // namespace telhub::dfu
