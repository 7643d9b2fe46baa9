/*
 * Drives the accelerometer and gyroscope through sysfs. sensor_mdm_init finds their input devices
 * among input0..3, switches them on, refreshes the count scales from their range files, and starts
 * a thread. After 10 s that thread runs sensor_pass, with a 100 ms pause after each pass. Each
 * pass averages 32 reads per sensor, turns the acceleration into pitch and roll tilt, and fuses
 * the tilt with the gyroscope rates in the KalmanY and KalmanX filters. It then compares every
 * second filtered angle with the one kept before it and raises the fall and movement bits that
 * get_alarm_info_t and clear_alarm_info_t hand out. The post_* functions throttle the gsensor
 * event reports under one mutex. The range setters keep gsensor_acc_value and gsensor_gyro_value
 * in step with what was written.
 */
#include "sensors/sensor_handle.hpp"

#include <pthread.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "bikebus/iotsdk_ecu.hpp"
#include "common/zavo_common.hpp"
#include "common/zavo_system.hpp"
#include "core/iotsdk_main.hpp"
#include "platform/clock.hpp"
#include "power/rq410_handle.hpp"

extern "C" {

// The pitch filter: sensor_pass feeds it the pitch tilt and the gyroscope's x rate. Its start
// values equal kFreshFilter, which reset_for_test copies back.
kalman_t KalmanY{0.05f, 0.0003f, 0.01f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
// The roll filter, fed the roll tilt and the gyroscope's y rate.
kalman_t KalmanX{0.05f, 0.0003f, 0.01f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

// kNoDevice (255) until sensor_mdm_init finds a device; found() rejects it, so every sysfs access
// is skipped while it holds.
std::atomic<int32_t> bmi160_accel_fid{telhub::sensors::kNoDevice};
std::atomic<int32_t> bmi160_gyro_fid{telhub::sensors::kNoDevice};
// Starts at acc_counts_per_g's default, so raw counts divide by 16384 until a range is read or
// written.
std::atomic<float> gsensor_acc_value{16384.0f};
// Starts at gyro_counts_per_unit's default value.
std::atomic<float> gsensor_gyro_value{938.7618f};
std::atomic<float> pitch_raw{0.0f};
std::atomic<float> roll_raw{0.0f};
std::atomic<int32_t> m_gsensor_level{3};
std::atomic<int32_t> m_iot_sensor_type{1};
// sensor_mdm_init sets it to 1 once both devices are found; sensor_handle_thread_create refuses to
// start the loop while it is anything else.
std::atomic<int32_t> mdm_gsensor_enable{0};
std::atomic<int32_t> g_lna_status{0};

}  // extern "C"

namespace telhub::sensors {
namespace {

using namespace std::chrono_literals;

constexpr float kPi = 3.1415927410125732f;
// Each averaged reading takes this many reads of the value file; the sum is multiplied by 1/32.
constexpr int kAverageReads = 32;
// Devices input0 to input3 are searched; found() accepts only numbers below this.
constexpr int kSearchedDevices = 4;
constexpr int kLnaLine = 4;
constexpr int kCanLine = 7;
constexpr float kMoveDegrees = 3.0f;
constexpr float kFallDegrees = 45.0f;
// Mask on the bikebus field8 bits; movement is checked only while it is set.
constexpr uint8_t kMotorLockedBit = 0x02;
// The loop's first pause; it can end early through a stop request.
constexpr auto kFirstPassDelay = 10s;
constexpr auto kPassPeriod = 100ms;
// Least time between two "motion" reports.
constexpr auto kMoveRepeat = 6s;
// Time since the last "motion" report before "stop" may be sent.
constexpr auto kMoveStop = 60s;
// Least time between two "fall" reports while a fall stays active.
constexpr auto kFallRepeat = 180s;

const kalman_t kFreshFilter{0.05f, 0.0003f, 0.01f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

// alarm_info: bit value 1 fall, 2 movement. The last value get_alarm_info_t
// handed out is what clear_alarm_info_t clears.
std::atomic<uint8_t> g_alarm_info{0};
// Holds the bits the last get_alarm_info_t returned; clear_alarm_info_t swaps it to 0 and clears
// only those bits.
std::atomic<uint8_t> g_alarm_reported{0};

// The change memories: a toggle and the angle kept by the last storing call.
struct ChangeMemory {
  // True when an angle is kept and the next call compares against it; false when the next call
  // stores a new one.
  bool toggle = false;
  float kept = 0.0f;
};
ChangeMemory g_pitch_memory;
ChangeMemory g_roll_memory;

// Alternates between storing and comparing, so a change is measured over two calls. Example: a
// call with 10 stores 10 and gives 0, a call with 14 gives 4 and resets the toggle, and the next
// call stores again. sensor_pass can therefore raise alarms only on every other pass.
float change_since_kept(ChangeMemory& memory, float angle) {
  if (!memory.toggle) {
    memory.toggle = true;
    memory.kept = angle;
    return 0.0f;
  }
  memory.toggle = false;
  return std::fabs(memory.kept - angle);
}

// The alarm report state. A time of "never" lets the first report go at once,
// whatever the steady clock's origin.
struct ReportState {
  // Serialises all four post_* functions and reset_for_test.
  std::mutex mutex;
  // Set by every motion call, even a throttled one. Cleared only when "stop" is sent.
  bool move_alarm_stats = false;
  // Time of the last "motion" report actually sent; empty after "stop", so the next motion goes at
  // once.
  std::optional<platform::SteadyTime> move_post_mtime;
  // True from a "fall" report until "normal" is sent; while false a fall is reported at once,
  // whatever fall_post_ftime holds.
  bool fall_alarm_stats = false;
  std::optional<platform::SteadyTime> fall_post_ftime;
};
ReportState& reports() {
  // Created on first use and never destroyed, so other threads can still reach it while static
  // objects are torn down at exit.
  static ReportState* state = new ReportState;
  return *state;
}

bool on_main_battery() { return iot_check_main_battery_mode() == 1; }

// --- sysfs files ---------------------------------------------------------------------

std::string attribute(int fid, const char* file) {
  // Longer paths are cut by snprintf rather than overrunning the buffer.
  char path[96];
  std::snprintf(path, sizeof path, "/sys/devices/virtual/input/input%d/%s", fid, file);
  return path;
}

// Rejects kNoDevice and any other number outside input0..3 before a path is built.
bool found(int fid) { return fid >= 0 && fid < kSearchedDevices; }

// Reads a value file into buffer and terminates it; the count read, 0 when
// the file cannot be read. Nothing past the buffer is ever looked at.
template <size_t N>
int read_value(const std::string& path, char (&buffer)[N]) {
  static_assert(N >= 2);
  // At most N-1 bytes are asked for, which leaves room for the terminator written below.
  int n = get_file_buf(path.c_str(), buffer, static_cast<int>(N - 1));
  // A failed read counts as empty text, so callers only need to check the count.
  if (n < 0) n = 0;
  buffer[n] = '\0';
  return n;
}

// A setting written as decimal text: 1, 0 when it could not be written (or
// there is no device), -1 out of range.
int write_setting(const char* who, int line, int fid, const char* file, int value, int lowest, int highest) {
  // The range is checked first, so an out-of-range value never reaches the file. Example: duration
  // 4 against 0..3 gives -1 with nothing written.
  if (value < lowest || value > highest) {
    zavoe_log(0, "%d/%s failed.\n", line, who);
    return -1;
  }
  // A missing device and a failed write both give 0, and both are logged with the value.
  if (!found(fid) || set_file_buf(attribute(fid, file).c_str(), "%d", value) != 1) {
    zavoe_log(0, "%d/%s set_file_buf [%d][%s] failed.\n", line, who, fid, std::to_string(value).c_str());
    return 0;
  }
  return 1;
}

std::optional<int32_t> read_setting(const char* who, int line, int fid, const char* file) {
  char text[32];
  std::optional<int32_t> value;
  // Empty or unreadable text, or text that does not start with a decimal, leaves value empty.
  // "3\n" parses to 3.
  if (found(fid) && read_value(attribute(fid, file), text) > 0) value = parse_decimal(text);
  if (!value) zavoe_log(0, "%d/%s get_file_buf [%d] failed.\n", line, who, fid);
  return value;
}

// One value file read and parsed as three counts, with the prints of a
// failed read.
std::optional<Triple> read_counts(int fid, const char* file) {
  char text[64];
  // Under two characters counts as a failed read, as does text that does not hold three decimals.
  if (read_value(attribute(fid, file), text) < 2) {
    std::printf("## rtn < 2 \r");
    return std::nullopt;
  }
  const std::optional<Triple> counts = parse_triple(text);
  if (!counts) std::printf("## rtn != 3 \r");
  return counts;
}

// Averages kAverageReads reads of a value file in units of scale.
bool read_average(int fid, const char* file, float scale, float out[3]) {
  // Any failed read abandons the whole average and leaves out untouched, so callers never see a
  // partial sum.
  if (!found(fid)) return false;
  float sum[3] = {0.0f, 0.0f, 0.0f};
  for (int i = 0; i < kAverageReads; ++i) {
    const std::optional<Triple> counts = read_counts(fid, file);
    if (!counts) return false;
    // Example: with scale 16384 and every read "0 0 16384", each z term is 1, the sum is 32, and z
    // comes out as 1.0.
    for (int axis = 0; axis < 3; ++axis) sum[axis] += static_cast<float>(counts->v[axis]) / scale;
  }
  for (int axis = 0; axis < 3; ++axis) out[axis] = sum[axis] * (1.0f / kAverageReads);
  return true;
}

// Like read_average but from a single read.
bool read_sample(int fid, const char* file, float scale, float out[3]) {
  if (!found(fid)) return false;
  const std::optional<Triple> counts = read_counts(fid, file);
  if (!counts) return false;
  for (int axis = 0; axis < 3; ++axis) out[axis] = static_cast<float>(counts->v[axis]) / scale;
  return true;
}

int gpio_line_out(int line) {
  char path[64];
  // The direction write runs whatever the export returned; the two results are combined bitwise.
  int ok = set_file_buf("/sys/class/gpio/export", "%d", line);
  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", line);
  ok &= set_file_buf(path, "out");
  return ok;
}

int gpio_value(int line, int value) {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", line);
  return set_file_buf(path, "%d", value);
}

// --- the loop's thread -------------------------------------------------------------------

struct LoopControl {
  std::mutex lifecycle;  // create and destroy, one at a time
  std::mutex mutex;      // guards stop
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};
LoopControl& loop_control() {
  static LoopControl* control = new LoopControl;
  return *control;
}

// Pauses the loop; false when it was told to stop.
bool loop_pause(std::chrono::milliseconds duration) {
  LoopControl& control = loop_control();
  std::unique_lock lock(control.mutex);
  // The predicate is checked under the mutex that destroy holds when it sets stop, so a stop
  // request made before the wait begins is still seen.
  return !platform::wait_until(control.wake, lock, platform::steady_now() + duration, [&] { return control.stop; });
}

void send_gsensor(const char* value) { cb_event_msg("gsensor", value); }

}  // namespace

// --- parsers ---------------------------------------------------------------------------

namespace {

// The same six characters isspace takes in the C locale, written out so the result does not depend
// on the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A decimal number as scanf's %d takes it (blanks, a sign, digits), at the
// front of text; moves text past it.
std::optional<int32_t> take_decimal(std::string_view& text) {
  // Leading blanks are skipped, as %d skips them.
  size_t at = 0;
  while (at < text.size() && is_blank(text[at])) ++at;
  bool negative = false;
  // A sign is taken, but without a digit after it the whole parse fails.
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const char* first = text.data() + at;
  const char* last = text.data() + text.size();
  // On any failure text is not advanced, and nothing is consumed.
  if (first == last || *first < '0' || *first > '9') return std::nullopt;
  int64_t magnitude = 0;
  const char* p = first;
  for (; p != last && *p >= '0' && *p <= '9'; ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    // Stops runaway digit strings early. 2^31 itself is let through so that "-2147483648" can
    // still give INT32_MIN.
    if (magnitude > int64_t{1} << 31) return std::nullopt;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  // "2147483648" reaches here as 2^31 without a sign and is rejected; with a minus sign it gives
  // INT32_MIN.
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  // Only the number is removed; whatever follows, such as a blank before the next number, stays
  // for the next call.
  text.remove_prefix(static_cast<size_t>(p - text.data()));
  return static_cast<int32_t>(value);
}

}  // namespace

std::optional<Triple> parse_triple(std::string_view text) noexcept {
  Triple triple{};
  // The three numbers are taken in turn. Example: "1 2 3\n" gives {1, 2, 3}, "1,2,3" fails at the
  // comma, and text after the third number is ignored.
  for (int32_t& value : triple.v) {
    const std::optional<int32_t> number = take_decimal(text);
    if (!number) return std::nullopt;
    value = *number;
  }
  return triple;
}

std::optional<int32_t> parse_decimal(std::string_view text) noexcept { return take_decimal(text); }

std::optional<uint32_t> parse_hex_register(std::string_view text) noexcept {
  // "0x" itself, then what %x takes: blanks, a sign, an optional second
  // prefix, hex digits.
  if (text.size() < 2 || text[0] != '0' || text[1] != 'x') return std::nullopt;
  text.remove_prefix(2);
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  // from_chars takes no sign, so '+' is dropped here; a '-' makes from_chars fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A second prefix is stripped only when a hex digit follows it. "0x0x1F" gives 31, while in
  // "0x0xg" only the leading 0 is parsed, giving 0.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && std::isxdigit(text[2])) {
    text.remove_prefix(2);
  }
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Empty text, no hex digit, or a value beyond 32 bits (result_out_of_range) gives nothing.
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// Three cases on the raw register value. Example: 0x0200 (512) gives 512/512 + 23 = 24, and 0x9000
// (36864) gives 36864/1024 - 41 = -5.
float temperature_of(uint32_t raw) noexcept {
  if (raw == 0x8000) return 0.0f;
  if (raw > 0x8000) return static_cast<float>(raw) / 1024.0f - 41.0f;
  return static_cast<float>(raw) / 512.0f + 23.0f;
}

// Range 0 and any index outside 1..3 give 16384. Example: range 2 gives 4096, so a raw count of
// 4096 reads as 1 g.
float acc_counts_per_g(int range) noexcept {
  switch (range) {
    case 1: return 8192.0f;
    case 2: return 4096.0f;
    case 3: return 2048.0f;
    default: return 16384.0f;
  }
}

// Ranges 1..4 go through the formula below. Example: range 3 gives 131.072 * 360 / 6.283, about
// 7510.1. Range 0 and any other index return the default unchanged.
float gyro_counts_per_unit(int range) noexcept {
  float table = 0.0f;
  switch (range) {
    case 1: table = 32.768f; break;
    case 2: table = 65.536f; break;
    case 3: table = 131.072f; break;
    case 4: table = 262.144f; break;
    default: return 938.7618f;
  }
  return table * 360.0f / 6.283f;
}

// The sign is inverted for pitch only. Example: x = 0.5 and z = 0.866 give atan(0.577), about 30,
// so the pitch is -30 while the same values give a roll of +30. When z is 0 and the other axis is
// not, atan of an infinity gives ±90.
float pitch_of(float x, float z) noexcept { return -std::atan(x / z) * 180.0f / kPi; }
float roll_of(float y, float z) noexcept { return std::atan(y / z) * 180.0f / kPi; }

// --- the pass ------------------------------------------------------------------------------

bool sensor_pass() noexcept {
  gsensor_info_t acceleration{};
  if (fw_gsensor_get_info(&acceleration) != 1) return false;
  const float pitch_tilt = pitch_of(acceleration.x, acceleration.z);
  const float roll_tilt = roll_of(acceleration.y, acceleration.z);
  // Stored before the gyroscope read, so a pass that fails there still updates the raw tilt.
  pitch_raw.store(pitch_tilt);
  roll_raw.store(roll_tilt);

  gyroscope_info_t rate{};
  // Each pass counts as one filter step with dt 1.
  if (fw_gyroscope_get_info(&rate) != 1) return false;
  // A dead axis pair (x = z = 0) has no tilt: its filter keeps its angle for
  // this pass rather than taking in a NaN it would never lose.
  const float pitch = std::isnan(pitch_tilt) ? KalmanY.angle : Kalman_getAngle(&KalmanY, pitch_tilt, rate.x, 1.0f);
  const float roll = std::isnan(roll_tilt) ? KalmanX.angle : Kalman_getAngle(&KalmanX, roll_tilt, rate.y, 1.0f);

  // Read even when a filter kept its angle, so each pass advances the store/compare alternation.
  const float pitch_change = get_pitch_offset(pitch);
  const float roll_change = get_roll_offset(roll);

  // Read without marking the bits reported: that is telemetry's business.
  const uint8_t field8 = telhub::bikebus::peek_field8_bits();
  // Movement needs both the locked bit and more than 3 degrees of change on either axis. A change
  // above 45 degrees raises both bits when the locked bit is set.
  if ((field8 & kMotorLockedBit) != 0 && (pitch_change > kMoveDegrees || roll_change > kMoveDegrees)) {
    raise_alarm_bits(kAlarmMove);
    std::printf("FlagBikeMoveStatus > 3   = %.2f %.2f \r\n", static_cast<double>(pitch_change),
                static_cast<double>(roll_change));
  }
  if (pitch_change > kFallDegrees || roll_change > kFallDegrees) {
    raise_alarm_bits(kAlarmFall);
    std::printf("FlagBikeFallStatus   = %.2f %.2f \r\n", static_cast<double>(pitch_change),
                static_cast<double>(roll_change));
  }
  return true;
}

// Atomic OR, so bits raised here are never lost to a concurrent clear of other bits.
void raise_alarm_bits(uint8_t mask) noexcept { g_alarm_info.fetch_or(mask); }
// Atomic AND with the complement, so only the given bits are cleared.
void clear_alarm_bits(uint8_t mask) noexcept { g_alarm_info.fetch_and(static_cast<uint8_t>(~mask)); }

void reset_for_test() noexcept {
  KalmanY = kFreshFilter;
  KalmanX = kFreshFilter;
  g_pitch_memory = ChangeMemory{};
  g_roll_memory = ChangeMemory{};
  // Plain stores outside the report mutex; the loop must not run while this resets state.
  g_alarm_info = 0;
  g_alarm_reported = 0;
  {
    std::lock_guard lock(reports().mutex);
    reports().move_alarm_stats = false;
    reports().move_post_mtime.reset();
    reports().fall_alarm_stats = false;
    reports().fall_post_ftime.reset();
  }
  bmi160_accel_fid = kNoDevice;
  bmi160_gyro_fid = kNoDevice;
  gsensor_acc_value = 16384.0f;
  gsensor_gyro_value = 938.7618f;
  pitch_raw = 0.0f;
  roll_raw = 0.0f;
  mdm_gsensor_enable = 0;
}

}  // namespace telhub::sensors

using namespace telhub::sensors;

extern "C" {

// --- board lines ---------------------------------------------------------------------------

int init_lte_gpio(void) noexcept {
  // Writes mode 4 to the audio driver's file; the result is set_file_buf's return value.
  return set_file_buf("/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode", "%d", 4);
}

// Bitwise AND, so fw_lna_enable runs even when exporting the line failed.
int init_lna_gpio(void) noexcept { return gpio_line_out(kLnaLine) & fw_lna_enable(); }

int fw_lna_enable(void) noexcept {
  const int ok = gpio_value(kLnaLine, 1);
  // Records the request: the status becomes 1 even when the GPIO write failed.
  g_lna_status = 1;
  return ok;
}

int fw_lna_disable(void) noexcept {
  const int ok = gpio_value(kLnaLine, 0);
  g_lna_status = 0;
  return ok;
}

// Both calls always run; the value write happens even if export or direction failed.
int init_can_gpio(void) noexcept { return gpio_line_out(kCanLine) & gpio_value(kCanLine, 1); }

// --- discovery and switching on --------------------------------------------------------------

int sensor_mdm_init(void) noexcept try {
  int accel = kNoDevice;
  int gyro = kNoDevice;
  // A later match replaces an earlier one, and a device whose name matches neither kind is
  // skipped.
  for (int n = 0; n < kSearchedDevices; ++n) {
    char name[64];
    if (read_value(attribute(n, "name"), name) < 1) {
      std::printf("## get_file_buf < 1 \r");
      continue;
    }
    if (std::strstr(name, "icm42607_accel") != nullptr || std::strstr(name, "mi220_accel") != nullptr) {
      std::printf("##1 != NULL \r");
      accel = n;
    } else if (std::strstr(name, "icm42607_gyro") != nullptr || std::strstr(name, "mi220_gyro") != nullptr) {
      std::printf("##2 != NULL \r");
      gyro = n;
    }
  }
  // Stored before the checks, so a missing device stays kNoDevice.
  bmi160_accel_fid = accel;
  bmi160_gyro_fid = gyro;
  zavoe_log(2, "%d/%s --bmi160_accel_fid:%d;bmi160_gyro_fid:%d.\n", __LINE__, __func__, accel, gyro);
  std::printf("%d/%s --bmi160_accel_fid:%d;bmi160_gyro_fid:%d.\n", __LINE__, __func__, accel, gyro);
  if (accel == kNoDevice) {
    std::printf("## bmi160_accel_fid == 0xff \r");
    return 0;
  }
  if (gyro == kNoDevice) {
    std::printf("## bmi160_gyro_fid == 0xff \r");
    return 0;
  }
  // Must be set before load_sensor_loop, whose thread creation refuses while it is not 1.
  mdm_gsensor_enable = 1;
  fw_sensor_enable();
  int range = 0;
  // Called to refresh gsensor_acc_value from the device. On a failed read the scale keeps its
  // earlier value and range stays 0.
  gsensor_get_measure_range(&range);
  std::printf("%d/%s  -------- nRange:%d -----\n", __LINE__, __func__, range);
  // Reuses range after the print, only to refresh gsensor_gyro_value; its result is ignored.
  gyroscope_get_measure_range(&range);
  m_iot_sensor_type = 1;
  load_sensor_loop();
  // 1 even when the loop was already running and no new thread was started.
  return 1;
} catch (...) {
  return 0;
}

int fw_sensor_enable(void) noexcept try {
  const int accel = bmi160_accel_fid.load();
  const int gyro = bmi160_gyro_fid.load();
  // Each found device gets 1, then 0, then 1, so it ends enabled. Write results are not checked.
  for (const int value : {1, 0, 1}) {
    if (found(accel)) set_file_buf(attribute(accel, "enable").c_str(), "%d", value);
  }
  for (const int value : {1, 0, 1}) {
    if (found(gyro)) set_file_buf(attribute(gyro, "gyro_enable").c_str(), "%d", value);
  }
  // Written whether or not a device was found.
  set_file_buf("/sys/bus/i2c/drivers/bmi160/codec_power", "%d", 1);
  return 1;
} catch (...) {
  // 1 on every path, including an exception.
  return 1;
}

int fw_sensor_disable(void) noexcept try {
  const int accel = bmi160_accel_fid.load();
  const int gyro = bmi160_gyro_fid.load();
  if (found(accel)) set_file_buf(attribute(accel, "enable").c_str(), "%d", 0);
  if (found(gyro)) set_file_buf(attribute(gyro, "gyro_enable").c_str(), "%d", 0);
  set_file_buf("/sys/bus/i2c/drivers/bmi160/codec_power", "%d", 0);
  return 1;
} catch (...) {
  return 1;
}

// --- settings ------------------------------------------------------------------------------

int fw_gsensor_set_threshold(int threshold) noexcept try {
  return write_setting(__func__, __LINE__, bmi160_accel_fid, "anymot_threshold", threshold, 1, 255);
} catch (...) {
  return 0;
}

int fw_gsensor_set_duration(int duration) noexcept try {
  return write_setting(__func__, __LINE__, bmi160_accel_fid, "anymot_duration", duration, 0, 3);
} catch (...) {
  return 0;
}

int fw_gsensor_set_sampled_frequency(int odr) noexcept try {
  return write_setting(__func__, __LINE__, bmi160_accel_fid, "acc_odr", odr, 5, 12);
} catch (...) {
  return 0;
}

int fw_gsensor_get_sampled_frequency(int* odr) noexcept try {
  const std::optional<int32_t> value = read_setting(__func__, __LINE__, bmi160_accel_fid, "acc_odr");
  if (!value) return 0;
  if (odr != nullptr) *odr = *value;
  return 1;
} catch (...) {
  return 0;
}

int fw_gsensor_set_measure_range(int range) noexcept try {
  const int result = write_setting(__func__, __LINE__, bmi160_accel_fid, "acc_range", range, 0, 3);
  // The scale changes only after a successful write, so it keeps matching what the device holds.
  if (result == 1) gsensor_acc_value = acc_counts_per_g(range);
  return result;
} catch (...) {
  return 0;
}

int gsensor_get_measure_range(int* range) noexcept try {
  zavoe_log(2, "%d/%s ------.\n", __LINE__, __func__);
  const std::optional<int32_t> value = read_setting(__func__, __LINE__, bmi160_accel_fid, "acc_range");
  if (!value) return 0;
  // An index outside the table sets the default scale, 16384.
  gsensor_acc_value = acc_counts_per_g(*value);
  if (range != nullptr) *range = *value;
  return 1;
} catch (...) {
  return 0;
}

int fw_gyroscope_set_measure_range(int range) noexcept try {
  zavoe_log(0, "%d/%s --- nRange:%d ---.\n", __LINE__, __func__, range);
  const int result = write_setting(__func__, __LINE__, bmi160_gyro_fid, "gyro_range", range, 0, 4);
  // Range 0 is valid here and sets gyro_counts_per_unit's default.
  if (result == 1) gsensor_gyro_value = gyro_counts_per_unit(range);
  return result;
} catch (...) {
  return 0;
}

int gyroscope_get_measure_range(int* range) noexcept try {
  const std::optional<int32_t> value = read_setting(__func__, __LINE__, bmi160_gyro_fid, "gyro_range");
  if (!value) return 0;
  gsensor_gyro_value = gyro_counts_per_unit(*value);
  if (range != nullptr) *range = *value;
  return 1;
} catch (...) {
  return 0;
}

int fw_gyroscope_set_sampled_frequency(int odr) noexcept try {
  return write_setting(__func__, __LINE__, bmi160_gyro_fid, "gyro_odr", odr, 5, 12);
} catch (...) {
  return 0;
}

int fw_gyroscope_get_sampled_frequency(int* odr) noexcept try {
  const std::optional<int32_t> value = read_setting(__func__, __LINE__, bmi160_gyro_fid, "gyro_odr");
  if (!value) return 0;
  if (odr != nullptr) *odr = *value;
  return 1;
} catch (...) {
  return 0;
}

int zv_gsensor_get_temp_info(float* celsius) noexcept try {
  const int fid = bmi160_accel_fid;
  char text[32];
  if (!found(fid) || read_value(attribute(fid, "temperature"), text) < 1) {
    zavoe_log(0, "%d/%s get_file_buf [%d] failed.\n", __LINE__, __func__, fid);
    return 0;
  }
  // Text without the "0x" prefix gives 0, leaving celsius untouched.
  const std::optional<uint32_t> raw = parse_hex_register(text);
  if (!raw) return 0;
  if (celsius != nullptr) *celsius = temperature_of(*raw);
  return 1;
} catch (...) {
  return 0;
}

// --- readings --------------------------------------------------------------------------------

int fw_gsensor_get_info(gsensor_info_t* info) noexcept try {
  if (info == nullptr) {
    std::printf("## info == NULL \r");
    return 0;
  }
  float axes[3];
  // info is written only after the whole average succeeded, so a failure leaves it untouched.
  if (!read_average(bmi160_accel_fid, "acc_value", gsensor_acc_value, axes)) return 0;
  info->x = axes[0];
  info->y = axes[1];
  info->z = axes[2];
  float celsius = 0.0f;
  // A failed temperature read does not fail the reading; temperature keeps what the caller put
  // there.
  if (zv_gsensor_get_temp_info(&celsius) == 1) {
    info->temperature = celsius;
    std::printf("## temp = %.7f \r\n", static_cast<double>(celsius));
  }
  return 1;
} catch (...) {
  return 0;
}

int fw_gsensor_source_info(gsensor_info_t* info) noexcept try {
  if (info == nullptr) return 0;
  float axes[3];
  if (!read_sample(bmi160_accel_fid, "acc_value", gsensor_acc_value, axes)) return 0;
  info->x = axes[0];
  info->y = axes[1];
  info->z = axes[2];
  return 1;
} catch (...) {
  return 0;
}

int fw_gyroscope_get_info(gyroscope_info_t* info) noexcept try {
  if (info == nullptr) return 0;
  float axes[3];
  if (!read_average(bmi160_gyro_fid, "gyro_value", gsensor_gyro_value, axes)) return 0;
  info->x = axes[0];
  info->y = axes[1];
  info->z = axes[2];
  return 1;
} catch (...) {
  return 0;
}

int fw_gyroscope_source_info(gyroscope_info_t* info) noexcept try {
  zavoe_log(2, "%d/%s --- entry ---.\n", __LINE__, __func__);
  if (info == nullptr) return 0;
  float axes[3];
  if (!read_sample(bmi160_gyro_fid, "gyro_value", gsensor_gyro_value, axes)) return 0;
  info->x = axes[0];
  info->y = axes[1];
  info->z = axes[2];
  return 1;
} catch (...) {
  return 0;
}

int set_mdm_measure_gsensor_para_cmd(int level) noexcept {
  m_gsensor_level = level;
  return 1;
}

int get_mdm_measure_gsensor_para(int* level) noexcept {
  if (level == nullptr) return 0;
  *level = m_gsensor_level;
  return 1;
}

int get_mdm_measure_gsensor_info(gsensor_info_t* info) noexcept {
  if (info == nullptr) return 0;
  *info = gsensor_info_t{};
  if (fw_gsensor_get_info(info) != 1) {
    std::printf("## get gsensor failed \r");
    *info = gsensor_info_t{};
    return 0;
  }
  return 1;
}

int get_mdm_gyroscope_info(gyroscope_info_t* info) noexcept {
  if (info == nullptr) return 0;
  if (fw_gyroscope_get_info(info) != 1) {
    *info = gyroscope_info_t{};
    return 0;
  }
  return 1;
}

int iot_set_mcu_locked_mdm(int locked) noexcept {
  // Any non-zero value is stored as 1.
  m_iot_sensor_type = locked != 0 ? 1 : 0;
  return 1;
}

int check_mdm_gsensor_enable(void) noexcept { return 0; }

int fw_set_enable_gyroscope_log_output_threshold(int x) noexcept {
  // 0 returns without logging.
  if (x == 0) return 0;
  zavoe_log(0, "%d/%s --- entry ---.\n", __LINE__, __func__);
  return 1;
}

// --- the filter and the changes ----------------------------------------------------------------

float Kalman_getAngle(kalman_t* k, float new_angle, float new_rate, float dt) noexcept {
  // A null filter gives 0 and changes nothing.
  if (k == nullptr) return 0.0f;
  const float rate = new_rate - k->bias;
  // Predict: the angle moves by the bias-corrected rate over dt.
  k->angle = k->angle + dt * rate;

  // Predicts the error covariance. Example from zeros with dt 1: P00 becomes 0.05, P11 becomes
  // 0.0003, and P01 and P10 stay 0.
  k->P00 = k->P00 + dt * (dt * k->P11 - k->P01 - k->P10 + k->Q_angle);
  k->P01 = k->P01 - dt * k->P11;
  k->P10 = k->P10 - dt * k->P11;
  k->P11 = k->P11 + k->Q_bias * dt;

  // Innovation variance and gains. In that example s = 0.06, k0 is about 0.833 and k1 = 0.
  const float s = k->P00 + k->R_measure;
  const float k0 = k->P00 / s;
  const float k1 = k->P10 / s;

  const float y = new_angle - k->angle;
  // Corrects with the measured angle. Example: a measured 10 after a predicted 0 gives about 8.33,
  // and with k1 = 0 the bias stays 0.
  k->angle = k->angle + k0 * y;
  k->bias = k->bias + k1 * y;

  // P00 and P01 are saved because they are overwritten before the P10 and P11 updates need their
  // old values.
  const float p00 = k->P00;
  const float p01 = k->P01;
  k->P00 = p00 - k0 * p00;
  k->P01 = p01 - k0 * p01;
  k->P10 = k->P10 - k1 * p00;
  k->P11 = k->P11 - k1 * p01;
  return k->angle;
}

float get_pitch_offset(float angle) noexcept { return change_since_kept(g_pitch_memory, angle); }
float get_roll_offset(float angle) noexcept { return change_since_kept(g_roll_memory, angle); }

// --- the loop ------------------------------------------------------------------------------------

void sensor_handle_loop(void) noexcept {
  // A stop request during the first 10 s ends the loop without any pass.
  if (!loop_pause(kFirstPassDelay)) return;
  for (;;) {
    // A failed pass is ignored; the loop still pauses and tries again.
    sensor_pass();
    if (!loop_pause(kPassPeriod)) return;
  }
}

int load_sensor_loop(void) noexcept { return sensor_handle_thread_create(); }

int sensor_handle_thread_create(void) noexcept try {
  LoopControl& control = loop_control();
  std::lock_guard lifecycle(control.lifecycle);
  // Joinable means a loop thread exists that destroy has not joined yet, so a second start gives
  // 0.
  if (control.thread.joinable() || mdm_gsensor_enable.load() != 1) return 0;
  {
    std::lock_guard lock(control.mutex);
    // Cleared before the thread starts, so a stop left over from an earlier destroy does not end
    // the new loop at once.
    control.stop = false;
  }
  control.thread = std::thread([] {
    // The name fits the 15-character limit of a Linux thread name.
    pthread_setname_np(pthread_self(), "sensor_loop");
    sensor_handle_loop();
  });
  return 1;
} catch (...) {
  return 0;
}

int sensor_handle_thread_destroy(void) noexcept try {
  LoopControl& control = loop_control();
  std::lock_guard lifecycle(control.lifecycle);
  // Without a thread there is nothing to stop, and the result is still 1.
  if (!control.thread.joinable()) return 1;
  {
    std::lock_guard lock(control.mutex);
    control.stop = true;
  }
  control.wake.notify_all();
  // Joining its own thread would throw, so a call from the loop thread detaches it. The loop then
  // ends at its next pause, because stop is already set.
  if (control.thread.get_id() == std::this_thread::get_id()) {
    control.thread.detach();
  } else {
    control.thread.join();
  }
  return 1;
} catch (...) {
  return 0;
}

// --- alarm bits and reports -------------------------------------------------------------------

int get_alarm_info_t(uint8_t* out) noexcept {
  if (out == nullptr) return 0;
  *out = g_alarm_info.load();
  g_alarm_reported = *out;
  return 1;
}

int clear_alarm_info_t(void) noexcept {
  // exchange makes a second clear without a get clear nothing.
  clear_alarm_bits(g_alarm_reported.exchange(0));
  return 1;
}

void post_move_alarm_msg(void) noexcept {
  ReportState& state = reports();
  {
    std::lock_guard lock(state.mutex);
    // Marked active even when the report below is throttled, so a later stop message still
    // follows.
    state.move_alarm_stats = true;
    const telhub::platform::SteadyTime now = telhub::platform::steady_now();
    // Within 6 s of the last sent report nothing is sent; the time is not moved forward, so
    // repeats go at most every 6 s.
    if (state.move_post_mtime && now - *state.move_post_mtime < kMoveRepeat) return;
    state.move_post_mtime = now;
  }
  // The lock request is made before the event is sent, and only on main battery.
  if (on_main_battery()) set_helix_r7_moving_lock();
  send_gsensor("motion");
}

void post_move_alarm_stop_msg(void) noexcept {
  ReportState& state = reports();
  {
    std::lock_guard lock(state.mutex);
    if (!state.move_alarm_stats) return;
    // Example: motion sent at t = 0; a stop call at t = 30 does nothing, and one at t = 61 sends
    // "stop".
    if (state.move_post_mtime && telhub::platform::steady_now() - *state.move_post_mtime < kMoveStop) return;
    state.move_post_mtime.reset();
    state.move_alarm_stats = false;
  }
  send_gsensor("stop");
  if (on_main_battery()) set_helix_r7_moving_unlock();
}

void post_fall_alarm_msg(void) noexcept {
  ReportState& state = reports();
  {
    std::lock_guard lock(state.mutex);
    const telhub::platform::SteadyTime now = telhub::platform::steady_now();
    // Throttled only while a fall is active. After "normal", the next fall is sent at once, even
    // within 180 s.
    if (state.fall_alarm_stats && state.fall_post_ftime && now - *state.fall_post_ftime < kFallRepeat) return;
    state.fall_alarm_stats = true;
    state.fall_post_ftime = now;
  }
  send_gsensor("fall");
}

void post_fall_alarm_normal_msg(void) noexcept {
  ReportState& state = reports();
  {
    std::lock_guard lock(state.mutex);
    // Without an active fall nothing is sent, so "normal" follows only a reported "fall". The fall
    // time is left as it is.
    if (!state.fall_alarm_stats) return;
    state.fall_alarm_stats = false;
  }
  send_gsensor("normal");
}

}  // extern "C"
