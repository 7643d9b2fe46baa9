#pragma once
// Inertial sensors (accelerometer and gyroscope): discovery of their input
// devices in sysfs, their settings, averaged readings, two Kalman filters
// that fuse the accelerometer's tilt with the gyroscope's rate, the movement
// and fall alarm bits, the alarm reports, and the board lines the SDK
// start-up sets.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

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

// One Kalman filter of a tilt angle: the noises, the state and the error
// covariance, nine floats in this order.
struct kalman_t {
  float Q_angle;    // process noise of the angle
  float Q_bias;     // process noise of the gyro bias
  float R_measure;  // measurement noise
  float angle;
  float bias;
  float P00, P01, P10, P11;
};
static_assert(std::is_standard_layout_v<kalman_t> && sizeof(kalman_t) == 9 * sizeof(float));
static_assert(offsetof(kalman_t, angle) == 12 && offsetof(kalman_t, P00) == 20 && offsetof(kalman_t, P11) == 32);

// The pitch and roll filters. Only the sensor loop writes them; they keep
// their values when the loop is stopped and started again.
extern kalman_t KalmanY;
extern kalman_t KalmanX;

// Input device numbers of the two sensors, 255 while not found.
extern std::atomic<int32_t> bmi160_accel_fid;
extern std::atomic<int32_t> bmi160_gyro_fid;
// Counts per g and counts per unit of rate, from the range settings.
extern std::atomic<float> gsensor_acc_value;
extern std::atomic<float> gsensor_gyro_value;
// The last tilt angles from the accelerometer, in degrees.
extern std::atomic<float> pitch_raw;
extern std::atomic<float> roll_raw;
extern std::atomic<int32_t> m_gsensor_level;
extern std::atomic<int32_t> m_iot_sensor_type;
extern std::atomic<int32_t> mdm_gsensor_enable;
extern std::atomic<int32_t> g_lna_status;

// Board lines: GNSS LNA (line 4), CAN transceiver (line 7), audio amplifier
// mode. 1 when every write went through, else 0.
int init_lte_gpio(void) noexcept;
int init_lna_gpio(void) noexcept;
int fw_lna_enable(void) noexcept;
int fw_lna_disable(void) noexcept;
int init_can_gpio(void) noexcept;

// Finds both devices among input0..3, switches them on, applies their
// ranges and starts the sensor loop: 1, or 0 when a device is missing.
int sensor_mdm_init(void) noexcept;
int fw_sensor_enable(void) noexcept;
int fw_sensor_disable(void) noexcept;

// Settings: 1 written, 0 not written (write failed or no device), -1 out of
// range (nothing written). The getters give 1 with the value, else 0.
int fw_gsensor_set_threshold(int threshold) noexcept;        // 1..255
int fw_gsensor_set_duration(int duration) noexcept;          // 0..3
int fw_gsensor_set_sampled_frequency(int odr) noexcept;      // 5..12
int fw_gsensor_get_sampled_frequency(int* odr) noexcept;
int fw_gsensor_set_measure_range(int range) noexcept;        // 0..3
int gsensor_get_measure_range(int* range) noexcept;
int fw_gyroscope_set_measure_range(int range) noexcept;      // 0..4
int gyroscope_get_measure_range(int* range) noexcept;
int fw_gyroscope_set_sampled_frequency(int odr) noexcept;    // 5..12
int fw_gyroscope_get_sampled_frequency(int* odr) noexcept;
int zv_gsensor_get_temp_info(float* celsius) noexcept;

// Readings: averaged over 32 reads, or one sample. 1, or 0 on a failed read.
int fw_gsensor_get_info(gsensor_info_t* info) noexcept;
int fw_gsensor_source_info(gsensor_info_t* info) noexcept;
int fw_gyroscope_get_info(gyroscope_info_t* info) noexcept;
int fw_gyroscope_source_info(gyroscope_info_t* info) noexcept;

int set_mdm_measure_gsensor_para_cmd(int level) noexcept;
int get_mdm_measure_gsensor_para(int* level) noexcept;
// The averaged record; a failed read gives the zeroed record.
int get_mdm_measure_gsensor_info(gsensor_info_t* info) noexcept;
int get_mdm_gyroscope_info(gyroscope_info_t* info) noexcept;
int iot_set_mcu_locked_mdm(int locked) noexcept;
int check_mdm_gsensor_enable(void) noexcept;
int fw_set_enable_gyroscope_log_output_threshold(int x) noexcept;

// One step of a filter with a measured angle and rate over dt.
float Kalman_getAngle(kalman_t* filter, float new_angle, float new_rate, float dt) noexcept;
// 0 on every other call (the angle is kept), else the absolute change since
// the kept angle.
float get_pitch_offset(float angle) noexcept;
float get_roll_offset(float angle) noexcept;

// The sensor loop: 10 s, then a pass every 100 ms until it is stopped.
void sensor_handle_loop(void) noexcept;
// Starts the loop at start-up.
int load_sensor_loop(void) noexcept;
// 1 when a loop was started; 0 while one runs or no sensor was found.
int sensor_handle_thread_create(void) noexcept;
// Stops the loop and waits until it has ended; 1.
int sensor_handle_thread_destroy(void) noexcept;

// The motion alarm bits (1 fall, 2 movement). The clear removes only the bits
// the last get handed out, so a bit raised in between is kept.
int get_alarm_info_t(uint8_t* out) noexcept;
int clear_alarm_info_t(void) noexcept;

// Alarm reports: "gsensor" events with "motion", "stop", "fall" and "normal".
void post_move_alarm_msg(void) noexcept;
void post_move_alarm_stop_msg(void) noexcept;
void post_fall_alarm_msg(void) noexcept;
void post_fall_alarm_normal_msg(void) noexcept;

}  // extern "C"

namespace telhub::sensors {

inline constexpr uint8_t kAlarmFall = 1;
inline constexpr uint8_t kAlarmMove = 2;
inline constexpr int kNoDevice = 255;

// Raises alarm bits (the sensor loop) and clears only the given ones, so an
// alarm raised after a report is kept for the next.
void raise_alarm_bits(uint8_t mask) noexcept;
void clear_alarm_bits(uint8_t mask) noexcept;

// The value files' texts: "%d %d %d" (leading blanks skipped, anything after
// the third number ignored) and "0x%x". Nothing for a text that does not
// hold them or a number out of range.
struct Triple {
  int32_t v[3];
};
std::optional<Triple> parse_triple(std::string_view text) noexcept;
std::optional<uint32_t> parse_hex_register(std::string_view text) noexcept;
// A decimal setting ("3\n").
std::optional<int32_t> parse_decimal(std::string_view text) noexcept;
// Degrees Celsius of a raw temperature register.
float temperature_of(uint32_t raw) noexcept;
// Counts per g and counts per unit of rate for a range index.
float acc_counts_per_g(int range) noexcept;
float gyro_counts_per_unit(int range) noexcept;
// Tilt in degrees from an acceleration (pitch from x, roll from y).
float pitch_of(float x, float z) noexcept;
float roll_of(float y, float z) noexcept;

// One pass of the sensor loop (read, tilt, filters, changes, bits); false
// when a read failed and the pass was skipped.
bool sensor_pass() noexcept;

// Back to the start values: filters, change memories, alarm bits, report
// state, scales, device numbers (tests; the loop must not run).
void reset_for_test() noexcept;

}  // namespace telhub::sensors
