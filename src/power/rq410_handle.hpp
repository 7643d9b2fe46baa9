#pragma once
// The MCU ping watchdog.

extern "C" {

int init_rq410(void) noexcept;
// 1 while the MCU watchdog is armed.
int get_ping_status(void) noexcept;

}  // extern "C"
