#pragma once
// The MCU ping watchdog.

extern "C" {

int init_rq410(void) noexcept;

}  // extern "C"
