/*
 * Handles the bus frames the lock link's dispatcher delivers. run_handle_item looks each frame's
 * key up in a fixed table and calls its handler, which logs it, stores its data into the shared
 * mc_info record and status bits under g_mc_mutex, hands it to the lock link's waiting request,
 * relays it to the app over BLE, or answers it back on the bus. A poller loop sends the rows of
 * mc_read one by one with pauses, so those replies keep arriving. Lock and light commands go
 * through the lock link's blocking request and are retried. A second table stores torva messages
 * into their own record under a separate mutex, and readers get copies through the C functions.
 */
#include "bikebus/iotsdk_ecu.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <iterator>
#include <span>
#include <type_traits>

#include "bikebus/bus_frame.hpp"
#include "bikebus/bus_link.hpp"
#include "bikebus/link_answers.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "common/float_to_int.hpp"
#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "core/dev_ops.hpp"
#include "core/iotsdk_main.hpp"
#include "modem/lte_handle.hpp"
#include "modem/nv_handle.hpp"
#include "platform/clock.hpp"
#include "sensors/gps_handle.hpp"
#include "sensors/sensor_handle.hpp"

extern "C" {

// The poller's fixed requests, sent in row order on every pass, each row as one 10-byte frame.
const uint8_t mc_read[15][10] = {
    {0x02, 0x01, 0x06, 0x0D, 0x01, 0x00, 0x00, 0x83, 0x88, 0x03},  // odo
    {0x02, 0x01, 0x06, 0x02, 0x10, 0x00, 0x00, 0x3E, 0x28, 0x03},  // error status
    {0x02, 0x01, 0x06, 0x17, 0x01, 0x00, 0x00, 0x8F, 0xFB, 0x03},  // support level
    {0x02, 0x01, 0x06, 0x11, 0x07, 0x00, 0x00, 0xB6, 0x6E, 0x03},  // motor power
    {0x02, 0x01, 0x06, 0x10, 0x07, 0x00, 0x00, 0x02, 0x18, 0x03},  // rider power
    {0x02, 0x01, 0x06, 0x20, 0x01, 0x00, 0x00, 0x4B, 0x86, 0x03},  // range
    {0x02, 0x01, 0x06, 0x1A, 0x01, 0x00, 0x00, 0x09, 0xC2, 0x03},  // lock state
    {0x02, 0x01, 0x06, 0x19, 0x01, 0x00, 0x00, 0xD5, 0x59, 0x03},  // light state
    {0x02, 0x01, 0x06, 0x06, 0xF1, 0x00, 0x00, 0xCE, 0x75, 0x03},  // speed and cadence
    {0x02, 0x01, 0x06, 0x07, 0xF1, 0x00, 0x00, 0x7A, 0x03, 0x03},  // main power
    {0x02, 0x05, 0x06, 0x04, 0xF5, 0x00, 0x00, 0xC7, 0x42, 0x03},  // battery temperature
    {0x02, 0x05, 0x06, 0x05, 0xF5, 0x00, 0x00, 0x73, 0x34, 0x03},  // pack voltage
    {0x02, 0x05, 0x06, 0x06, 0xF5, 0x00, 0x00, 0xAF, 0xAF, 0x03},  // battery current
    {0x02, 0x05, 0x06, 0x07, 0xF5, 0x00, 0x00, 0x1B, 0xD9, 0x03},  // state of charge
    {0x02, 0x05, 0x06, 0x08, 0xF5, 0x00, 0x00, 0xF5, 0x0D, 0x03},  // capacity
};

}  // extern "C"

namespace {

using namespace telhub::bikebus;
using telhub::common::float_to_int;
using telhub::common::FloatPolicy;

// Follows every request of a pass, so a full pass over the 15 rows takes about 7.5 s.
constexpr auto kPollGap = std::chrono::milliseconds(500);
// With these two values an unconfirmed command gives up after three time-outs, about 6 s at worst.
constexpr int kControlTries = 3;
constexpr int kControlWaitSeconds = 2;

// Written by the lock link's dispatcher, copied by readers: every access
// under this lock, so a reader never sees half a field or half a frame's
// values.
std::mutex g_mc_mutex;
// Nothing received yet reads as all ones, whichever link came up first.
mc_info_t mc_info = [] {
  mc_info_t record;
  // Every byte is set, so a field of any width reads as its all-ones value: 0xFF for a byte,
  // 0xFFFF for 16 bits, 0xFFFFFFFF for 32.
  std::memset(&record, 0xFF, sizeof record);
  return record;
}();
// Status bits set by the sys-status, lock and light handlers; every access takes g_mc_mutex, as
// for mc_info.
uint8_t Bits_Field8 = 0;
// What get_Bits_Field8_t last handed out: clear_Bits_Field8_t clears that.
uint8_t g_field8_reported = 0;

// Guards m_torva_info, which starts all zero, unlike mc_info's all ones.
std::mutex g_torva_mutex;
torva_info_t m_torva_info{};

// True on the poller thread: its pauses end early when it is stopped.
thread_local bool t_on_poller = false;

// Little-endian: bytes 0x34, 0x12 give 0x1234.
uint16_t le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
uint32_t le32(const uint8_t* at) {
  // Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more cannot
  // overflow a signed int.
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}
template <class T>
void store(size_t offset, T value) {
  // T must be exactly as wide as the field at offset, because the copy writes sizeof(T) bytes;
  // offsets come from offsetof(mc_info_t, field).
  static_assert(std::is_trivially_copyable_v<T>);
  std::lock_guard lock(g_mc_mutex);
  std::memcpy(reinterpret_cast<uint8_t*>(&mc_info) + offset, &value, sizeof value);
}

// Same as store for a run of bytes, such as an identity field copied whole; count must fit the
// field at offset.
void store_bytes(size_t offset, const uint8_t* data, size_t count) {
  std::lock_guard lock(g_mc_mutex);
  std::memcpy(reinterpret_cast<uint8_t*>(&mc_info) + offset, data, count);
}

// Sets the masked status bits to `on` (or clears them).
void set_bits(uint8_t mask, bool on) {
  std::lock_guard lock(g_mc_mutex);
  // For example, a mask of 0x04 with on true turns 0x01 into 0x05, and with on false turns 0x05
  // back into 0x01.
  Bits_Field8 = static_cast<uint8_t>(on ? (Bits_Field8 | mask) : (Bits_Field8 & ~mask));
}

// A motor controller's identity field from a frame that carries it whole;
// other nodes' answers are not the motor's.
void store_motor_field(const uint8_t* frame, int length, size_t offset, size_t count, const char* who) {
  // Frames from any other source are ignored, even when they carry the same key.
  if (frame_src(frame) != kNodeMotor) return;
  // Nothing is stored when data_for gives no data pointer.
  if (const uint8_t* data = data_for(frame, length, count, who)) store_bytes(offset, data, count);
}

// Sends a reply to frame: destination and source swapped, same key.
void answer(const uint8_t* frame, std::span<const uint8_t> data) {
  uint8_t reply[kMaxFrame];
  const size_t length = build_frame(reply, frame_src(frame), frame_dst(frame), frame_key(frame), data);
  // A length of 0 from build_frame sends nothing.
  if (length > 0) dev_send_to_GD32(reply, static_cast<int>(length));
}

// Every hand-over in this file goes to the lock link's request slot; true only when a waiting
// request took the frame as its reply.
bool hand_over(const uint8_t* frame, int length) {
  return lock_link().request().hand_over(frame, static_cast<size_t>(length));
}

// Returns 0 for a frame is_frame rejects and 1 otherwise, the same convention every handler here
// keeps.
int log_only(const char* name, const uint8_t* frame, int length) {
  if (!is_frame(frame, length)) return 0;
  mlog(2, "## %s len = %d \r\n", name, length);
  return 1;
}

// The same four bytes answer the three version questions 0xF418, 0xF413 and 0xF40D.
constexpr uint8_t kAppVersion[4] = {0x00, 0x02, 0x01, 0x01};

// The app's display-control frame (0xF103) from the motor controller's
// 0xF105 reply.
void relay_display_control(const uint8_t* data) {
  uint8_t out[14] = {kFrameStart, kNodeApp, kNodeDisplay, 0x03, 0xF1, 0x04, 0x00};
  // Example: data[0] = 0x25 and data[1] = 0x01 give low nibble 0x5, bit 5 of data[0] moved to bit
  // 4 (0x10), and data[1] bit 0 moved to bit 5 (0x20), so 0x35.
  out[7] = static_cast<uint8_t>((data[0] & 0x0F) | ((data[0] >> 5) & 0x01) << 4 | (data[1] & 0x01) << 5);
  seal_frame(out);
  dhex("--->>> APP_CTRL_F103 <<<---", out, sizeof out);
  post_BlePackageProtocol(out, sizeof out);
}

// The app's display-status frame (0xF104) from the motor controller's 0xF106.
void relay_display_status(const uint8_t* d) {
  uint8_t out[20] = {kFrameStart, kNodeApp, kNodeDisplay, 0x04, 0xF1, 0x0A, 0x00};
  uint8_t* o = out + 7;
  // Output bytes come from data bytes 8, 2, 3, 0, 5, 6 and 7 with some bits masked, and byte 1
  // stays zero; handle_disp_status checks for 9 data bytes so d[8] exists.
  o[0] = d[8] & 0x7F;
  o[1] = 0;
  o[2] = d[2] & 0xDC;
  o[3] = d[3];
  o[4] = d[0] & 0x7F;
  o[5] = d[5];
  o[6] = d[6];
  o[7] = d[7] & 0x03;
  seal_frame(out);
  dhex("--->>> APP_STATUS_F104 <<<---", out, sizeof out);
  post_BlePackageProtocol(out, sizeof out);
}

// A lock or light state reply: its bit follows data bit 0; the one to the
// box's control address completes the waiting command.
int state_bit(const uint8_t* frame, int length, uint8_t mask, const char* who) {
  if (!is_frame(frame, length)) return 0;
  const uint8_t* data = data_for(frame, length, 1, who);
  // A valid frame without the data byte still counts as handled (1), and the bit is left as it
  // was.
  if (data == nullptr) return 1;
  set_bits(mask, (data[0] & 0x01) != 0);
  // Only replies addressed to kNodeBoxControl, the source address control_motor's requests carry,
  // go to the waiting request; replies to other addresses only update the bit.
  if (frame_dst(frame) == kNodeBoxControl) hand_over(frame, length);
  return 1;
}

// A lock or light command to the motor controller: up to three tries of 2 s;
// confirmed when the reply's first data byte is the command's.
int control_motor(uint8_t id, const uint8_t* cmd, uint16_t* out) {
  // out is cleared first, so every early return and every unconfirmed end reports not confirmed.
  if (out != nullptr) *out = 0;
  if (cmd == nullptr) return 0;
  // A 12-byte request whose byte 3 is id and bytes 7 and 8 the command's two bytes, sealed by
  // seal_frame before it is sent.
  uint8_t request[12] = {kFrameStart, kNodeMotor, kNodeBoxControl, id, 0x01, 0x02, 0x00, cmd[0], cmd[1]};
  seal_frame(request);
  int last = 0;
  for (int attempt = 0; attempt < kControlTries; ++attempt) {
    uint8_t reply[RequestSlot::kSize];
    last = request_lock_com(request, sizeof request, kControlWaitSeconds, reply);
    // A reply with a different first data byte, or none, counts as a failed try and the request is
    // sent again.
    if (data_held(reply, last) >= 1 && reply[7] == cmd[0]) {
      if (out != nullptr) *out = 1;
      return last;
    }
  }
  // After three failures the last reply's length is returned, which may be nonzero, so callers
  // must read out for the confirmation rather than the return value.
  return last;
}

// The GPS record; a failed read gives the cleared record.
iot_gps_info_t read_gps(bool log_failure) {
  iot_gps_info_t gps{};
  if (iot_get_gps_info(&gps) != 1) {
    if (log_failure) mlog(1, "gps_info failed \r");
    // Reset again after a failure so a partly filled record is never returned.
    gps = iot_gps_info_t{};
  }
  return gps;
}

// The poller's pause: on its thread it ends early when the poller is
// stopped (false); a pass driven from elsewhere sleeps through the steady
// clock.
bool poll_pause() {
  // False only when the poller is stopped during the pause, which ends the current pass early.
  if (t_on_poller) return lock_poller().pause(kPollGap);
  telhub::platform::sleep_for(kPollGap);
  return true;
}

// run_handle_item ignores the handler's return value; only whether a row matched is reported.
struct HandleItem {
  uint16_t key;
  int (*handler)(const uint8_t* frame, int length) noexcept;
};

// Searched in order, first match wins.
constexpr HandleItem handle_item[] = {
    {0x0001, handle_state},
    {0x0002, handle_softWareVersion},
    {0x0003, handle_bootVersion},
    {0x0004, handle_serialnumber},
    {0x0005, handle_hardwareVersion},
    {0x0006, handle_configHmiUartProtocol},
    {0x0007, handle_bootMessage},
    {0x0008, handle_bikeId},
    {0x0101, handle_nextServiceTurn},
    {0x010D, handle_odo},
    {0x0117, handle_supportLevel},
    {0x011B, handle_bikeServiceRequired},
    {0x011C, handle_wokenForLoraCh},
    {0x0120, handle_odoRange},
    {0x0121, handle_movementDetected},
    {0x070A, handle_batteryLevel},
    {0x090B, handle_rotationRpm},
    {0x1002, handle_error},
    {0xF105, handle_disp_ctrl},
    {0xF106, handle_disp_status},
    {0xF107, handle_sys_status},
    {0x0711, handle_motor_pwr_out},
    {0x0710, handle_human_pwr},
    {0x011A, handle_cmd_motor_lock},
    {0x0119, handle_cmd_motor_light},
    {0xF400, handle_cmd_imei_msg},
    {0xF401, handle_cmd_activation},
    {0xF41B, handle_cmd_model_msg},
    {0xF41C, handle_cmd_branch},
    {0xF417, handle_cmd_sn_msg},
    {0xF418, handle_cmd_app_version},
    {0xF408, handle_cmd_iccid_msg},
    {0xF419, handle_cmd_lte_network},
    {0xF40B, handle_cmd_4g_signal},
    {0xF409, handle_cmd_gps_signal},
    {0xF40A, handle_cmd_gps_longitude_latitude},
    {0xF40C, handle_cmd_gyroscope},
    {0xF413, handle_cmd_ble_app_version},
    {0xF414, handle_cmd_ble_mac},
    {0xF416, handle_cmd_ble_connect},
    {0xF40D, handle_cmd_gd_app_version},
    {0xF402, handle_cmd_battery_voltage},
    {0xF504, handle_battery_temperature},
    {0xF505, handle_battery_pack_voltage},
    {0xF506, handle_battery_real_current},
    {0xF507, handle_battery_soc},
    {0xF508, handle_left_capacity},
};
// Pins the row count, so adding or removing a row also means changing this number.
static_assert(std::size(handle_item) == 47);

// offset is where handler writes inside m_torva_info.
struct TorvaItem {
  uint16_t key;
  int (*handler)(const torva_msg_t* msg, int offset) noexcept;
  int offset;
};

// Rows match msg->param_id; the three 32-bit fields use the ui32 handler and the rest the 16-bit
// one.
constexpr TorvaItem msgtorva_cmd_item[] = {
    {0x0008, handle_torva_ui32_msg, offsetof(torva_info_t, bikeId)},
    {0x010D, handle_torva_ui32_msg, offsetof(torva_info_t, odo)},
    {0x0120, handle_torva_ui32_msg, offsetof(torva_info_t, odoRange)},
    {0x011A, handle_torva_ui16_msg, offsetof(torva_info_t, motorLock)},
    {0x0121, handle_torva_ui16_msg, offsetof(torva_info_t, movementDetected)},
    {0x011B, handle_torva_ui16_msg, offsetof(torva_info_t, serviceRequired)},
    {0x011C, handle_torva_ui16_msg, offsetof(torva_info_t, wokenForLoraCh)},
    {0x0117, handle_torva_ui16_msg, offsetof(torva_info_t, supportLevel)},
    {0x1002, handle_torva_ui16_msg, offsetof(torva_info_t, error)},
    {0x070A, handle_torva_ui16_msg, offsetof(torva_info_t, batteryLevel)},
    {0x090B, handle_torva_ui16_msg, offsetof(torva_info_t, rotationRpm)},
};
// Pins the row count, like the bus table's check.
static_assert(std::size(msgtorva_cmd_item) == 11);

template <class T>
int store_torva(const torva_msg_t* msg, int offset) {
  // An offset whose sizeof(T) bytes would pass the record's end is refused; for example, a 4-byte
  // value at 2 bytes before the end returns 0.
  if (msg == nullptr || offset < 0 || static_cast<size_t>(offset) + sizeof(T) > sizeof(torva_info_t)) return 0;
  // The value's low bytes, as the field is wide.
  const T value = static_cast<T>(msg->value);
  // Only the copy into the record is under the lock.
  std::lock_guard lock(g_torva_mutex);
  std::memcpy(reinterpret_cast<uint8_t*>(&m_torva_info) + offset, &value, sizeof value);
  return 1;
}

}  // namespace

namespace telhub::bikebus {

// True when the key has a row, whatever the handler returned; false for a frame is_frame rejects
// or a key with no row.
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

// These two let callers walk the table; a row past the end reads as key 0.
size_t handle_item_count() { return std::size(handle_item); }
uint16_t handle_item_key(size_t row) { return row < std::size(handle_item) ? handle_item[row].key : 0; }

// Clears only the masked bits and, unlike clear_Bits_Field8_t, does not depend on or change what
// was last reported.
void clear_field8_bits(uint8_t mask) noexcept {
  std::lock_guard lock(g_mc_mutex);
  Bits_Field8 = static_cast<uint8_t>(Bits_Field8 & ~mask);
}

// Reads without marking the bits as reported, so a later clear_Bits_Field8_t is not affected.
uint8_t peek_field8_bits() noexcept {
  std::lock_guard lock(g_mc_mutex);
  return Bits_Field8;
}

}  // namespace telhub::bikebus

extern "C" {

// --- the record and the bits --------------------------------------------------

int get_mc_info_t(mc_info_t* dst) noexcept {
  if (dst == nullptr) return 0;
  std::lock_guard lock(g_mc_mutex);
  // Copied under the lock, so every field comes from the same moment and no handler's write is
  // half seen.
  std::memcpy(dst, &mc_info, sizeof mc_info);
  return 1;
}

void clear_mc_info_t(void) noexcept {
  std::lock_guard lock(g_mc_mutex);
  // Back to the all-ones start state.
  std::memset(&mc_info, 0xFF, sizeof mc_info);
}

int get_Bits_Field8_t(uint8_t* out) noexcept {
  if (out == nullptr) return 0;
  std::lock_guard lock(g_mc_mutex);
  *out = Bits_Field8;
  // Remembering the reported bits lets clear_Bits_Field8_t drop only those; a bit set after this
  // read survives. Example: 0x03 reported, then 0x04 set, and the clear leaves 0x04.
  g_field8_reported = Bits_Field8;
  return 1;
}

void clear_Bits_Field8_t(void) noexcept {
  std::lock_guard lock(g_mc_mutex);
  // With nothing reported since the last clear, the mask is 0 and no bit changes.
  Bits_Field8 = static_cast<uint8_t>(Bits_Field8 & ~g_field8_reported);
  g_field8_reported = 0;
}

// --- rows that only log ---------------------------------------------------------

int handle_state(const uint8_t* f, int n) noexcept { return log_only(__func__, f, n); }
// Each passes __func__, so the log line names the row's handler.
int handle_hardwareVersion(const uint8_t* f, int n) noexcept { return log_only(__func__, f, n); }
int handle_configHmiUartProtocol(const uint8_t* f, int n) noexcept { return log_only(__func__, f, n); }
int handle_bikeId(const uint8_t* f, int n) noexcept { return log_only(__func__, f, n); }
int handle_nextServiceTurn(const uint8_t* f, int n) noexcept { return log_only(__func__, f, n); }
int handle_bikeServiceRequired(const uint8_t* f, int n) noexcept { return log_only(__func__, f, n); }
int handle_wokenForLoraCh(const uint8_t* f, int n) noexcept { return log_only(__func__, f, n); }
int handle_movementDetected(const uint8_t* f, int n) noexcept { return log_only(__func__, f, n); }
int handle_batteryLevel(const uint8_t* f, int n) noexcept { return log_only(__func__, f, n); }
int handle_rotationRpm(const uint8_t* f, int n) noexcept { return log_only(__func__, f, n); }

// --- identity: the queries' replies --------------------------------------------

// A version reply goes to the query that asked its node (a frame without
// data asks rather than answers, so it completes nothing); the motor
// controller's is also kept.
int handle_softWareVersion(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  mlog(2, "## handle_softWareVersion len = %d \r\n", length);
  // Handed over first, then also stored when it comes from the motor controller, so the waiting
  // query and the record can both receive the same reply.
  hand_over(frame, length);
  store_motor_field(frame, length, offsetof(mc_info_t, SoftwareVersion), 4, __func__);
  return 1;
}

// The bootloader's and the queries' boot-version replies go to the waiting
// request; an unasked one from the motor controller is kept.
int handle_bootVersion(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  // Stored only when no waiting request took the frame.
  if (!hand_over(frame, length)) {
    store_motor_field(frame, length, offsetof(mc_info_t, BootVersion), 4, __func__);
  }
  return 1;
}

int handle_serialnumber(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  hand_over(frame, length);
  // The serial number needs 24 data bytes; a shorter reply is still handed over but not stored.
  store_motor_field(frame, length, offsetof(mc_info_t, SerialNumber), 24, __func__);
  return 1;
}

int handle_bootMessage(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  mlog(2, "## handle_bootMessage len = %d \r\n", length);
  // Logged and handed over, nothing stored.
  hand_over(frame, length);
  return 1;
}

// Asked for our model: "Hzen20". With data it is a node's answer to our query.
int handle_cmd_model_msg(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (frame_data_length(frame) == 0) {
    static constexpr uint8_t kModel[] = {'H', 'z', 'e', 'n', '2', '0'};
    answer(frame, kModel);
    return 1;
  }
  const uint8_t src = frame_src(frame);
  // Only data frames to kNodeBox from the motor or the display can complete a query; anything else
  // is dropped with 1.
  if (frame_dst(frame) == kNodeBox && (src == kNodeMotor || src == kNodeDisplay)) hand_over(frame, length);
  return 1;
}

int handle_cmd_branch(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  // A question without data gets no answer here, only the handled result.
  if (frame_data_length(frame) == 0) return 1;
  const uint8_t src = frame_src(frame);
  if (frame_dst(frame) == kNodeBox && (src == kNodeMotor || src == kNodeDisplay)) hand_over(frame, length);
  return 1;
}

// --- the live values --------------------------------------------------------------

int handle_odo(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (const uint8_t* d = data_for(frame, length, 4, __func__)) {
    const uint32_t odo = le32(d);
    store(offsetof(mc_info_t, odo), odo);
    mlog(2, "## mc_info.odo = %d \r\n", static_cast<int>(odo));
  }
  return 1;
}

int handle_supportLevel(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (const uint8_t* d = data_for(frame, length, 1, __func__)) {
    store(offsetof(mc_info_t, CurrentSupportLevel), d[0]);
    mlog(2, "## mc_info.CurrentSupportLevel = %d \r\n", d[0]);
  }
  return 1;
}

// The range comes in ten-thousandths; one the 16-bit field cannot hold is
// kept at its largest value rather than wrapped.
int handle_odoRange(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (const uint8_t* d = data_for(frame, length, 4, __func__)) {
    // Example: 123456789 gives 12345, while 700000000 gives 70000, stored as 65535.
    const uint32_t range = le32(d) / 10000;
    store(offsetof(mc_info_t, odorange), static_cast<uint16_t>(std::min<uint32_t>(range, 0xFFFF)));
  }
  return 1;
}

int handle_error(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (const uint8_t* d = data_for(frame, length, 2, __func__)) {
    // Widened to 32 bits, so store writes four bytes and ErrorStatus must be that wide.
    const uint32_t error = le16(d);
    store(offsetof(mc_info_t, ErrorStatus), error);
    mlog(2, "## mc_info.ErrorStatus = %d \r\n", static_cast<int>(error));
  }
  return 1;
}

int handle_motor_pwr_out(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (const uint8_t* d = data_for(frame, length, 2, __func__)) {
    // le16 yields uint16_t, so two bytes are written.
    store(offsetof(mc_info_t, MotorPowerOut), le16(d));
    mlog(2, "## mc_info.MotorPowerOut = %d \r\n", le16(d));
  }
  return 1;
}

int handle_human_pwr(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (const uint8_t* d = data_for(frame, length, 2, __func__)) {
    store(offsetof(mc_info_t, HumanPower), le16(d));
    mlog(2, "## mc_info.HumanPower = %d \r\n", le16(d));
  }
  return 1;
}

// The display status: to the box it carries speed and cadence; to the app
// it is relayed as the app's own status frame.
int handle_disp_status(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  const uint8_t dst = frame_dst(frame);
  if (dst == kNodeBox) {
    if (const uint8_t* d = data_for(frame, length, 6, __func__)) {
      // A 10-bit value: d[2]'s top two bits are the low bits and d[3] the upper eight; d[2] = 0xC0
      // and d[3] = 0x01 give 3 | 4 = 7.
      const auto speed = static_cast<uint16_t>((d[2] >> 6) | (d[3] << 2));
      const uint16_t cadence = d[5];
      // Both fields are set under one lock so a reader never sees speed from one frame with
      // cadence from another.
      std::lock_guard lock(g_mc_mutex);
      mc_info.BikeSpeed = speed;
      mc_info.Candence = cadence;
    }
  } else if (dst == kNodeApp) {
    // Needs 9 data bytes because relay_display_status reads d[8].
    if (const uint8_t* d = data_for(frame, length, 9, __func__)) relay_display_status(d);
  }
  return 1;
}

int handle_disp_ctrl(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (const uint8_t* d = data_for(frame, length, 2, __func__)) relay_display_control(d);
  return 1;
}

// Main power: 2 on, 0 off, anything else says nothing about it.
int handle_sys_status(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  const uint8_t* d = data_for(frame, length, 1, __func__);
  if (d == nullptr) return 1;
  if (d[0] == 2) set_bits(BITS_FIELD8_MAIN_POWER, true);
  if (d[0] == 0) set_bits(BITS_FIELD8_MAIN_POWER, false);
  // Handed over only while a request waits and the frame is for the control address; otherwise it
  // only updates the bit.
  if (frame_dst(frame) == kNodeBoxControl && lock_link().request().waiting()) {
    // Any value other than 2 logs power_off, including one that changed no bit.
    mlog(2, d[0] == 2 ? "power_on \r" : "power_off \r");
    hand_over(frame, length);
  }
  return 1;
}

int handle_cmd_motor_lock(const uint8_t* frame, int length) noexcept {
  return state_bit(frame, length, BITS_FIELD8_MOTOR_LOCKED, __func__);
}

int handle_cmd_motor_light(const uint8_t* frame, int length) noexcept {
  return state_bit(frame, length, BITS_FIELD8_LIGHT_ON, __func__);
}

int handle_battery_temperature(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  // Tenths of a degree; a value past the byte is kept at its largest.
  if (const uint8_t* d = data_for(frame, length, 2, __func__)) {
    // Example: 3050 gives 305, kept at 255.
    store(offsetof(mc_info_t, BatteryTemperature), static_cast<uint8_t>(std::min(le16(d) / 10, 0xFF)));
  }
  return 1;
}

int handle_battery_pack_voltage(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (const uint8_t* d = data_for(frame, length, 2, __func__)) {
    // Reinterpreted as signed, so 0xFFFE is stored as -2; current and capacity below work the same
    // way.
    store(offsetof(mc_info_t, BatteryPackageVoltage), static_cast<int16_t>(le16(d)));
  }
  return 1;
}

int handle_battery_real_current(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (const uint8_t* d = data_for(frame, length, 2, __func__)) {
    store(offsetof(mc_info_t, BatteryCurrent), static_cast<int16_t>(le16(d)));
  }
  return 1;
}

int handle_battery_soc(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  // One byte stored as is.
  if (const uint8_t* d = data_for(frame, length, 1, __func__)) store(offsetof(mc_info_t, BatterySoC), d[0]);
  return 1;
}

int handle_left_capacity(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (const uint8_t* d = data_for(frame, length, 2, __func__)) {
    store(offsetof(mc_info_t, BatteryCapacity), static_cast<int16_t>(le16(d)));
  }
  return 1;
}

// --- answers to the bike's questions --------------------------------------------

int handle_cmd_imei_msg(const uint8_t* frame, int length) noexcept { return answer_imei(frame, length, answer); }

// Each answer_* helper gets answer as its sender, so its reply goes back with source and
// destination swapped.
int handle_cmd_activation(const uint8_t* frame, int length) noexcept { return answer_working_mode(frame, length, answer); }

int handle_cmd_sn_msg(const uint8_t* frame, int length) noexcept { return answer_sn(frame, length, answer); }

int handle_cmd_iccid_msg(const uint8_t* frame, int length) noexcept { return answer_iccid(frame, length, answer); }

int handle_cmd_app_version(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  // The same kAppVersion bytes as the two other version rows.
  answer(frame, kAppVersion);
  return 1;
}

int handle_cmd_ble_app_version(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  answer(frame, kAppVersion);
  return 1;
}

int handle_cmd_gd_app_version(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  answer(frame, kAppVersion);
  return 1;
}

// The LTE and BLE connection questions both get answer_on's reply.
int handle_cmd_lte_network(const uint8_t* frame, int length) noexcept { return answer_on(frame, length, answer); }

int handle_cmd_ble_connect(const uint8_t* frame, int length) noexcept { return answer_on(frame, length, answer); }

int handle_cmd_ble_mac(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  // The reply's data is kBleMacAnswer as it stands.
  answer(frame, kBleMacAnswer);
  return 1;
}

int handle_cmd_4g_signal(const uint8_t* frame, int length) noexcept { return answer_csq(frame, length, answer); }

int handle_cmd_gps_signal(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  const iot_gps_info_t gps = read_gps(true);
  // The low 16 bits of snr, sent low byte first: 0x0123 goes out as 0x23, 0x01.
  const auto signal = static_cast<uint16_t>(gps.snr & 0xFFFF);
  mlog(2, "gps_signal   --  %d   --- \r\n", signal);
  const uint8_t value[2] = {static_cast<uint8_t>(signal), static_cast<uint8_t>(signal >> 8)};
  answer(frame, value);
  return 1;
}

int handle_cmd_gps_longitude_latitude(const uint8_t* frame, int length) noexcept {
  return answer_position(frame, length, answer);
}

// The acceleration as an unsigned value per axis: a negative product is 0.
int handle_cmd_gyroscope(const uint8_t* frame, int length) noexcept {
  return answer_acceleration(frame, length, answer, false);
}

int handle_cmd_battery_voltage(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  uint8_t battery[15] = {};
  get_battery_info_t(battery);
  // Only the buffer's first two bytes go into the answer.
  answer(frame, std::span<const uint8_t>(battery, 2));
  return 1;
}

// --- the poller ---------------------------------------------------------------------

void GD_uart_read(void) noexcept {
  for (const auto& frame : mc_read) {
    // The stop flag is checked before each row; a pass run from another thread never checks it and
    // always sends all 15 rows.
    if (t_on_poller && lock_poller().stopping()) return;
    dev_send_to_GD32(frame, sizeof frame);
    if (!poll_pause()) return;
  }
}

void communication_with_gd32_loop(void) noexcept {
  mlog(2, "communication_with_gd32_loop \r");
  // Set before the loop so GD_uart_read's checks and pauses use the poller's stop flag, and
  // cleared after it so this thread is no longer treated as the poller.
  t_on_poller = true;
  while (!lock_poller().stopping()) GD_uart_read();
  t_on_poller = false;
}

// --- lock and light -----------------------------------------------------------------

int get_ctrl_lock_info(const uint8_t* cmd, uint16_t* out) noexcept { return control_motor(0x1A, cmd, out); }
// id becomes byte 3 of the request: 0x1A for the lock, 0x19 for the light.
int get_ctrl_light_info(const uint8_t* cmd, uint16_t* out) noexcept { return control_motor(0x19, cmd, out); }

// --- the torva table -----------------------------------------------------------------

int torva_handle_data(const torva_msg_t* msg, int len) noexcept {
  // len is the message's byte count; anything shorter than torva_msg_t, or a null message, returns
  // 0.
  if (msg == nullptr || len < static_cast<int>(sizeof(torva_msg_t))) return 0;
  mlog(2, "%d/%s param_id:%04x\r\n", __LINE__, __func__, msg->param_id);
  for (const TorvaItem& item : msgtorva_cmd_item) {
    // An unknown param_id returns 1, like a stored one; only a refused message or offset gives 0.
    if (item.key == msg->param_id) return item.handler(msg, item.offset);
  }
  return 1;
}

int handle_torva_ui32_msg(const torva_msg_t* msg, int offset) noexcept { return store_torva<uint32_t>(msg, offset); }
// 16-bit fields are written as int16_t, so msg->value is cut to its low two bytes.
int handle_torva_ui16_msg(const torva_msg_t* msg, int offset) noexcept { return store_torva<int16_t>(msg, offset); }

// A copy taken under g_torva_mutex.
int iot_get_torva_info(torva_info_t* out) noexcept {
  if (out == nullptr) return 0;
  std::lock_guard lock(g_torva_mutex);
  *out = m_torva_info;
  return 1;
}

int init_torva_ecu(void) noexcept {
  std::lock_guard lock(g_torva_mutex);
  // All fields back to zero.
  m_torva_info = torva_info_t{};
  return 1;
}

// --- hooks for other bike models ------------------------------------------------------

void set_foc_ota(int) noexcept {}
// These hooks do nothing for this model: the getters report 0, the inits report success, and the
// ECU receive handler reports 0.
int get_foc_ota(void) noexcept { return 0; }
void call_reload_battery_from_foc(void) noexcept {}
void set_helix_r7_moving_lock(void) noexcept {}
void set_helix_r7_moving_unlock(void) noexcept {}
int helix_r7_ecu_get_lock_status(void) noexcept { return 0; }
int init_torva_display(void) noexcept { return 1; }
int init_torva_lock(void) noexcept { return 1; }
int dev_ECU_recv_handler(const uint8_t*, int) noexcept { return 0; }

}  // extern "C"
