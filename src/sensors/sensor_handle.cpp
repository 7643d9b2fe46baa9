#include "sensors/sensor_handle.hpp"

#include <atomic>

namespace {

// alarm_info: bit value 1 fall, 2 movement. The last value get_alarm_info_t
// handed out is what clear_alarm_info_t clears.
std::atomic<uint8_t> g_alarm_info{0};
std::atomic<uint8_t> g_alarm_reported{0};

}  // namespace

namespace telhub::sensors {

void raise_alarm_bits(uint8_t mask) noexcept { g_alarm_info.fetch_or(mask); }
void clear_alarm_bits(uint8_t mask) noexcept { g_alarm_info.fetch_and(static_cast<uint8_t>(~mask)); }

}  // namespace telhub::sensors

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

int get_alarm_info_t(uint8_t* out) noexcept {
  if (out == nullptr) return 0;
  *out = g_alarm_info.load();
  g_alarm_reported = *out;
  return 1;
}

int clear_alarm_info_t(void) noexcept {
  telhub::sensors::clear_alarm_bits(g_alarm_reported.exchange(0));
  return 1;
}

}  // extern "C"
