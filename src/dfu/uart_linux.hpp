#pragma once
// The serial port of the BLE update's SLIP transport: a face over the box's
// one serial port class, opened beneath the device root at the MCU link's
// speed (115200 when mcu_baud says so, else 38400), raw 8N1, VMIN 0 and
// VTIME 50 (a read gives up after 5 s of silence).
#include <cstdint>

extern "C" {

// The port's device name without "/dev/" (at most 14 characters) and its
// handle (-1 while closed).
struct uart_drv_t {
  char portName[15];
  int32_t tty_fd;
};

// 0 opened, 1 failed ("Invalid TTY port!", "Cannot open TTY port!").
int uart_drv_open(struct uart_drv_t* uart) noexcept;
// 0 closed, 1 failed or not open ("Cannot close TTY port!").
int uart_drv_close(struct uart_drv_t* uart) noexcept;
// Writes every byte and waits until the driver took them: 0, or 1 ("Cannot
// write TTY port!").
int uart_drv_send(struct uart_drv_t* uart, const uint8_t* data, uint32_t length) noexcept;
// One read: waits up to 5 s for a byte, then takes what has arrived with it
// (at most size). 0 with *length set (0 after silence), 1 on failure
// ("Cannot read TTY port!").
int uart_drv_receive(struct uart_drv_t* uart, uint8_t* data, uint32_t size, uint32_t* length) noexcept;

}  // extern "C"
