#pragma once
// LTE bring-up and supervision.

extern "C" {

int init_lte_common(void);
int init_lte(void);
void check_lte_network(void);
int load_sn_info(void);

}  // extern "C"
