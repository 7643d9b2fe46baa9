/*
 * Builds a fake sysfs tree below root with an accelerometer and a gyroscope input device, and
 * keeps their value files updated from a scripted motion. counts_for turns the pose from pose_at
 * into raw counts using the range the host wrote into acc_range and gyro_range. A runner thread
 * rewrites the values every 10 ms while running, and setters change devices, overrides, missing or
 * unreadable files and the temperature. Every setter and the runner hold mutex_, so lay_out and
 * write_values never run at the same time. Most setters call lay_out and then write_values again
 * at the last shown time.
 */
#include "imu/imu_peer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace telhub::sim {

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
// Device numbers 0 to 3 are laid out; each one that is not the accelerometer or gyroscope gets its
// name from kOtherNames by index.
constexpr int kSearched = 4;

const char* const kAccelFiles[] = {"acc_value", "temperature", "acc_range", "enable",
                                   "anymot_threshold", "anymot_duration", "acc_odr"};
const char* const kGyroFiles[] = {"gyro_value", "gyro_range", "gyro_enable", "gyro_odr"};
const char* const kOtherNames[] = {"qpnp_pon", "gpio-keys", "hbtp_vm", "qwerty"};

// Counts for one g on each axis; ranges other than 1 to 3, including the fallback 0, use the
// default.
double acc_counts(int range) {
  switch (range) {
    case 1: return 8192;
    case 2: return 4096;
    case 3: return 2048;
    default: return 16384;
  }
}

// Counts per unit of rate in rad/s by gyro range; any other value, 0 included, takes the default.
double gyro_counts(int range) {
  switch (range) {
    case 1: return 32.768 * 360 / 6.283;
    case 2: return 65.536 * 360 / 6.283;
    case 3: return 131.072 * 360 / 6.283;
    case 4: return 262.144 * 360 / 6.283;
    default: return 938.7618;
  }
}

// Small repeatable noise: a hash of the step and the axis, in [-span, span].
int noise(int64_t step, int axis, int span) {
  // The result depends only on step and axis, so the same instant always gives the same noise.
  uint32_t h = static_cast<uint32_t>(step) * 2654435761u ^ static_cast<uint32_t>(axis + 1) * 40503u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<int>(h % static_cast<uint32_t>(2 * span + 1)) - span;
}

// Writing to a hidden file and renaming it over the target means a reader sees either the old
// content or the new, never a partial one; if the rename fails, the old content stays.
void write_whole(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".new");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
}

// In place, in two pieces with a pause between: a reader may see the first.
void write_torn(const fs::path& path, const std::string& text) {
  // Truncates and writes in place with no temporary file, so a read between the two writes sees an
  // empty file or only the first half.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const size_t half = text.size() / 2;
  ssize_t ignored = ::write(fd, text.data(), half);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ignored = ::write(fd, text.data() + half, text.size() - half);
  (void)ignored;
  ::close(fd);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Unknown names give nothing; motion_name maps back, and any value it does not know is reported as
// "still".
std::optional<Motion> motion_named(std::string_view name) {
  if (name == "still") return Motion::still;
  if (name == "walk") return Motion::walk;
  if (name == "fall") return Motion::fall;
  if (name == "shake") return Motion::shake;
  return std::nullopt;
}

const char* motion_name(Motion motion) {
  switch (motion) {
    case Motion::walk: return "walk";
    case Motion::fall: return "fall";
    case Motion::shake: return "shake";
    default: return "still";
  }
}

// Only roll and roll rate are set here; rates are in rad/s.
Pose pose_at(Motion motion, double t) {
  Pose pose;
  switch (motion) {
    case Motion::still: break;
    // One sway per second: roll follows 8 sin(2πt) degrees, and the rate is its derivative.
    case Motion::walk:
      pose.roll_deg = 8.0 * std::sin(2 * kPi * t);
      pose.roll_rate = 8.0 * 2 * kPi * std::cos(2 * kPi * t) * kDeg;
      break;
    // Level until 1.0 s, then rolls to 85° over 0.1 s at 850°/s, then holds 85° with zero rate.
    case Motion::fall:
      if (t >= 1.1) {
        pose.roll_deg = 85.0;
      } else if (t >= 1.0) {
        pose.roll_deg = 85.0 * (t - 1.0) / 0.1;
        pose.roll_rate = 850.0 * kDeg;
      }
      break;
    // Roll jumps between 0° and 80° every half second with the rate left at zero.
    case Motion::shake: {
      const double phase = t - std::floor(t);
      pose.roll_deg = phase < 0.5 ? 0.0 : 80.0;
      break;
    }
  }
  return pose;
}

Counts counts_for(Motion motion, double t, int acc_range, int gyro_range) {
  const Pose pose = pose_at(motion, t);
  // Gravity with the given pitch (about y, x = -tan pitch * z) and roll
  // (about x, y = tan roll * z), one g long.
  const double tp = std::tan(pose.pitch_deg * kDeg);
  const double tr = std::tan(pose.roll_deg * kDeg);
  // Normalising gives a vector of length one; still gives g = {0, 0, 1}, so acc z is 16384 counts
  // at the default range.
  const double z = 1.0 / std::sqrt(1.0 + tp * tp + tr * tr);
  const double g[3] = {-tp * z, tr * z, z};
  const double per_g = acc_counts(acc_range);
  const double per_unit = gyro_counts(gyro_range);
  const double rate[3] = {pose.pitch_rate, pose.roll_rate, 0.0};
  // One noise step per 10 ms of t, matching the runner's period.
  const int64_t step = std::llround(t * 100.0);
  // Only the still script is noisy, ±6 accel counts and ±3 gyro counts; the other scripts are
  // exact.
  const int acc_noise = motion == Motion::still ? 6 : 0;
  const int gyro_noise = motion == Motion::still ? 3 : 0;
  Counts counts{};
  for (int axis = 0; axis < 3; ++axis) {
    counts.acc[axis] = static_cast<int>(std::lround(g[axis] * per_g)) + (acc_noise ? noise(step, axis, acc_noise) : 0);
    counts.gyro[axis] =
        static_cast<int>(std::lround(rate[axis] * per_unit)) + (gyro_noise ? noise(step, axis + 3, gyro_noise) : 0);
  }
  return counts;
}

// The tree exists and holds values before the runner and the control socket start.
ImuPeer::ImuPeer(fs::path root, bool control, int accel, int gyro) : root_(std::move(root)), accel_(accel), gyro_(gyro) {
  {
    std::lock_guard lock(mutex_);
    lay_out();
    write_values(0);
  }
  thread_ = std::thread([this] { runner(); });
  if (control) {
    control_ = std::make_unique<ControlServer>(root_ / "sim" / "imu.sock",
                                               [this](std::string_view command) { return this->control(command); });
  }
}

// Closing the control socket first means no command can arrive while the runner is being stopped.
ImuPeer::~ImuPeer() {
  control_.reset();
  quit_ = true;
  if (thread_.joinable()) thread_.join();
}

fs::path ImuPeer::device_dir(int n) const {
  return root_ / "sys/devices/virtual/input" / ("input" + std::to_string(n));
}

// Any name that is not a gyro file counts as an accelerometer file, so an unknown name such as
// "name" resolves below the accelerometer's device.
bool ImuPeer::is_accel_file(const std::string& file) const {
  for (const char* name : kGyroFiles) {
    if (file == name) return false;
  }
  return true;
}

fs::path ImuPeer::file_path(const std::string& file) const {
  return device_dir(is_accel_file(file) ? accel_ : gyro_) / file;
}

// The whole input tree is rebuilt each time, so a device renumbering leaves no stale directories.
void ImuPeer::lay_out() {
  std::error_code ec;
  fs::remove_all(root_ / "sys/devices/virtual/input", ec);
  fs::create_directories(root_ / "sys/devices/virtual/input");
  fs::create_directories(root_ / "sim");
  for (int n = 0; n < kSearched; ++n) {
    if (n == accel_ || n == gyro_) continue;
    fs::create_directories(device_dir(n));
    write_whole(device_dir(n) / "name", std::string(kOtherNames[n]) + "\n");
  }
  auto device = [&](int n, const char* name, auto& files) {
    fs::create_directories(device_dir(n));
    write_whole(device_dir(n) / "name", std::string(name) + "\n");
    for (const char* file : files) {
      if (!fs::exists(device_dir(n) / file)) write_whole(device_dir(n) / file, "0\n");
    }
  };
  // A missing device gets no directory at all; put() then skips writes to its files.
  if (missing_ != "accel") device(accel_, "icm42607_accel", kAccelFiles);
  if (missing_ != "gyro") device(gyro_, "mi220_gyro", kGyroFiles);
  // Replacing the file with a directory of the same name makes every read of it fail.
  if (!unreadable_.empty()) {
    fs::remove(file_path(unreadable_), ec);
    fs::create_directories(file_path(unreadable_), ec);
  }

  // The driver's power switch, the GPIO lines and the amplifier mode.
  fs::create_directories(root_ / "sys/bus/i2c/drivers/bmi160");
  fs::create_directories(root_ / "sys/bus/platform/drivers/mdm9607-asoc-tomtom");
  fs::create_directories(root_ / "sys/class/gpio/gpio4");
  fs::create_directories(root_ / "sys/class/gpio/gpio7");
  // These files sit outside the rebuilt tree and are created only when absent, so values the host
  // wrote into them survive a lay_out.
  for (const char* file : {"sys/bus/i2c/drivers/bmi160/codec_power", "sys/class/gpio/export",
                           "sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode"}) {
    if (!fs::exists(root_ / file)) write_whole(root_ / file, "");
  }
  for (const char* line : {"gpio4", "gpio7"}) {
    for (const char* file : {"direction", "value"}) {
      const fs::path path = root_ / "sys/class/gpio" / line / file;
      if (!fs::exists(path)) write_whole(path, file == std::string("direction") ? "in\n" : "0\n");
    }
  }
}

// Reads the range the host wrote; an empty or non-numeric file gives fallback. For example, "2\n"
// gives 2.
int ImuPeer::range_of(const std::string& file, int fallback) const {
  const std::string text = slurp(file_path(file));
  try {
    return text.empty() ? fallback : std::stoi(text);
  } catch (...) {
    return fallback;
  }
}

void ImuPeer::put(const std::string& file, const std::string& text) {
  // The unreadable file stays a directory and is never written.
  if (file == unreadable_) return;
  const fs::path path = file_path(file);
  if (!fs::is_directory(path.parent_path())) return;
  // An override from set_value replaces every computed value for that file.
  const auto fixed = fixed_.find(file);
  const std::string& shown = fixed != fixed_.end() ? fixed->second : text;
  if (torn_) {
    write_torn(path, shown);
  } else {
    write_whole(path, shown);
  }
}

// shown_t_ keeps the last time shown, so setters can write the same instant again after changing
// the tree.
void ImuPeer::write_values(double t) {
  shown_t_ = t;
  const Counts counts = counts_for(motion_, t, range_of("acc_range", 0), range_of("gyro_range", 0));
  char text[96];
  std::snprintf(text, sizeof text, "%d %d %d\n", counts.acc[0], counts.acc[1], counts.acc[2]);
  put("acc_value", text);
  std::snprintf(text, sizeof text, "%d %d %d\n", counts.gyro[0], counts.gyro[1], counts.gyro[2]);
  put("gyro_value", text);
  // Without a raw value, the temperature text is not valid hex; with a raw value of 0x12 it reads
  // "0x0012".
  if (temperature_) {
    std::snprintf(text, sizeof text, "0x%04x\n", *temperature_);
  } else {
    std::snprintf(text, sizeof text, "0xzz\n");
  }
  put("temperature", text);
}

// Shows t = 0 at once; the runner restarts its clock when it sees the new motion.
void ImuPeer::set_motion(Motion motion) {
  std::lock_guard lock(mutex_);
  motion_ = motion;
  write_values(0);
}

void ImuPeer::show(double t) {
  std::lock_guard lock(mutex_);
  write_values(t);
}

void ImuPeer::run(bool on) { running_ = on; }

// Its own copy of the motion lets it notice a change and restart time at zero, like a new start of
// running.
void ImuPeer::runner() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  Motion motion = Motion::still;
  bool was_running = false;
  while (!quit_) {
    if (running_) {
      std::lock_guard lock(mutex_);
      if (!was_running || motion != motion_) start = Clock::now();
      motion = motion_;
      write_values(std::chrono::duration<double>(Clock::now() - start).count());
    }
    was_running = running_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Renumbering rebuilds the tree, which resets every device file except the values written again
// here.
void ImuPeer::set_devices(int accel, int gyro) {
  std::lock_guard lock(mutex_);
  accel_ = accel;
  gyro_ = gyro;
  lay_out();
  write_values(shown_t_);
}

void ImuPeer::set_missing(std::string_view which) {
  std::lock_guard lock(mutex_);
  missing_ = std::string(which);
  lay_out();
  write_values(shown_t_);
}

// With text the override is written at once; without it the computed value is written back.
void ImuPeer::set_value(const std::string& file, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (text) {
    fixed_[file] = *text;
  } else {
    fixed_.erase(file);
  }
  // No write happens when the file's device directory is missing.
  const fs::path path = file_path(file);
  if (text && fs::is_directory(path.parent_path())) write_whole(path, *text);
  if (!text) write_values(shown_t_);
}

void ImuPeer::set_unreadable(const std::string& file) {
  std::lock_guard lock(mutex_);
  unreadable_ = file;
  lay_out();
  write_values(shown_t_);
}

void ImuPeer::set_torn(bool torn) {
  std::lock_guard lock(mutex_);
  torn_ = torn;
}

void ImuPeer::set_temperature(std::optional<uint32_t> raw) {
  std::lock_guard lock(mutex_);
  temperature_ = raw;
  write_values(shown_t_);
}

// A name containing a slash is read relative to root, for example "sys/class/gpio/gpio4/value";
// other names are device files.
std::string ImuPeer::read(const std::string& file) const {
  std::lock_guard lock(mutex_);
  if (file.find('/') != std::string::npos) return slurp(root_ / file);
  return slurp(file_path(file));
}

std::string ImuPeer::control(std::string_view command) {
  std::vector<std::string> words;
  {
    std::istringstream in{std::string(command)};
    for (std::string word; in >> word;) words.push_back(word);
  }
  // Answers start with "ok" or "error"; invalid numbers turn into an "error" answer through the
  // catch below.
  if (words.empty()) return "error empty command";
  const std::string& verb = words[0];
  try {
    if (verb == "script" && words.size() == 2) {
      const std::optional<Motion> motion = motion_named(words[1]);
      if (!motion) return "error unknown script";
      set_motion(*motion);
      return "ok";
    }
    if (verb == "run" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
      run(words[1] == "on");
      return "ok";
    }
    if (verb == "devices" && words.size() == 3) {
      set_devices(std::stoi(words[1]), std::stoi(words[2]));
      return "ok";
    }
    if (verb == "missing" && words.size() == 2 &&
        (words[1] == "accel" || words[1] == "gyro" || words[1] == "none")) {
      set_missing(words[1] == "none" ? "" : words[1]);
      return "ok";
    }
    if (verb == "value" && words.size() >= 3) {
      if (words.size() == 3 && words[2] == "off") {
        set_value(words[1], std::nullopt);
      } else {
        // The text is everything after the file name and one separator, without a newline added;
        // "value acc_value 1 2 3" stores "1 2 3".
        const size_t at = command.find(words[1]) + words[1].size() + 1;
        set_value(words[1], std::string(command.substr(at)));
      }
      return "ok";
    }
    if (verb == "unreadable" && words.size() == 2) {
      set_unreadable(words[1] == "none" ? "" : words[1]);
      return "ok";
    }
    if (verb == "torn" && words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
      set_torn(words[1] == "on");
      return "ok";
    }
    if (verb == "temperature" && words.size() == 2) {
      if (words[1] == "bad") {
        set_temperature(std::nullopt);
      } else {
        // Base 0 takes "0x" hex, a leading 0 as octal, or decimal.
        set_temperature(static_cast<uint32_t>(std::stoul(words[1], nullptr, 0)));
      }
      return "ok";
    }
    // Trailing CR and LF are stripped so the answer stays on one line.
    if (verb == "read" && words.size() == 2) {
      std::string text = read(words[1]);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      return "ok " + text;
    }
    // Reads the state under the same lock the setters take.
    if (verb == "state" && words.size() == 1) {
      std::lock_guard lock(mutex_);
      return std::string("script=") + motion_name(motion_) + " run=" + (running_ ? "on" : "off") +
             " accel=" + std::to_string(accel_) + " gyro=" + std::to_string(gyro_) +
             " missing=" + (missing_.empty() ? "none" : missing_) +
             " torn=" + (torn_ ? "on" : "off") + " t=" + std::to_string(shown_t_);
    }
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
  return "error unknown command";
}

}  // namespace telhub::sim
