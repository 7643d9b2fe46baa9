#include "cloud/sntp_handle.hpp"

// Not built yet: time sync; no thread is started.

extern "C" {

int load_sntp(void) noexcept { return 0; }

int save_offline_mqtt_data(const char*, int) noexcept { return 0; }
void offline_data_handle(void) noexcept {}

}  // extern "C"
