#pragma once
// LTE bring-up and supervision.

extern "C" {

int init_lte_common(void) noexcept;
int init_lte(void) noexcept;
void check_lte_network(void) noexcept;
int load_sn_info(void) noexcept;

// Identity of the module: the IMEI and the SIM's ICCID, each copied with its
// terminator; the length on success, 0 on failure.
int get_imei(char* dst) noexcept;
int get_iccid(char* dst) noexcept;

}  // extern "C"
