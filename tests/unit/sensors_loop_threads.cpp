// The sensor loop's thread against the IMU peer running in real time: a
// shaken box raises the fall bit while the telemetry side reports and clears
// and other threads read records and change settings; a second start while
// the loop runs starts nothing; a stop wakes the loop from its first wait and
// waits for it; the filters outlive a stop and start; without devices there is
// no loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "imu/imu_peer.hpp"
#include "sensors/sensor_handle.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using telhub::sim::ImuPeer;
using telhub::sim::Motion;
namespace sensors = telhub::sensors;

class SensorLoop : public ::testing::Test {
 protected:
  void SetUp() override { sensors::reset_for_test(); }
  void TearDown() override {
    sensor_handle_thread_destroy();
    sensors::reset_for_test();
  }
  WorkingRoot root_;
  ImuPeer imu_{root_.root()};
};

TEST_F(SensorLoop, ShakenBoxIsReportedWhileOthersReadAndSet) {
  ManualSteadyClock clock;  // the first 10 s and the periods pass at once
  imu_.set_motion(Motion::shake);
  imu_.run(true);
  ASSERT_EQ(sensor_mdm_init(), 1);
  EXPECT_EQ(sensor_handle_thread_create(), 0) << "a second loop";
  EXPECT_EQ(load_sensor_loop(), 0);

  std::atomic<bool> done{false};
  std::atomic<int> reported{0};
  // The telemetry side: report, then clear what was reported.
  std::thread telemetry([&] {
    while (!done) {
      uint8_t bits = 0;
      get_alarm_info_t(&bits);
      if (bits & sensors::kAlarmFall) ++reported;
      clear_alarm_info_t();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Readers and setters on other threads.
  std::thread others([&] {
    while (!done) {
      gsensor_info_t record{};
      get_mdm_measure_gsensor_info(&record);
      fw_gsensor_set_measure_range(0);
      fw_gyroscope_set_measure_range(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_TRUE(eventually([&] { return reported > 0; }, 60s));
  done = true;
  telemetry.join();
  others.join();
  EXPECT_EQ(sensor_handle_thread_destroy(), 1);
  EXPECT_FALSE(std::isnan(KalmanX.angle));
}

TEST_F(SensorLoop, StopWakesTheLoopAndTheFiltersOutliveIt) {
  // Filters with a history, then a loop on the real clock that is stopped
  // during its first wait: no pass ran, nothing was reset.
  imu_.set_motion(Motion::walk);
  ASSERT_EQ(sensor_mdm_init(), 1);
  ASSERT_EQ(sensor_handle_thread_destroy(), 1);
  for (int i = 0; i < 7; ++i) {
    imu_.show(0.1 * i);
    ASSERT_TRUE(sensors::sensor_pass());
  }
  const kalman_t pitch = KalmanY;
  const kalman_t roll = KalmanX;
  EXPECT_EQ(sensor_handle_thread_create(), 1);
  EXPECT_EQ(sensor_handle_thread_create(), 0);
  EXPECT_EQ(sensor_handle_thread_destroy(), 1);
  EXPECT_EQ(sensor_handle_thread_destroy(), 1) << "nothing left to stop";
  EXPECT_EQ(std::memcmp(&pitch, &KalmanY, sizeof pitch), 0);
  EXPECT_EQ(std::memcmp(&roll, &KalmanX, sizeof roll), 0);
}

TEST_F(SensorLoop, DevicesOutOfReachStartNoLoop) {
  ManualSteadyClock clock;
  imu_.set_devices(4, 5);
  imu_.set_motion(Motion::shake);
  imu_.run(true);
  EXPECT_EQ(sensor_mdm_init(), 0);
  EXPECT_EQ(sensor_handle_thread_create(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  uint8_t bits = 0xFF;
  get_alarm_info_t(&bits);
  EXPECT_EQ(bits, 0);
  EXPECT_FALSE(root_.exists("/sys/devices/virtual/input/input255"));
}

}  // namespace
