#pragma once
// The inertial sensor's stand-in: the two input devices' sysfs directories
// under <root>/sys/devices/virtual/input/input<N>/ (accelerometer: name,
// acc_value, temperature, acc_range, enable, anymot_threshold,
// anymot_duration, acc_odr; gyroscope: name, gyro_value, gyro_range,
// gyro_enable, gyro_odr), the driver's codec_power, the GPIO export and the
// lines 4 and 7, and the amplifier mode file. Value files are written whole
// (temporary file, rename), so a reader sees one value or the next.
//
// Motion scripts give the values at a script time t (seconds):
//   still  flat, a few counts of noise
//   walk   roll 8 sin(2 pi t) degrees (walking the bike, 1 Hz)
//   fall   flat until 1 s, then roll 0 -> 85 degrees over 100 ms and lying there
//   shake  roll 0 degrees for the first half of each second, 80 for the second
// The gyroscope gives the script's rate in rad/s, pitch rate on x, roll rate
// on y, in the counts of its range; the accelerometer gives gravity in the
// counts of its range.
//
// Tests drive it as a library (show(t) writes the values of time t); with
// run() a thread writes the values of the time since the script started
// every 10 ms. Control (also <root>/sim/imu.sock, one line in, one out):
//   script still|walk|fall|shake   the script, from its time 0
//   run on|off                     values follow real time (or stand)
//   devices <accel> <gyro>         device numbers (4 and above: not searched)
//   missing accel|gyro|none        one device's directory is absent
//   value <file> <text...>         the file holds this text until `value <file> off`
//   unreadable <file>|none         the file is a directory (cannot be read)
//   torn on|off                    values are written in place in two pieces
//   temperature <raw>|bad          the temperature register ("0x%04x") or "0xzz"
//   read <file>                    what the box wrote into a file
//   state                          one line of key=value
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/control_socket.hpp"

namespace telhub::sim {

enum class Motion { still, walk, fall, shake };
std::optional<Motion> motion_named(std::string_view name);
const char* motion_name(Motion motion);

// Tilt in degrees and rates in rad/s of a script at time t.
struct Pose {
  double pitch_deg = 0;
  double roll_deg = 0;
  double pitch_rate = 0;
  double roll_rate = 0;
};
Pose pose_at(Motion motion, double t);

// The counts the sensor shows for a pose, noise included (noise is a
// function of the step number, so a run can be repeated).
struct Counts {
  int acc[3];
  int gyro[3];
};
Counts counts_for(Motion motion, double t, int acc_range, int gyro_range);

class ImuPeer {
 public:
  // Lays out the files with the accelerometer on input<accel> and the
  // gyroscope on input<gyro> (other numbers below 4 get unrelated devices),
  // still, at rest; with control also listens on <root>/sim/imu.sock.
  explicit ImuPeer(std::filesystem::path root, bool control = false, int accel = 1, int gyro = 3);
  ~ImuPeer();
  ImuPeer(const ImuPeer&) = delete;
  ImuPeer& operator=(const ImuPeer&) = delete;

  void set_motion(Motion motion);
  // Writes the values of script time t.
  void show(double t);
  // Values follow real time from the script's start on a thread of its own.
  void run(bool on);

  void set_devices(int accel, int gyro);
  // "accel", "gyro" or "" (both present).
  void set_missing(std::string_view which);
  // A fixed text in a value file (nothing: back to the script's values).
  void set_value(const std::string& file, std::optional<std::string> text);
  void set_unreadable(const std::string& file);  // "" for none
  void set_torn(bool torn);
  void set_temperature(std::optional<uint32_t> raw);  // nothing: "0xzz"

  // A file of either device (as the box left it), "" when missing.
  std::string read(const std::string& file) const;
  std::filesystem::path device_dir(int n) const;
  std::filesystem::path file_path(const std::string& file) const;

  std::string control(std::string_view command);

 private:
  void lay_out();                       // under mutex_
  void write_values(double t);          // under mutex_
  void put(const std::string& file, const std::string& text);  // under mutex_
  bool is_accel_file(const std::string& file) const;
  int range_of(const std::string& file, int fallback) const;
  void runner();

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  Motion motion_ = Motion::still;
  int accel_ = 1;
  int gyro_ = 3;
  std::string missing_;
  std::map<std::string, std::string> fixed_;
  std::string unreadable_;
  bool torn_ = false;
  std::optional<uint32_t> temperature_ = 0xFFFF;
  double shown_t_ = 0;

  std::atomic<bool> running_{false};
  std::atomic<bool> quit_{false};
  std::thread thread_;
  std::unique_ptr<ControlServer> control_;
};

}  // namespace telhub::sim
