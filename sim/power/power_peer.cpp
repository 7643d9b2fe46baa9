#include "power/power_peer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace telhub::sim {
namespace {

void write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

PowerPeer::PowerPeer(std::filesystem::path root, bool control)
    : root_(std::move(root)), fifo_(root_ / "tmp" / "wakemsgid_fifo") {
  std::filesystem::create_directories(fifo_.parent_path());
  struct stat st {};
  if (::stat(fifo_.c_str(), &st) != 0 && ::mkfifo(fifo_.c_str(), 0777) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + fifo_.string());
  }
  // Read-write: writing never waits for a reader, and what is written waits
  // in the pipe until the SDK reads it.
  fd_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + fifo_.string());
  set_usb_online(true);
  set_usb_wakelock(0);
  write_file(root_ / "sys" / "power" / "autosleep", "off");
  if (control) {
    control_ = std::make_unique<ControlServer>(root_ / "sim" / "power.sock",
                                               [this](std::string_view command) { return this->control(command); });
  }
}

PowerPeer::~PowerPeer() {
  control_.reset();
  if (fd_ >= 0) ::close(fd_);
}

bool PowerPeer::wake(int event) { return write_raw(std::to_string(event) + "\n"); }

bool PowerPeer::write_raw(std::string_view bytes) {
  return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void PowerPeer::set_usb_online(bool online) {
  usb_online_ = online;
  write_file(root_ / "sys" / "devices" / "78d9000.usb" / "power_supply" / "usb" / "online", online ? "1\n" : "0\n");
}

void PowerPeer::set_usb_wakelock(int value) {
  usb_wakelock_ = value;
  std::ostringstream text;
  text << "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since\ttotal_time\n"
       << "eventpoll\t\t10\t10\t0\t0\t0\t3\n"
       << "msm_otg\t\t1\t1\t0\t0\t" << value << "\t1000\n";
  write_file(root_ / "sys" / "kernel" / "debug" / "wakeup_sources", text.str());
}

std::string PowerPeer::autosleep() const {
  std::ifstream in(root_ / "sys" / "power" / "autosleep", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string PowerPeer::control(std::string_view command) {
  std::istringstream in{std::string(command)};
  std::string verb;
  in >> verb;
  if (verb == "wake") {
    int event = 0;
    if (!(in >> event)) return "error usage: wake N";
    return wake(event) ? "ok" : "error pipe full";
  }
  if (verb == "raw") {
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    std::string bytes;
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size() && rest[i + 1] == 'n') {
        bytes += '\n';
        ++i;
      } else {
        bytes += rest[i];
      }
    }
    return write_raw(bytes) ? "ok" : "error pipe full";
  }
  if (verb == "usb") {
    std::string what;
    int value = 0;
    if (!(in >> what >> value)) return "error usage: usb online 0|1, usb lock N";
    if (what == "online") set_usb_online(value != 0);
    else if (what == "lock") set_usb_wakelock(value);
    else return "error usage: usb online 0|1, usb lock N";
    return "ok";
  }
  if (verb == "state") {
    std::string sleep = autosleep();
    while (!sleep.empty() && (sleep.back() == '\n' || sleep.back() == '\r')) sleep.pop_back();
    return "usb_online=" + std::to_string(usb_online_) + " usb_lock=" + std::to_string(usb_wakelock_) +
           " autosleep=" + (sleep.empty() ? "-" : sleep);
  }
  return "error unknown command: " + std::string(command);
}

}  // namespace telhub::sim
