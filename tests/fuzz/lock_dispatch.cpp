// Fuzz target: arbitrary bytes from the lock controller's line, cut by the
// bus-frame framer and handed to the lock link's receive handler, with every
// row of the ECU handler table live. What the box sends back (answers on the
// lock link, BLE packages for the app) is captured in memory and must be
// whole frames; the status bits stay within their three bits.
//
// The first byte chooses how the input is read: even (a frame's 0x02), all
// of it as raw line bytes; odd, the rest as a list of frames (destination,
// source, id, group, data length, data) that are sealed with their CRC
// before they go through the framer, so the handlers see more than the few
// frames whose CRC a mutation keeps.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "bikebus/bus_frame.hpp"
#include "bikebus/iotsdk_ecu.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "common/zavo_common.hpp"
#include "core/dev_ops.hpp"

namespace {

using telhub::bikebus::Framer;
using telhub::bikebus::kFrameOverhead;
using telhub::bikebus::kMaxFrame;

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

void feed(Framer& framer, std::span<const uint8_t> bytes) {
  for (const uint8_t byte : bytes) {
    if (framer.push(byte) != Framer::Event::frame) continue;
    const auto frame = framer.frame();
    dev_GD32_recv_handler(frame.data(), static_cast<int>(frame.size()));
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
  Framer framer;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    feed(framer, {data, size});
  } else {
    for (size_t at = 0; at + 5 <= rest.size();) {
      const size_t n = std::min<size_t>(rest[at + 4], rest.size() - at - 5);
      uint8_t frame[kMaxFrame + kFrameOverhead];
      const uint16_t key = static_cast<uint16_t>(rest[at + 2] | rest[at + 3] << 8);
      const size_t length = telhub::bikebus::build_frame(frame, rest[at], rest[at + 1], key, rest.subspan(at + 5, n));
      feed(framer, {frame, length});
      at += 5 + n;
    }
  }

  for (const auto& sent : g_to_lock) require(whole_frame(sent));
  for (const auto& package : g_to_ble) {
    // "AT>" 00 05 n, the frame, 0D 0A.
    require(package.size() >= 8 + kFrameOverhead && package.size() <= kMaxFrame + 8);
    require(std::memcmp(package.data(), "AT>\x00\x05", 5) == 0);
    require(package[5] + 8u == package.size());
    require(package[package.size() - 2] == 0x0D && package.back() == 0x0A);
    require(whole_frame({package.data() + 6, package.size() - 8}));
  }
  uint8_t bits = 0;
  get_Bits_Field8_t(&bits);
  require((bits & ~(BITS_FIELD8_MAIN_POWER | BITS_FIELD8_MOTOR_LOCKED | BITS_FIELD8_LIGHT_ON)) == 0);
  return 0;
}
