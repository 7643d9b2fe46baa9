#pragma once
// LTE bring-up and supervision.
#include <atomic>

extern "C" {

int init_lte_common(void) noexcept;
int init_lte(void) noexcept;
void check_lte_network(void) noexcept;
int load_sn_info(void) noexcept;

// Identity of the module: the IMEI and the SIM's ICCID, each copied with its
// terminator; the length on success, 0 on failure.
int get_imei(char* dst) noexcept;
int get_iccid(char* dst) noexcept;

// The last "AT+CSQ" signal value, one byte into out; always 1.
int get_lte_csq(char* out) noexcept;
// A cloud subscription succeeded: the data call is proven.
void set_dial_mqtt_success(void) noexcept;
// Set by set_dial_mqtt_success; for the host.
extern std::atomic<int> lte_dial_success;

}  // extern "C"
