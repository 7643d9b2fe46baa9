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

// The motion alarm bits (1 fall, 2 movement).
int get_alarm_info_t(uint8_t* out) noexcept;
int clear_alarm_info_t(void) noexcept;

}  // extern "C"

namespace telhub::sensors {
// Raises alarm bits (the sensor loop) and clears only the given ones, so an
// alarm raised after a report is kept for the next.
void raise_alarm_bits(uint8_t mask) noexcept;
void clear_alarm_bits(uint8_t mask) noexcept;
}  // namespace telhub::sensors
