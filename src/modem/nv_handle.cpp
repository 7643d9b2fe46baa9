#include "modem/nv_handle.hpp"

// Not built yet: the NV checks; no check thread is started.

extern "C" {

int check_default_nv(void) noexcept { return 0; }

// Not built yet: the AT channel; every command fails as with a port that
// cannot be opened.
int exec_at(const char*, char*, int) noexcept { return 0; }

// Not built yet: the serial-number query; nothing can be read.
int get_sn(char*) noexcept { return 0; }

}  // extern "C"
