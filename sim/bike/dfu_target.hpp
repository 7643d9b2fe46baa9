#pragma once
// The BLE chip's bootloader behind the MCU (node 7) on ttyHSL2, as the box
// meets it during a BLE module update: SLIP frames carrying the serial DFU
// requests (ping, receipt notifications, MTU, select, create, write,
// checksum, execute, 0x0C back to the application). It checks what a real
// target checks: no write beyond the created size, offset and CRC-32 over
// all data received, no execute of an incomplete object. Each executed
// image is written whole to <root>/sim/ble/<kind>.bin, the kind read from
// the start of the init packet ("application", "bootloader", "softdevice",
// "softdevice_bootloader"; anything else is "image").
//
// Knobs (node 7 <knob> ...):
//   dfu-mtu <n>                the MTU reported (default 131)
//   dfu-max <n>                maximum data object size (default 4096)
//   dfu-ping-from <n>          pings answered from the n-th on (default 1)
//   dfu-badcrc on|off          checksum answers carry a wrong CRC
//   dfu-badoffset on|off       checksum answers carry a wrong offset
//   dfu-result <n> <hex>|off   the n-th request of a session gets this result
//                              (one byte, or two: result and extended code)
//   dfu-silent on|off          the bootloader answers nothing
//   dfu-big on|off             every answer is 200 bytes long
//   dfu-reset-after <n>|off    the chip restarts into its application after
//                              n data bytes of an image
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telhub::sim::bike {

class DfuTarget {
 public:
  explicit DfuTarget(std::filesystem::path root);

  // The application switched to the bootloader: a fresh session.
  void enter();
  bool active() const;
  // Bytes from the box while active: the encoded answers to send back.
  std::vector<std::string> on_bytes(std::string_view bytes);

  std::string knob(const std::vector<std::string>& words);
  // dfu.* items of `state`.
  std::string state() const;

  // What the target saw, one line per request in order ("create 2 4096",
  // "write 64", "execute 1", "image application 10000", "ping 1", ...), with
  // the time of each completed image.
  std::vector<std::string> events() const;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> images() const;
  size_t violations() const;

 private:
  std::optional<std::string> handle(const std::string& request);  // under mutex_
  std::string answer(uint8_t opcode, std::string_view data);       // under mutex_
  void leave();                                                    // under mutex_

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  bool active_ = false;
  std::string pending_;  // raw bytes of the frame being received
  // settings
  uint16_t mtu_ = 131;
  uint32_t max_size_ = 4096;
  int ping_from_ = 1;
  bool badcrc_ = false;
  bool badoffset_ = false;
  int result_at_ = 0;
  std::string result_code_;
  bool silent_ = false;
  bool big_ = false;
  std::optional<size_t> reset_after_;
  // the session
  int requests_ = 0;
  int pings_ = 0;
  int object_type_ = 0;
  uint32_t object_size_ = 0;
  uint32_t object_received_ = 0;
  std::string command_;   // the init packet received
  std::string image_;     // data of the current image, executed objects and the one open
  size_t image_committed_ = 0;
  std::string kind_ = "image";
  size_t violations_ = 0;
  std::vector<std::string> events_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> images_;
};

}  // namespace telhub::sim::bike
