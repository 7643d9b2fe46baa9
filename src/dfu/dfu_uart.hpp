#pragma once
// /dev/ttyHSL2 while the BLE update owns it: the port, a receive thread
// that collects the answer's bytes, and one request/answer exchange.
#include <cstdint>

extern "C" {

// 1 while the update holds the port, 0 otherwise.
extern int32_t hDfuCom;
// The answer's bytes since the last request (at most 64) and their count.
extern uint8_t dfu_recvbuf[64];
extern int32_t dfu_recvbuf_len;

// Opens the port (output speed 115200 for 115200, else 38400), starts its
// receive thread: 1, or 0 (logged).
int OpenDfuCom(int32_t baud) noexcept;
// Stops and joins the receive thread, closes the port: 1.
int CloseDfuCom(void) noexcept;
// Bytes written (0 while the port is closed).
int write_dfucom(const uint8_t* data, int length) noexcept;
// 1 when a byte was read within seconds, else 0.
int read_dfu_byte(uint8_t* buffer, int seconds) noexcept;
// Sends data and waits up to 2 s for an answer whose bytes stopped for a
// second; copies it (at most 64 bytes) to destination: its length, 0 for no
// answer.
int request_dfu_data(const uint8_t* data, int length, uint8_t* destination) noexcept;
// The receive thread's body (ends when the port is closed).
void dfu_uart_recv_loop(void) noexcept;

}  // extern "C"
