// Fuzz target: arbitrary bytes from the MCU's line, cut by the MCU link's
// framer; bus frames go to the link's receive handler (the app's and the
// MCU's message set, the relay to the lock link), '^' frames to their routes
// (MAC answer, the phone's messages), and the input also goes whole into
// the BLE message queue. What the box sends back is captured in memory and
// must be whole: BLE packages around valid frames, valid frames for the lock
// link. The battery record keeps only voltages the MCU may report.
//
// The first byte chooses how the input is read: bit 0 clear, all of it as
// raw line bytes; set, the rest as a list of frames (a kind byte: even a bus
// frame of destination, source, id, group, data length, data; odd a '^'
// frame of command, payload length, payload) sealed with their CRCs, so the
// handlers see more than the few frames whose CRC a mutation keeps.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "bikebus/bt_handle.hpp"
#include "bikebus/bus_frame.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "common/zavo_common.hpp"
#include "core/dev_ops.hpp"

namespace {

using telhub::bikebus::kFrameOverhead;
using telhub::bikebus::kMaxFrame;
using telhub::bikebus::McuFramer;

void require(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::vector<uint8_t>> g_to_lock;
std::vector<std::vector<uint8_t>> g_to_ble;

int capture_lock(const uint8_t* data, int length) {
  require(data != nullptr && length > 0);
  g_to_lock.emplace_back(data, data + length);
  return length;
}

int capture_ble(const uint8_t* data, int length) {
  require(data != nullptr && length > 0);
  g_to_ble.emplace_back(data, data + length);
  return length;
}

dev_opencpu_t g_table;

bool whole_frame(std::span<const uint8_t> frame) {
  return frame.size() <= kMaxFrame && telhub::bikebus::frame_is_valid(frame);
}

void drain(McuFramer& framer) {
  for (auto event = framer.next(); event != McuFramer::Event::none; event = framer.next()) {
    if (event == McuFramer::Event::bad) continue;
    const auto frame = framer.frame();
    if (event == McuFramer::Event::bus) {
      require(telhub::bikebus::frame_is_valid(frame));
      dev_bluetooth_recv_handler(frame.data(), static_cast<int>(frame.size()));
    } else {
      require(telhub::bikebus::caret_frame_valid(frame));
      telhub::bikebus::route_mcu_frame(frame.data(), frame.size());
    }
  }
}

void feed(McuFramer& framer, std::span<const uint8_t> bytes) {
  for (const uint8_t byte : bytes) {
    framer.push(byte);
    drain(framer);
  }
  // The line falls silent: whatever is left is judged too.
  while (framer.pending() > 0) {
    framer.expire();
    drain(framer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mLogInit(0, 0);
  std::freopen("/dev/null", "w", stdout);
  g_table = dev_opencpu;
  g_table.send_to_GD32 = capture_lock;
  g_table.send_to_bluetooth = capture_ble;
  dev_opencpu_register(&g_table);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  g_to_lock.clear();
  g_to_ble.clear();
  McuFramer framer;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    feed(framer, {data, size});
  } else {
    for (size_t at = 0; at + 3 <= rest.size();) {
      uint8_t frame[kMaxFrame + kFrameOverhead];
      size_t length = 0;
      if ((rest[at] & 1) == 0) {
        if (at + 6 > rest.size()) break;
        const size_t n = std::min<size_t>(rest[at + 5], rest.size() - at - 6);
        const uint16_t key = static_cast<uint16_t>(rest[at + 3] | rest[at + 4] << 8);
        length = telhub::bikebus::build_frame(frame, rest[at + 1], rest[at + 2], key, rest.subspan(at + 6, n));
        at += 6 + n;
      } else {
        const size_t n = std::min<size_t>(rest[at + 2], rest.size() - at - 3);
        length = telhub::bikebus::build_mcu_frame(frame, rest[at + 1], rest.subspan(at + 3, n));
        at += 3 + n;
      }
      feed(framer, {frame, length});
    }
  }
  // The same bytes as a message for the application's callback.
  bt_msg_arrived_handle(data, static_cast<int>(size));

  for (const auto& sent : g_to_lock) require(whole_frame(sent));
  for (const auto& package : g_to_ble) {
    // "AT>" 00 05 n, the frame, 0D 0A.
    require(package.size() >= 8 + kFrameOverhead && package.size() <= kMaxFrame + 8);
    require(std::memcmp(package.data(), "AT>\x00\x05", 5) == 0);
    require(package[5] + 8u == package.size());
    require(package[package.size() - 2] == 0x0D && package.back() == 0x0A);
    require(whole_frame({package.data() + 6, package.size() - 8}));
  }
  battery_info_t battery;
  get_battery_info_t(reinterpret_cast<uint8_t*>(&battery));
  require(battery.voltage <= 420);
  return 0;
}
