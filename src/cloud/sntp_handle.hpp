#pragma once
// Time sync from NTP, once per start.

extern "C" {

int load_sntp(void) noexcept;

}  // extern "C"
