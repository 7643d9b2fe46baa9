#pragma once
// The stand-in for the module's power daemon: it writes wake-up event numbers
// into <root>/tmp/wakemsgid_fifo and keeps the USB fixture nodes the module
// SDK's autosleep reads (<root>/sys/kernel/debug/wakeup_sources, the USB
// controller's online node). The kernel's control nodes the low-power manager
// writes (sys/power/{wake_lock,wake_unlock,autosleep} and
// sys/devices/virtual/android_usb/android0/{enable,dusb}) are named pipes
// the peer reads: every write is recorded with its time (also appended to
// <root>/sim/power-writes.log). The backup-battery state the module's host
// component reports lives in <root>/sim/power.ini. Usable from tests as a
// library; telhub-power-peer runs it for the demo with its control socket
// <root>/sim/power.sock.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  // The last value written to /sys/power/autosleep ("off" before any),
  // counting what the pipe holds at the call.
  std::string autosleep();

  const std::filesystem::path& fifo() const { return fifo_; }

  // One write to a control node. node is the node's short name: "wake_lock",
  // "wake_unlock", "autosleep", "enable", "dusb".
  struct Write {
    std::chrono::system_clock::time_point when;
    std::string node;
    std::string bytes;
  };
  std::vector<Write> writes() const;
  // The writes from the nth on.
  std::vector<Write> writes_from(size_t first) const;
  size_t write_count() const;
  // Waits until the nth write (counted from 0) has come; false on time-out.
  bool wait_writes(size_t count, std::chrono::milliseconds timeout) const;
  // "node=bytes" with trailing zero bytes shown as "+N\\0", for comparisons.
  static std::string show(const Write& write);

  // Knobs of a control node: a pipe (the default), missing, or a directory
  // in its place (it cannot be opened for writing).
  enum class NodeForm { pipe, missing, directory };
  void set_node(std::string_view node, NodeForm form);
  // The whole sys/power directory removed, or brought back with its pipes.
  void set_power_dir(bool present);

  // sim/power.ini: [Power] BackupMv and OnBackup.
  void set_backup(bool on_backup, int millivolts = 3900);

  std::string control(std::string_view command);

 private:
  void reader();
  void open_node(const std::string& node);
  void close_node(const std::string& node);
  std::filesystem::path node_path(std::string_view node) const;
  void record(const std::string& node, std::string bytes);

  std::filesystem::path root_;
  std::filesystem::path fifo_;
  int fd_ = -1;
  bool usb_online_ = true;
  int usb_wakelock_ = 0;
  bool on_backup_ = false;
  int backup_mv_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, int> node_fds_;  // guarded by mutex_
  std::vector<Write> writes_;            // guarded by mutex_
  std::string autosleep_ = "off";        // guarded by mutex_
  std::map<int, std::string> watches_;   // guarded by mutex_: inotify watch -> node
  int notify_ = -1;
  int wake_[2] = {-1, -1};
  bool stop_ = false;  // guarded by mutex_
  std::thread reader_;
  std::unique_ptr<ControlServer> control_;
};

}  // namespace telhub::sim
