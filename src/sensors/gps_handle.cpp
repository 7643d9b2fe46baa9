#include "sensors/gps_handle.hpp"

// Not built yet: the GPS loop and NMEA evaluation; no fix is ever reported.

extern "C" {

int init_gps(void) noexcept { return 0; }
int gps_module_ctl(int) noexcept { return 0; }
int iot_get_gps_info(iot_gps_info_t*) noexcept { return 0; }
int rq410_get_excellent_gpgsv_data(gps_snr_list_t*) noexcept { return 0; }

}  // extern "C"
