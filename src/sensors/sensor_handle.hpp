#pragma once
// Inertial sensors (accelerometer and gyroscope), their alarms and the board lines.
#include <cstddef>
#include <cstdint>

extern "C" {

// Averaged acceleration in g and the sensor's temperature in degrees Celsius.
struct gsensor_info_t {
  float x;
  float y;
  float z;
  float temperature;
};

// Averaged angular rate.
struct gyroscope_info_t {
  float x;
  float y;
  float z;
};

static_assert(sizeof(gsensor_info_t) == 16 && offsetof(gsensor_info_t, temperature) == 12);
static_assert(sizeof(gyroscope_info_t) == 12);

int init_lte_gpio(void) noexcept;
int init_lna_gpio(void) noexcept;
int init_can_gpio(void) noexcept;
int sensor_mdm_init(void) noexcept;
int set_mdm_measure_gsensor_para_cmd(int level) noexcept;
int get_mdm_measure_gsensor_para(int* level) noexcept;
int get_mdm_measure_gsensor_info(gsensor_info_t* info) noexcept;
int get_mdm_gyroscope_info(gyroscope_info_t* info) noexcept;
int iot_set_mcu_locked_mdm(int locked) noexcept;

}  // extern "C"
