#include "modem/nv_handle.hpp"

// Not built yet: the NV checks; no check thread is started.

extern "C" {

int check_default_nv(void) { return 0; }

}  // extern "C"
