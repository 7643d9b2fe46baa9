#pragma once
// AT command channel and the modem NV checks.

extern "C" {

int check_default_nv(void);

// The module's serial number from the AT port; its length, 0 on failure.
int get_sn(char* dst);

}  // extern "C"
