#include "sensors/sensor_handle.hpp"

// Not built yet: sensor discovery, settings and alarms; every call fails.

extern "C" {

int init_lte_gpio(void) noexcept { return 0; }
int init_lna_gpio(void) noexcept { return 0; }
int init_can_gpio(void) noexcept { return 0; }
int sensor_mdm_init(void) noexcept { return 0; }
int set_mdm_measure_gsensor_para_cmd(int) noexcept { return 0; }
int get_mdm_measure_gsensor_para(int*) noexcept { return 0; }
int get_mdm_measure_gsensor_info(gsensor_info_t*) noexcept { return 0; }
int get_mdm_gyroscope_info(gyroscope_info_t*) noexcept { return 0; }
int iot_set_mcu_locked_mdm(int) noexcept { return 0; }

}  // extern "C"
