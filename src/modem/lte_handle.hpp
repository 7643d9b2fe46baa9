#pragma once
// LTE bring-up and supervision.

extern "C" {

int init_lte_common(void);
int init_lte(void);
void check_lte_network(void);
int load_sn_info(void);

// Identity of the module: the IMEI and the SIM's ICCID, each copied with its
// terminator; the length on success, 0 on failure.
int get_imei(char* dst);
int get_iccid(char* dst);

}  // extern "C"
