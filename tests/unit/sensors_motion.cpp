// The inertial sensors against the IMU peer's sysfs files: discovery by
// name, settings and their ranges, averaged records and the temperature,
// value texts that are garbage or cut, the tilt filter against the
// single-precision reference, the movement and fall bits with the motor lock
// from the ECU link, the alarm bits' report and clear, the alarm reports on
// the steady clock, and the board lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bikebus/bus_frame.hpp"
#include "bikebus/iotsdk_ecu.hpp"
#include "core/iotsdk_main.hpp"
#include "imu/imu_peer.hpp"
#include "imu/tilt_reference.hpp"
#include "sensors/sensor_handle.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using telhub::sim::ImuPeer;
using telhub::sim::Motion;
namespace reference = telhub::sim::reference;
namespace sensors = telhub::sensors;

// The motor controller's lock state as the ECU link stores it.
void motor_locked(bool locked) {
  // One data byte, 1 for locked or 0 for unlocked, is framed and passed to the link's item handler
  // as if it had come off the bus, so the lock reaches the stored field by the same path a real
  // frame takes.
  uint8_t frame[16];
  const uint8_t data[1] = {static_cast<uint8_t>(locked ? 1 : 0)};
  const size_t n = telhub::bikebus::build_frame(frame, 0x06, 0x01, 0x011A, data);
  ASSERT_TRUE(telhub::bikebus::run_handle_item(frame, static_cast<int>(n)));
  uint8_t bits = 0;
  // Reading the field back confirms the frame was taken: bit 0x02 must follow the requested state,
  // or the movement cases would run under the wrong lock.
  get_Bits_Field8_t(&bits);
  ASSERT_EQ((bits & 0x02) != 0, locked);
}

uint8_t alarm_bits() {
  // Seeded with 0xEE so a call that leaves the byte untouched cannot pass for a zero result; the
  // call must also return 1.
  uint8_t bits = 0xEE;
  EXPECT_EQ(get_alarm_info_t(&bits), 1);
  return bits;
}

class Sensors : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sensor state, the Bits_Field8 field and the link's field8 bits are all cleared, so each test
    // starts with no devices found, no motor lock and no alarm bits.
    sensors::reset_for_test();
    clear_Bits_Field8_t();
    telhub::bikebus::clear_field8_bits(0xFF);
  }
  void TearDown() override {
    // The loop is stopped before the reset so a running pass does not touch the state while it is
    // being cleared.
    sensor_handle_thread_destroy();
    sensors::reset_for_test();
    telhub::bikebus::clear_field8_bits(0xFF);
  }
  // Discovery without its loop: the tests drive the passes themselves.
  void discover() {
    // sensor_mdm_init returns 1 only when both devices are found, and it also starts the loop;
    // stopping it at once keeps the found devices and lets the tests call sensor_pass themselves
    // with no thread racing them.
    ASSERT_EQ(sensor_mdm_init(), 1);
    ASSERT_EQ(sensor_handle_thread_destroy(), 1);
  }
  // n passes of the loop over the script from time t0, 100 ms apart.
  void passes(int n, double t0 = 0) {
    // Each pass is preceded by showing the peer's script at that time, so passes(3, 2.0) shows
    // 2.0, 2.1 and 2.2 s; the pass result is ignored here, unlike the tests that assert it.
    for (int i = 0; i < n; ++i) {
      imu_.show(t0 + 0.1 * i);
      sensors::sensor_pass();
    }
  }

  // Declared before the peer because members are built in declaration order and the peer is built
  // from root_.root().
  WorkingRoot root_;
  ImuPeer imu_{root_.root()};
};

TEST(KalmanStep, FreshFilterFollowsTheMeasurement) {
  // Aggregate order follows kalman_t: 0.05, 0.0003 and 0.01 come first and the other six start at
  // zero, so the filter has no history.
  kalman_t filter{0.05f, 0.0003f, 0.01f, 0, 0, 0, 0, 0, 0};
  // Three steps measuring 10 with no rate climb toward 10 from below (8.33, 9.76, 9.97); the
  // fourth measures 0 with a rate of 2, and the estimate only falls to about 1.72.
  const struct {
    float angle, rate, expected;
  } steps[] = {{10, 0, 8.333333f}, {10, 0, 9.757164f}, {10, 0, 9.965975f}, {0, 2.0f, 1.719774f}};
  reference::Filter ref;
  for (const auto& s : steps) {
    EXPECT_NEAR(Kalman_getAngle(&filter, s.angle, s.rate, 1.0f), s.expected, 1e-5);
    // The reference takes the same steps to the same float.
    EXPECT_EQ(reference::step(ref, s.angle, s.rate, 1.0f), filter.angle);
  }
  // A null filter yields 0.0f whatever the other arguments are.
  EXPECT_EQ(Kalman_getAngle(nullptr, 1, 1, 1), 0.0f);
}

// With the peer's standard layout the accelerometer is input 1 and the gyroscope input 3; 255 is
// the value a fid keeps when nothing matched.
TEST_F(Sensors, DiscoveryByNameAmongTheFirstFourDevices) {
  EXPECT_EQ(sensor_mdm_init(), 1);
  EXPECT_EQ(bmi160_accel_fid.load(), 1);
  EXPECT_EQ(bmi160_gyro_fid.load(), 3);
  EXPECT_EQ(mdm_gsensor_enable.load(), 1);
  // Switched on, with the driver's power.
  EXPECT_EQ(imu_.read("enable"), "1");
  EXPECT_EQ(imu_.read("gyro_enable"), "1");
  EXPECT_EQ(imu_.read("sys/bus/i2c/drivers/bmi160/codec_power"), "1");
  // Disabling writes 0 to both enable files and to the driver's power file alike.
  EXPECT_EQ(fw_sensor_disable(), 1);
  EXPECT_EQ(imu_.read("enable"), "0");
  EXPECT_EQ(imu_.read("gyro_enable"), "0");
  EXPECT_EQ(imu_.read("sys/bus/i2c/drivers/bmi160/codec_power"), "0");

  // Each case places the two devices and can hide one name; with the gyroscope at 4, outside the
  // searched inputs, only the accelerometer is found and discovery as a whole fails.
  const struct {
    int accel, gyro;
    const char* missing;
    int result, found_accel, found_gyro;
  } cases[] = {
      {0, 2, "", 1, 0, 2},
      {4, 5, "", 0, 255, 255},       // beyond the searched devices
      {2, 4, "", 0, 2, 255},         // the gyroscope beyond them
      {1, 3, "accel", 0, 255, 3},
      {1, 3, "gyro", 0, 1, 255},
  };
  for (const auto& c : cases) {
    // Reset first so each case's fids start from 255 and no match from the case before lingers.
    sensors::reset_for_test();
    imu_.set_missing(c.missing);
    imu_.set_devices(c.accel, c.gyro);
    EXPECT_EQ(sensor_mdm_init(), c.result) << c.accel << "/" << c.gyro << " " << c.missing;
    EXPECT_EQ(bmi160_accel_fid.load(), c.found_accel) << c.accel << "/" << c.gyro << " " << c.missing;
    EXPECT_EQ(bmi160_gyro_fid.load(), c.found_gyro) << c.accel << "/" << c.gyro << " " << c.missing;
    // Without both, no loop is started.
    if (c.result == 0) {
      EXPECT_EQ(sensor_handle_thread_create(), 0);
    }
    // Stops the loop a successful case started, so the next reset does not run under it.
    sensor_handle_thread_destroy();
  }
  // The standard layout is restored for the name-length checks below.
  imu_.set_missing("");
  imu_.set_devices(1, 3);

  // A later match wins; a name is read no further than its buffer.
  root_.write("/sys/devices/virtual/input/input2/name", "mi220_accel\n");
  sensors::reset_for_test();
  EXPECT_EQ(sensor_mdm_init(), 1);
  EXPECT_EQ(bmi160_accel_fid.load(), 2);
  sensor_handle_thread_destroy();
  // Padding brings each name to 63 bytes, ending exactly at the last byte the read keeps, and both
  // still match in full.
  root_.write("/sys/devices/virtual/input/input2/name", std::string(49, 'x') + "icm42607_accel");  // 63 bytes
  root_.write("/sys/devices/virtual/input/input3/name", std::string(50, 'x') + "icm42607_gyro");  // 63 bytes
  sensors::reset_for_test();
  EXPECT_EQ(sensor_mdm_init(), 1);
  EXPECT_EQ(bmi160_accel_fid.load(), 2);
  EXPECT_EQ(bmi160_gyro_fid.load(), 3);
  sensor_handle_thread_destroy();
  // One more byte makes 64: the gyroscope's suffix is no longer read whole, it is not found, and
  // without both devices init returns 0.
  root_.write("/sys/devices/virtual/input/input3/name", std::string(51, 'x') + "icm42607_gyro");  // 64, no end
  sensors::reset_for_test();
  EXPECT_EQ(sensor_mdm_init(), 0);
  EXPECT_EQ(bmi160_gyro_fid.load(), 255);
}

TEST_F(Sensors, SettingsKeepTheirRangesAndScales) {
  discover();
  // Each case names a setter, the sysfs file it writes, the value given and the result expected: 1
  // when written, -1 when refused as out of range.
  struct Case {
    int (*set)(int) noexcept;
    const char* file;
    int value, result;
  };
  // The edges shown: threshold takes 1 and 255 and refuses 0 and 256; duration takes 3 and refuses
  // 4 and -1; accelerometer rate takes 12, refuses 4 and 13; ranges take 2 and 4, refuse 4 and 5;
  // gyroscope rate takes 5, refuses 0.
  const Case cases[] = {
      {fw_gsensor_set_threshold, "anymot_threshold", 0, -1},   {fw_gsensor_set_threshold, "anymot_threshold", 256, -1},
      {fw_gsensor_set_threshold, "anymot_threshold", 255, 1},  {fw_gsensor_set_threshold, "anymot_threshold", 1, 1},
      {fw_gsensor_set_duration, "anymot_duration", 4, -1},     {fw_gsensor_set_duration, "anymot_duration", -1, -1},
      {fw_gsensor_set_duration, "anymot_duration", 3, 1},      {fw_gsensor_set_sampled_frequency, "acc_odr", 4, -1},
      {fw_gsensor_set_sampled_frequency, "acc_odr", 13, -1},   {fw_gsensor_set_sampled_frequency, "acc_odr", 12, 1},
      {fw_gsensor_set_measure_range, "acc_range", 4, -1},      {fw_gsensor_set_measure_range, "acc_range", 2, 1},
      {fw_gyroscope_set_measure_range, "gyro_range", 5, -1},   {fw_gyroscope_set_measure_range, "gyro_range", 4, 1},
      {fw_gyroscope_set_sampled_frequency, "gyro_odr", 5, 1},  {fw_gyroscope_set_sampled_frequency, "gyro_odr", 0, -1},
  };
  for (const auto& c : cases) {
    // Each file is seeded with "7\n", so a refused value is shown to leave the text as it was and
    // an accepted one to replace it with the bare number, with no line end.
    imu_.set_value(c.file, "7\n");
    EXPECT_EQ(c.set(c.value), c.result) << c.file << " " << c.value;
    EXPECT_EQ(imu_.read(c.file), c.result == 1 ? std::to_string(c.value) : "7\n") << c.file << " " << c.value;
    imu_.set_value(c.file, std::nullopt);
  }
  // A range that was set changes the scale; one refused leaves it.
  EXPECT_EQ(gsensor_acc_value.load(), 4096.0f);
  EXPECT_FLOAT_EQ(gsensor_gyro_value.load(), 15020.188f);

  // Codes 0 to 3 halve the accelerometer divisor from 16384 and double the gyroscope one from
  // 938.7618; code 4 gives 16384 and 16 × 938.7618 = 15020.188; 5 gives the code-0 pair; "2"
  // without a line end is read as well.
  const struct {
    const char* text;
    int result;
    float acc, gyro;
  } ranges[] = {{"0\n", 1, 16384, 938.7618f}, {"1\n", 1, 8192, 1877.5236f}, {"2", 1, 4096, 3755.0471f},
                {"3\n", 1, 2048, 7510.0942f},  {"4\n", 1, 16384, 15020.188f}, {"5\n", 1, 16384, 938.7618f}};
  for (const auto& r : ranges) {
    imu_.set_value("acc_range", r.text);
    imu_.set_value("gyro_range", r.text);
    // -9 marks an untouched output; the range read back must equal the number that starts the
    // text.
    int acc = -9, gyro = -9;
    EXPECT_EQ(gsensor_get_measure_range(&acc), r.result) << r.text;
    EXPECT_EQ(gyroscope_get_measure_range(&gyro), r.result) << r.text;
    EXPECT_EQ(acc, std::stoi(r.text));
    EXPECT_EQ(gsensor_acc_value.load(), r.acc) << r.text;
    EXPECT_FLOAT_EQ(gsensor_gyro_value.load(), r.gyro) << r.text;
  }
  // A non-numeric range text, here with no output pointer either, makes the getter return 0.
  imu_.set_value("acc_range", "abc");
  EXPECT_EQ(gsensor_get_measure_range(nullptr), 0);
  imu_.set_value("acc_odr", "9\n");
  int odr = 0;
  EXPECT_EQ(fw_gsensor_get_sampled_frequency(&odr), 1);
  EXPECT_EQ(odr, 9);
  // A file the peer will not let be read makes the getter return 0.
  imu_.set_unreadable("gyro_odr");
  EXPECT_EQ(fw_gyroscope_get_sampled_frequency(&odr), 0);
}

TEST_F(Sensors, WithoutDevicesNothingIsWrittenAndNothingRead) {
  // Without a discovery the fids hold 255: every setter returns 0 and writes nothing, the scale
  // stays at 16384, and getters return 0 with their records zeroed over the prefilled values.
  ASSERT_EQ(bmi160_accel_fid.load(), 255);
  EXPECT_EQ(fw_gsensor_set_threshold(10), 0);
  EXPECT_EQ(fw_gsensor_set_measure_range(1), 0);
  EXPECT_EQ(fw_gyroscope_set_measure_range(1), 0);
  EXPECT_EQ(fw_gyroscope_set_sampled_frequency(6), 0);
  EXPECT_EQ(gsensor_acc_value.load(), 16384.0f);
  int value = 0;
  EXPECT_EQ(gsensor_get_measure_range(&value), 0);
  EXPECT_EQ(fw_gsensor_get_sampled_frequency(&value), 0);
  float celsius = 0;
  EXPECT_EQ(zv_gsensor_get_temp_info(&celsius), 0);
  gsensor_info_t record{1, 2, 3, 4};
  EXPECT_EQ(get_mdm_measure_gsensor_info(&record), 0);
  EXPECT_EQ(record.x, 0.0f);
  EXPECT_EQ(record.temperature, 0.0f);
  gyroscope_info_t rate{1, 2, 3};
  EXPECT_EQ(get_mdm_gyroscope_info(&rate), 0);
  EXPECT_EQ(rate.z, 0.0f);
  // Enabling without devices still returns 1, but no input255 directory may appear under the root.
  EXPECT_EQ(fw_sensor_enable(), 1);
  EXPECT_FALSE(root_.exists("/sys/devices/virtual/input/input255"));
}

TEST_F(Sensors, RecordsAndTemperature) {
  discover();
  // 16384 counts on z with range 0, divisor 16384, is exactly 1.0; the missing line end shows none
  // is required.
  imu_.set_value("acc_value", "0 0 16384");  // no line end
  imu_.set_value("acc_range", "0");
  gsensor_info_t record{};
  ASSERT_EQ(get_mdm_measure_gsensor_info(&record), 1);
  EXPECT_EQ(record.x, 0.0f);
  EXPECT_EQ(record.y, 0.0f);
  EXPECT_EQ(record.z, 1.0f);
  EXPECT_NEAR(record.temperature, 22.999023, 1e-6);
  // The source-info call gives the same 1.0 on z.
  EXPECT_EQ(fw_gsensor_source_info(&record), 1);
  EXPECT_EQ(record.z, 1.0f);

  // Traced from the table: 0x0000 gives 23 and 0x0200 gives 24; 0x8001 and 0xffff give raw / 1024
  // − 41, just above −9 and just below 23; 0x8000 gives 0. Text without the 0x prefix, bad hex
  // digits or an empty file fail.
  const struct {
    const char* text;
    int result;
    float celsius;
  } temperatures[] = {{"0x8000\n", 1, 0.0f},   {"0x0000\n", 1, 23.0f},  {"0xffff", 1, 65535.0f / 1024 - 41},
                      {"0x8001\n", 1, 32769.0f / 1024 - 41}, {"0x0200\n", 1, 24.0f},
                      {"0xzz\n", 0, 0},        {"8000\n", 0, 0},        {"", 0, 0}};
  for (const auto& t : temperatures) {
    imu_.set_value("temperature", t.text);
    float celsius = -100;
    EXPECT_EQ(zv_gsensor_get_temp_info(&celsius), t.result) << t.text;
    if (t.result == 1) {
      EXPECT_EQ(celsius, t.celsius) << t.text;
    }
  }
  // A temperature that cannot be read still gives the acceleration.
  ASSERT_EQ(get_mdm_measure_gsensor_info(&record), 1);
  EXPECT_EQ(record.z, 1.0f);
  // The last temperature text was empty, so the record's temperature is 0 while z is still read.
  EXPECT_EQ(record.temperature, 0.0f);

  // 939 counts over the default divisor 938.7618 come to about 1.0003, within the 1e-3 tolerance;
  // -939 gives the negative of that.
  imu_.set_value("gyro_value", "939 -939 0\n");
  gyroscope_info_t rate{};
  ASSERT_EQ(get_mdm_gyroscope_info(&rate), 1);
  EXPECT_NEAR(rate.x, 1.0, 1e-3);
  EXPECT_NEAR(rate.y, -1.0, 1e-3);
  EXPECT_EQ(fw_gyroscope_source_info(&rate), 1);
}

TEST_F(Sensors, GarbageAndCutValuesFailTheReadAndSkipThePass) {
  discover();
  // Four good passes give the filter a history, saved so each failed pass can be shown to leave it
  // unchanged byte for byte.
  passes(4);
  const kalman_t before = KalmanX;
  // Each text fails one way: a non-number, fewer than three values, an empty file, a leading
  // non-number, values beyond 32-bit int on either side (-2147483649 is one below the minimum),
  // and a lone sign.
  const char* const bad[] = {"12 abc\n", "1", "", "0 0\n", "x 1 2 3", "1 2 99999999999\n",
                             "1 2 -2147483649\n", "- 1 2"};
  for (const char* text : bad) {
    imu_.set_value("acc_value", text);
    gsensor_info_t record{5, 5, 5, 5};
    EXPECT_EQ(get_mdm_measure_gsensor_info(&record), 0) << text;
    // A failed read zeroes the record instead of leaving the prefilled 5s.
    EXPECT_EQ(record.z, 0.0f) << text;
    EXPECT_FALSE(sensors::sensor_pass()) << text;
    EXPECT_EQ(std::memcmp(&before, &KalmanX, sizeof before), 0) << text;
  }
  imu_.set_value("acc_value", std::nullopt);
  // With the accelerometer text back to normal, an unreadable gyroscope file alone fails the pass.
  imu_.set_unreadable("gyro_value");
  EXPECT_FALSE(sensors::sensor_pass());
  imu_.set_unreadable("");
  // Leading space, a plus sign, tabs and words after the third value are all accepted; y is -2
  // counts over the default 16384.
  imu_.set_value("acc_value", " +1\t-2   16384 trailing words\n");
  gsensor_info_t record{};
  EXPECT_EQ(get_mdm_measure_gsensor_info(&record), 1);
  EXPECT_EQ(record.y, -2.0f / 16384);
  // Nothing past the read buffer: a long value without a line end.
  imu_.set_value("acc_value", "1 2 " + std::string(200, '3'));
  EXPECT_EQ(get_mdm_measure_gsensor_info(&record), 0);
}

TEST_F(Sensors, WalkAgreesWithTheSinglePrecisionReference) {
  discover();
  imu_.set_motion(Motion::walk);
  reference::Filter pitch_ref;
  reference::Filter roll_ref;
  for (int step = 0; step < 1000; ++step) {
    const double t = 0.1 * step + 0.013;
    imu_.show(t);
    ASSERT_TRUE(sensors::sensor_pass()) << step;
    // The reference recomputes each pass from the script's raw counts with the same divisors:
    // pitch from x and z, roll from y and z, filtered with dt 1.0. KalmanY carries pitch and
    // KalmanX roll, and 1000 steps of drift must stay within 1e-4.
    const telhub::sim::Counts c = telhub::sim::counts_for(Motion::walk, t, 0, 0);
    const float x = reference::average(c.acc[0], 16384.0f);
    const float y = reference::average(c.acc[1], 16384.0f);
    const float z = reference::average(c.acc[2], 16384.0f);
    const float pitch = reference::step(pitch_ref, reference::pitch_degrees(x, z),
                                        reference::average(c.gyro[0], 938.7618f), 1.0f);
    const float roll = reference::step(roll_ref, reference::roll_degrees(y, z),
                                       reference::average(c.gyro[1], 938.7618f), 1.0f);
    ASSERT_NEAR(pitch_raw.load(), reference::pitch_degrees(x, z), 1e-4) << step;
    ASSERT_NEAR(roll_raw.load(), reference::roll_degrees(y, z), 1e-4) << step;
    ASSERT_NEAR(KalmanY.angle, pitch, 1e-4) << step;
    ASSERT_NEAR(KalmanX.angle, roll, 1e-4) << step;
  }
  // The roll must move past half a degree, so the agreement above is not about a flat signal.
  EXPECT_GT(std::fabs(KalmanX.angle), 0.5f);
}

TEST_F(Sensors, MovementNeedsTheMotorLockAndFallDoesNot) {
  discover();
  struct Case {
    const char* what;
    Motion motion;
    bool locked;
    double t0;
    uint8_t bits;
  };
  // Move needs walking or shaking with the motor locked; shaking or falling raises fall with or
  // without the lock; standing still raises nothing.
  const Case cases[] = {
      {"standing still, locked", Motion::still, true, 0, 0},
      {"walked, unlocked", Motion::walk, false, 0, 0},
      {"walked, locked", Motion::walk, true, 0, sensors::kAlarmMove},
      {"shaken, unlocked", Motion::shake, false, 0, sensors::kAlarmFall},
      {"shaken, locked", Motion::shake, true, 0, sensors::kAlarmFall | sensors::kAlarmMove},
      // The tilt changes by 85 degrees between a storing pass and a measuring one.
      {"fallen over", Motion::fall, false, 0, sensors::kAlarmFall},
  };
  for (const auto& c : cases) {
    // Each case rediscovers from a reset so alarm bits and filter history from the previous case
    // cannot carry over; the loop that init starts is stopped again.
    sensors::reset_for_test();
    ASSERT_EQ(sensor_mdm_init(), 1);
    sensor_handle_thread_destroy();
    motor_locked(c.locked);
    imu_.set_motion(c.motion);
    // 60 passes at 100 ms cover six seconds of the script.
    passes(60, c.t0);
    EXPECT_EQ(alarm_bits(), c.bits) << c.what;
  }
}

TEST_F(Sensors, DeadSensorDoesNotSilenceLaterAlarms) {
  discover();
  passes(10);
  // Two seconds of a sensor reading nothing at all.
  imu_.set_value("acc_value", "0 0 0\n");
  // Twenty passes of all-zero counts: the angles must stay numbers rather than NaN, and no bit may
  // be raised.
  passes(20);
  EXPECT_FALSE(std::isnan(KalmanX.angle));
  EXPECT_FALSE(std::isnan(KalmanY.angle));
  EXPECT_EQ(alarm_bits(), 0);
  // With the override dropped the script drives the values again, and shaking must still raise
  // fall within 30 passes.
  imu_.set_value("acc_value", std::nullopt);
  imu_.set_motion(Motion::shake);
  passes(30);
  EXPECT_EQ(alarm_bits(), sensors::kAlarmFall);

  // z = 0 alone is a tilt of 90 degrees, and taken.
  sensors::reset_for_test();
  discover();
  // y at 16384 with z at 0 is a roll of exactly 90 degrees; two passes bring the filter above 80.
  imu_.set_value("acc_value", "0 16384 0\n");
  passes(2);
  EXPECT_NEAR(roll_raw.load(), 90.0f, 1e-4);
  EXPECT_GT(KalmanX.angle, 80.0f);
}

TEST_F(Sensors, ChangesAreMeasuredOnEverySecondCall) {
  // Calls alternate between storing an angle and measuring against it: 10 is stored and gives 0, 4
  // gives |4 − 10| = 6, 50 is stored, 60 gives 10. Roll keeps its own turn: -5 stored, 5 gives 10.
  EXPECT_EQ(get_pitch_offset(10), 0.0f);
  EXPECT_EQ(get_pitch_offset(4), 6.0f);
  EXPECT_EQ(get_pitch_offset(50), 0.0f);
  EXPECT_EQ(get_pitch_offset(60), 10.0f);
  EXPECT_EQ(get_roll_offset(-5), 0.0f);
  EXPECT_EQ(get_roll_offset(5), 10.0f);
}

TEST_F(Sensors, ReportedBitsAreClearedAndLaterOnesKept) {
  sensors::raise_alarm_bits(sensors::kAlarmFall);
  uint8_t bits = 0;
  ASSERT_EQ(get_alarm_info_t(&bits), 1);
  EXPECT_EQ(bits, sensors::kAlarmFall);
  // Raised between the report and the clear: kept for the next report.
  sensors::raise_alarm_bits(sensors::kAlarmMove);
  EXPECT_EQ(clear_alarm_info_t(), 1);
  EXPECT_EQ(alarm_bits(), sensors::kAlarmMove);
  // Reading move again makes it the reported set, so this clear empties the byte.
  EXPECT_EQ(clear_alarm_info_t(), 1);
  EXPECT_EQ(alarm_bits(), 0);
  // A second clear without a report clears nothing.
  sensors::raise_alarm_bits(sensors::kAlarmFall);
  // The last report, just above, saw no bits, so neither clear touches the fall raised after it.
  EXPECT_EQ(clear_alarm_info_t(), 1);
  EXPECT_EQ(clear_alarm_info_t(), 1);
  EXPECT_EQ(alarm_bits(), sensors::kAlarmFall);
  // A null output gives 0.
  EXPECT_EQ(get_alarm_info_t(nullptr), 0);
}

// Events reach the callback as name and value and are kept as "name=value" in order, so a whole
// sequence can be compared; the callback returns 1.
std::vector<std::string> g_events;
int record_event(const char* name, const char* value) {
  g_events.push_back(std::string(name) + "=" + value);
  return 1;
}

TEST_F(Sensors, AlarmReportsKeepTheirPaceOnTheSteadyClock) {
  ManualSteadyClock clock;
  // Only the event slot of the callbacks is set; the empty set is installed again at the end so
  // later tests do not write into g_events.
  const iot_cb callbacks{nullptr, record_event};
  init_cb(&callbacks);
  g_events.clear();
  // Each step advances the manual clock first and then reports, so each wait is counted from the
  // step before.
  auto after = [&](std::chrono::milliseconds wait, void (*report)() noexcept) {
    clock.advance(wait);
    report();
  };
  after(0ms, post_move_alarm_msg);
  after(5900ms, post_move_alarm_msg);        // within 6 s: nothing
  after(59000ms, post_move_alarm_stop_msg);  // 59 s after the first "motion": nothing
  after(1000ms, post_move_alarm_stop_msg);   // 60 s: "stop"
  after(0ms, post_move_alarm_stop_msg);      // nothing left to stop
  after(0ms, post_move_alarm_msg);           // a new movement goes at once
  // Six seconds after the motion just above the pause has passed, so a second motion goes out; 5.9
  // s earlier was too soon.
  after(6000ms, post_move_alarm_msg);
  EXPECT_EQ(g_events, (std::vector<std::string>{"gsensor=motion", "gsensor=stop", "gsensor=motion",
                                                "gsensor=motion"}));
  g_events.clear();
  after(0ms, post_fall_alarm_normal_msg);  // no fall: nothing
  after(0ms, post_fall_alarm_msg);
  after(179000ms, post_fall_alarm_msg);  // within 180 s: nothing
  after(0ms, post_fall_alarm_normal_msg);
  after(0ms, post_fall_alarm_msg);  // after "normal": at once
  // Exactly 180 s after the fall that followed "normal" is enough for a repeat.
  after(180000ms, post_fall_alarm_msg);
  EXPECT_EQ(g_events, (std::vector<std::string>{"gsensor=fall", "gsensor=normal", "gsensor=fall", "gsensor=fall"}));
  const iot_cb none{nullptr, nullptr};
  init_cb(&none);
}

TEST_F(Sensors, BoardLinesAndSmallEntries) {
  // The LNA line is gpio4: set as an output at 1 with status 1, and disabling writes 0 and sets
  // status 0.
  EXPECT_EQ(init_lna_gpio(), 1);
  EXPECT_EQ(g_lna_status.load(), 1);
  EXPECT_EQ(root_.read("/sys/class/gpio/gpio4/direction"), "out");
  EXPECT_EQ(root_.read("/sys/class/gpio/gpio4/value"), "1");
  EXPECT_EQ(fw_lna_disable(), 1);
  EXPECT_EQ(g_lna_status.load(), 0);
  EXPECT_EQ(root_.read("/sys/class/gpio/gpio4/value"), "0");
  // After the CAN init the export file holds 7 and gpio7 is an output at 1.
  EXPECT_EQ(init_can_gpio(), 1);
  EXPECT_EQ(root_.read("/sys/class/gpio/export"), "7");
  EXPECT_EQ(root_.read("/sys/class/gpio/gpio7/direction"), "out");
  EXPECT_EQ(root_.read("/sys/class/gpio/gpio7/value"), "1");
  EXPECT_EQ(init_lte_gpio(), 1);
  EXPECT_EQ(root_.read("/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode"), "4");

  int level = 0;
  // The level reads 3 after the reset, and the set command replaces it with 7.
  EXPECT_EQ(get_mdm_measure_gsensor_para(&level), 1);
  EXPECT_EQ(level, 3);
  EXPECT_EQ(set_mdm_measure_gsensor_para_cmd(7), 1);
  EXPECT_EQ(get_mdm_measure_gsensor_para(&level), 1);
  EXPECT_EQ(level, 7);
  EXPECT_EQ(iot_set_mcu_locked_mdm(0), 1);
  EXPECT_EQ(m_iot_sensor_type.load(), 0);
  // 5 is stored as sensor type 1, not as 5.
  EXPECT_EQ(iot_set_mcu_locked_mdm(5), 1);
  EXPECT_EQ(m_iot_sensor_type.load(), 1);
  // Without discovery the enable check gives 0; the log threshold setter refuses 0 and takes 3.
  EXPECT_EQ(check_mdm_gsensor_enable(), 0);
  EXPECT_EQ(fw_set_enable_gyroscope_log_output_threshold(0), 0);
  EXPECT_EQ(fw_set_enable_gyroscope_log_output_threshold(3), 1);
}

}  // namespace
