#pragma once
// AT command channel and the modem NV checks.

extern "C" {

int check_default_nv(void);

}  // extern "C"
