#include "bikebus/iotsdk_ecu.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "bikebus/bus_frame.hpp"
#include "bikebus/bus_link.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "common/zavo_common.hpp"
#include "core/dev_ops.hpp"

// The rows the lock link's queries and the bootloader need are here; the
// other rows, the poll table and the answers to the bike's information
// requests are not built yet.

namespace {

using namespace telhub::bikebus;

// Written by the lock link's dispatcher, copied by readers: each access whole
// under the lock.
std::mutex g_mc_mutex;
// Nothing received yet reads as all ones, whichever link came up first.
mc_info_t mc_info = [] {
  mc_info_t record;
  std::memset(&record, 0xFF, sizeof record);
  return record;
}();
uint8_t Bits_Field8 = 0;
// What get_Bits_Field8_t last handed out: clear_Bits_Field8_t clears that.
uint8_t g_field8_reported = 0;

void store_mc(size_t offset, const uint8_t* data, size_t count) {
  std::lock_guard lock(g_mc_mutex);
  std::memcpy(reinterpret_cast<uint8_t*>(&mc_info) + offset, data, count);
}

// Data bytes the frame really holds (the frame comes whole from the framer,
// but a handler is exported and may be called with anything).
size_t data_held(const uint8_t* frame, int length) {
  if (frame == nullptr || length < static_cast<int>(kFrameOverhead)) return 0;
  return std::min(frame_data_length(frame), static_cast<size_t>(length) - kFrameOverhead);
}

// Stores a motor controller's identity field from a frame that carries it
// whole; other nodes' answers are not the motor's.
void store_motor_field(const uint8_t* frame, int length, size_t offset, size_t count) {
  if (frame_src(frame) != kNodeMotor || data_held(frame, length) < count) return;
  store_mc(offset, frame + 7, count);
}

// Sends a reply to frame: destination and source swapped, same key.
void answer(const uint8_t* frame, const uint8_t* data, size_t count) {
  uint8_t reply[kMaxFrame];
  const size_t length =
      build_frame(reply, frame_src(frame), frame_dst(frame), frame_key(frame), {data, count});
  if (length > 0) dev_send_to_GD32(reply, static_cast<int>(length));
}

bool hand_over(const uint8_t* frame, int length) {
  return lock_link().request().hand_over(frame, static_cast<size_t>(length));
}

struct HandleItem {
  uint16_t key;
  int (*handler)(const uint8_t* frame, int length) noexcept;
};

// Searched in order, first match wins.
constexpr HandleItem handle_item[] = {
    {0x0002, handle_softWareVersion},
    {0x0003, handle_bootVersion},
    {0x0004, handle_serialnumber},
    {0x0007, handle_bootMessage},
    {0xF41B, handle_cmd_model_msg},
    {0xF41C, handle_cmd_branch},
};

bool is_frame(const uint8_t* frame, int length) { return frame != nullptr && length >= static_cast<int>(kFrameOverhead); }

}  // namespace

namespace telhub::bikebus {

bool run_handle_item(const uint8_t* frame, int length) {
  if (!is_frame(frame, length)) return false;
  const uint16_t key = frame_key(frame);
  for (const HandleItem& item : handle_item) {
    if (item.key == key) {
      item.handler(frame, length);
      return true;
    }
  }
  return false;
}

}  // namespace telhub::bikebus

extern "C" {

int get_mc_info_t(mc_info_t* dst) noexcept {
  if (dst == nullptr) return 0;
  std::lock_guard lock(g_mc_mutex);
  std::memcpy(dst, &mc_info, sizeof mc_info);
  return 1;
}

void clear_mc_info_t(void) noexcept {
  std::lock_guard lock(g_mc_mutex);
  std::memset(&mc_info, 0xFF, sizeof mc_info);
}

int get_Bits_Field8_t(uint8_t* out) noexcept {
  if (out == nullptr) return 0;
  std::lock_guard lock(g_mc_mutex);
  *out = Bits_Field8;
  g_field8_reported = Bits_Field8;
  return 1;
}

void clear_Bits_Field8_t(void) noexcept {
  std::lock_guard lock(g_mc_mutex);
  Bits_Field8 = static_cast<uint8_t>(Bits_Field8 & ~g_field8_reported);
  g_field8_reported = 0;
}

// A version reply goes to the query that asked its node (a frame without
// data asks rather than answers, so it completes nothing); the motor
// controller's is also kept.
int handle_softWareVersion(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  mlog(2, "## handle_softWareVersion len = %d \r\n", length);
  hand_over(frame, length);
  store_motor_field(frame, length, offsetof(mc_info_t, SoftwareVersion), 4);
  return 1;
}

// The bootloader's and the queries' boot-version replies go to the waiting
// request; an unasked one from the motor controller is kept.
int handle_bootVersion(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (!hand_over(frame, length)) store_motor_field(frame, length, offsetof(mc_info_t, BootVersion), 4);
  return 1;
}

int handle_serialnumber(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  hand_over(frame, length);
  store_motor_field(frame, length, offsetof(mc_info_t, SerialNumber), 24);
  return 1;
}

int handle_bootMessage(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  mlog(2, "## handle_bootMessage len = %d \r\n", length);
  hand_over(frame, length);
  return 1;
}

// Asked for our model: "Hzen20". With data it is a node's answer to our query.
int handle_cmd_model_msg(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (frame_data_length(frame) == 0) {
    static constexpr uint8_t kModel[] = {'H', 'z', 'e', 'n', '2', '0'};
    answer(frame, kModel, sizeof kModel);
    return 1;
  }
  const uint8_t src = frame_src(frame);
  if (frame_dst(frame) == kNodeBox && (src == kNodeMotor || src == kNodeDisplay)) hand_over(frame, length);
  return 1;
}

int handle_cmd_branch(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (frame_data_length(frame) == 0) return 1;
  const uint8_t src = frame_src(frame);
  if (frame_dst(frame) == kNodeBox && (src == kNodeMotor || src == kNodeDisplay)) hand_over(frame, length);
  return 1;
}

// Not built yet: the poll table. A pass only waits its 500 ms, ending early
// when the poller is stopped.
void GD_uart_read(void) noexcept { lock_poller().pause(std::chrono::milliseconds(500)); }

void communication_with_gd32_loop(void) noexcept {
  mlog(2, "communication_with_gd32_loop \r");
  while (!lock_poller().stopping()) GD_uart_read();
}

int init_torva_ecu(void) noexcept { return 0; }
int dev_ECU_recv_handler(const uint8_t*, int) noexcept { return 0; }

// Not built yet: no controller answers.
int get_ctrl_lock_info(const uint8_t*, uint16_t* out) noexcept {
  if (out != nullptr) *out = 0;
  return 0;
}
int get_ctrl_light_info(const uint8_t*, uint16_t* out) noexcept {
  if (out != nullptr) *out = 0;
  return 0;
}

}  // extern "C"

namespace telhub::bikebus {

void clear_field8_bits(uint8_t mask) noexcept {
  std::lock_guard lock(g_mc_mutex);
  Bits_Field8 = static_cast<uint8_t>(Bits_Field8 & ~mask);
}

}  // namespace telhub::bikebus
