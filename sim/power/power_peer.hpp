#pragma once
// The stand-in for the module's power daemon: it writes wake-up event numbers
// into <root>/tmp/wakemsgid_fifo and keeps the USB fixture nodes the module
// SDK's autosleep reads (<root>/sys/kernel/debug/wakeup_sources, the USB
// controller's online node, /sys/power/autosleep). Usable from tests as a
// library; telhub-power-peer runs it for the demo with its control socket
// <root>/sim/power.sock.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/control_socket.hpp"

namespace telhub::sim {

class PowerPeer {
 public:
  // Creates the pipe (mode 0777) and the fixture nodes (USB online, no USB
  // wake lock, autosleep "off"); with control true also listens on
  // <root>/sim/power.sock.
  explicit PowerPeer(std::filesystem::path root, bool control = false);
  ~PowerPeer();
  PowerPeer(const PowerPeer&) = delete;
  PowerPeer& operator=(const PowerPeer&) = delete;

  // Writes the event number as decimal text and a line end.
  bool wake(int event);
  // Writes bytes as they are ("6\n6\n", "x").
  bool write_raw(std::string_view bytes);

  void set_usb_online(bool online);
  // The USB controller's wake-lock column (the sixth of its msm_otg line).
  void set_usb_wakelock(int value);
  std::string autosleep() const;

  const std::filesystem::path& fifo() const { return fifo_; }

  std::string control(std::string_view command);

 private:
  std::filesystem::path root_;
  std::filesystem::path fifo_;
  int fd_ = -1;
  bool usb_online_ = true;
  int usb_wakelock_ = 0;
  std::unique_ptr<ControlServer> control_;
};

}  // namespace telhub::sim
