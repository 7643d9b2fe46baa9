#pragma once
// The ECU port on /dev/ttyHSL3: text lines of the factory test. While test
// mode is off its receiver feeds every byte to the test start detector; in
// test mode it collects lines, and its dispatcher hands each to the factory
// test's command dispatcher.
#include <cstdint>

#include "core/dev_ops.hpp"

extern "C" {

// Empties the pool, opens the port and starts the dispatcher and the
// receiver; 0 (and no threads) when the port cannot be opened, else 1.
int init_ecu_usart(void) noexcept;

// Writes the bytes whole under the port's write mutex; the count written,
// 0 when the port is closed. write_data_to_ecu dumps them first.
int ecu_write_com(const uint8_t* data, int length) noexcept;
int write_data_to_ecu(const uint8_t* data, int length) noexcept;
// Closes the port; 1.
int ecu_usart_CloseCom(void) noexcept;

// Blocking exchanges: the reply is the line whose fourth character equals
// the waiting flag (1); seconds, or a fixed 100 ms. out holds 256 bytes.
// The line's length, or 0.
int request_ecu_data(const uint8_t* request, int length, int seconds, uint8_t* out) noexcept;
int request_ecu_ms_data(const uint8_t* request, int length, int ms, uint8_t* out) noexcept;

// Stores a receive handler for the port (the lines go to the factory test's
// dispatcher); 0.
int opencpu_ECU_recv_register(link_recv_handler_t handler) noexcept;

// Lines signalled to the dispatcher and not yet handled: -1 before the
// dispatcher first wakes, reset to 0 each time it does.
void inc_ecu_buf_cond_cnt(void) noexcept;
int get_ecu_buf_cond_cnt(void) noexcept;

}  // extern "C"
