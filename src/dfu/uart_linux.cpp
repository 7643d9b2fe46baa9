#include "dfu/uart_linux.hpp"

#include <cstring>
#include <string>

#include "bikebus/usart_mcu_handle.hpp"
#include "common/zavo_uart.hpp"
#include "dfu/logging.hpp"
#include "platform/device_root.hpp"

namespace {

using telhub::common::SerialPort;

// One update at a time: the transport has one port, alive for the process.
SerialPort& slip_port() {
  static SerialPort* port = new SerialPort;
  return *port;
}

constexpr int32_t kHandle = 0;  // what an open record holds

bool is_open(const uart_drv_t* uart) { return uart != nullptr && uart->tty_fd == kHandle && slip_port().is_open(); }

}  // namespace

extern "C" {

int uart_drv_open(uart_drv_t* uart) noexcept try {
  if (uart == nullptr) return 1;
  const size_t length = strnlen(uart->portName, sizeof uart->portName);
  // A name is one entry of /dev: no path of its own.
  if (length == 0 || length > 14 || std::memchr(uart->portName, '/', length) != nullptr ||
      std::strcmp(uart->portName, "..") == 0 || std::strcmp(uart->portName, ".") == 0) {
    logger_error("Invalid TTY port!");
    uart->tty_fd = -1;
    return 1;
  }
  const std::string device = telhub::platform::path("/dev/" + std::string(uart->portName, length));
  const speed_t speed = telhub::common::speed_for_baud(mcu_baud.load());
  if (slip_port().open(device, {speed, true}) != 0) {
    logger_error("Cannot open TTY port!");
    uart->tty_fd = -1;
    return 1;
  }
  uart->tty_fd = kHandle;
  return 0;
} catch (...) {
  logger_error("Cannot open TTY port!");
  return 1;
}

int uart_drv_close(uart_drv_t* uart) noexcept {
  if (!is_open(uart)) {
    logger_error("Cannot close TTY port!");
    return 1;
  }
  slip_port().close();
  uart->tty_fd = -1;
  return 0;
}

int uart_drv_send(uart_drv_t* uart, const uint8_t* data, uint32_t length) noexcept {
  if (!is_open(uart) || data == nullptr ||
      slip_port().write_all(data, length) != static_cast<int>(length)) {
    logger_error("Cannot write TTY port!");
    return 1;
  }
  return 0;
}

int uart_drv_receive(uart_drv_t* uart, uint8_t* data, uint32_t size, uint32_t* length) noexcept {
  if (!is_open(uart) || data == nullptr || length == nullptr) {
    logger_error("Cannot read TTY port!");
    return 1;
  }
  *length = 0;
  if (size == 0) return 0;
  // VTIME 50: the first byte may take 5 s, the rest are those already here.
  if (slip_port().read_byte(data, std::chrono::seconds(5)) != 1) return 0;
  uint32_t n = 1;
  while (n < size && slip_port().read_byte(data + n, std::chrono::milliseconds(0)) == 1) ++n;
  *length = n;
  return 0;
}

}  // extern "C"
