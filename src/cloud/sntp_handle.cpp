#include "cloud/sntp_handle.hpp"

// Not built yet: time sync; no thread is started.

extern "C" {

int load_sntp(void) noexcept { return 0; }

}  // extern "C"
