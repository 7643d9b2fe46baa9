/*
 * Runs the serial link to the MCU/BLE module. One FrameLink is built over one port, one buffer
 * pool and one request slot. Its config routes '^' frames to route_mcu_frame, and the handler
 * stored by opencpu_bluetooth_recv_register receives bus frames. Bus frames for the box go through
 * a key table whose handlers either answer the app in a BLE package or store MCU reports in a
 * battery record guarded by g_battery_mutex. A poller thread sends three queries in turn, 5 s
 * apart. g_port_mutex orders open, close and the hand-over of the port to the BLE update, and
 * g_dfu_uart_status blocks writes while the update owns the port.
 */
#include "bikebus/usart_mcu_handle.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "bikebus/bt_handle.hpp"
#include "bikebus/bus_frame.hpp"
#include "bikebus/bus_link.hpp"
#include "bikebus/link_answers.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "common/float_to_int.hpp"
#include "common/zavo_common.hpp"
#include "common/zavo_string.hpp"
#include "config/iot_config.hpp"
#include "core/iotsdk_main.hpp"
#include "modem/lte_handle.hpp"
#include "modem/nv_handle.hpp"
#include "platform/clock.hpp"
#include "sensors/gps_handle.hpp"
#include "sensors/sensor_handle.hpp"

extern "C" {

// OpenMCUCom reads this each time the port opens. init_mcu_usart resets it to 38400 first, so an
// earlier speed does not survive a fresh init.
std::atomic<int32_t> mcu_baud{38400};
// Set by mcu_set_dfu_uart_status and cleared by every successful OpenMCUCom. While it is nonzero,
// write_com refuses to write and start_link refuses to start the receiver.
std::atomic<int32_t> g_dfu_uart_status{0};
// Cleared again by init_mcu_usart, so after a re-init the flag reads 0 until app_init_success is
// called.
std::atomic<int32_t> app_init_ok{0};

// Each row is ten bytes, but only the first seven are given, and only those seven are copied by
// the poller; the rest stay zero.
const uint8_t ble_read[3][10] = {
    {0x02, 0x07, 0x06, 0x13, 0xF4, 0x00, 0x00},  // BLE firmware version
    {0x02, 0x07, 0x06, 0x02, 0xF4, 0x00, 0x00},  // battery voltage
    {0x02, 0x07, 0x06, 0x04, 0xF4, 0x00, 0x00},  // main battery status
};

// These are complete twelve-byte frames that get_ctrl_ecu_info sends as they stand, without
// sealing. The two differ at byte 7 (01 against 00) and in their closing bytes.
const uint8_t reset_key_cmd[12] = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03};
const uint8_t set_key_cmd[12] = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03};

}  // extern "C"

namespace telhub::bikebus {
namespace {

using common::float_to_int;
using common::FloatPolicy;

// Passes each '^' frame the link's config routes here on to route_mcu_frame.
void route_caret(const uint8_t* frame, size_t length) { route_mcu_frame(frame, length); }

constexpr FrameLinkConfig kMcuConfig{
    "/dev/ttyHSL2", std::chrono::seconds(2), " ble get new buf failed ", "mcu_recv", "mcu_dispatch", true,
    route_caret,
};

Immortal<common::SerialPort> mcu_port;
Immortal<BusPool> buf_list;
Immortal<RequestSlot> request_mcu;
// Built from references to the three objects above. Those are defined earlier in this file and so
// are constructed first; defining this one above them would hand it unconstructed objects.
Immortal<FrameLink> g_mcu_link(kMcuConfig, *mcu_port, *buf_list, *request_mcu);
Immortal<StoppableThread> g_ble_poller;
// Open, close and the hand-over to the BLE update, one at a time.
Immortal<std::mutex> g_port_mutex;
// One ACC pulse at a time.
Immortal<std::mutex> g_pulse_mutex;

// Written by the dispatcher, copied by telemetry and the lock link's
// answers: every access under the lock.
Immortal<std::mutex> g_battery_mutex;
// Zero-filled at start, so get_battery_info_t reads zeros until the first report;
// clear_battery_info_t turns every byte to 0xFF.
battery_info_t battery_info{};

// The largest bus frame one BLE package carries. The package adds eight bytes, so a 247-byte frame
// fills post_package's 255-byte buffer exactly.
constexpr int kBlePackageMax = 247;
constexpr auto kPollGap = std::chrono::seconds(5);
constexpr uint16_t kChargingStandby = 600;
constexpr int kMaxVoltage = 420;

// True only on the poller thread while communication_with_ble_loop runs, so the stoppable pause
// and the stop check apply there alone.
thread_local bool t_on_poller = false;

// Counts a non-positive length as a failure, as well as any count below length. While the BLE
// update owns the port, write_com returns 0, so those writes are logged as failed too.
int write_checked(const char* who, const uint8_t* data, int length) {
  const int written = write_com(data, length);
  if (length <= 0 || written < length) {
    mlog(1, "%d/%s -----write to com failed---%d---%d---\n", __LINE__, who, length, written);
    return 0;
  }
  return 1;
}

int post_package(const uint8_t* frame, int n) {
  if (frame == nullptr || n <= 0 || n > kBlePackageMax) return -1;
  // The header is "AT>", then 00 05, then the frame length. For n = 10 the frame fills bytes
  // 6..15, CR LF go to bytes 16 and 17, and 18 bytes are sent.
  uint8_t package[kBlePackageMax + 8] = {'A', 'T', '>', 0x00, 0x05, static_cast<uint8_t>(n)};
  std::memcpy(package + 6, frame, static_cast<size_t>(n));
  package[6 + n] = 0x0D;
  package[7 + n] = 0x0A;
  dev_send_to_bluetooth(package, n + 8);
  return 0;
}

// A reply to frame for the app: destination and source swapped, same key,
// in a BLE package.
void answer(const uint8_t* frame, std::span<const uint8_t> data) {
  uint8_t reply[kBlePackageMax];
  // Source and destination are swapped so the reply goes back to the sender. Nothing is posted
  // when build_frame returns 0.
  const size_t length = build_frame(reply, frame_src(frame), frame_dst(frame), frame_key(frame), data);
  if (length > 0) post_BlePackageProtocol(reply, static_cast<int>(length));
}

// Returns a copy taken under the lock, so callers read a consistent record without holding the
// lock themselves.
battery_info_t battery() {
  std::lock_guard lock(*g_battery_mutex);
  return battery_info;
}

// Applies change to the record under the lock; every writer of battery_info goes through here.
template <class Change>
void change_battery(Change change) {
  std::lock_guard lock(*g_battery_mutex);
  change(battery_info);
}

// The poller's pause: on its thread it ends early when the poller is
// stopped (false); a pass driven from elsewhere sleeps through the steady
// clock.
bool poll_pause() {
  if (t_on_poller) return g_ble_poller->pause(kPollGap);
  platform::sleep_for(kPollGap);
  return true;
}

// One row of the handler table: a frame key and the function that handles frames carrying that
// key.
struct BleHandleItem {
  uint16_t key;
  int (*handler)(const uint8_t* frame, int length) noexcept;
};

// Searched in order, first match wins.
constexpr BleHandleItem ble_handle_item[] = {
    {0xF403, handle_acc_io_status},
    {0xF401, handle_ctal_hzen_activation},
    {0xF400, handle_imei_msg},
    {0xF41B, handle_model_msg},
    {0xF417, handle_sn_msg},
    {0xF418, handle_app_version},
    {0xF408, handle_iccid_msg},
    {0xF419, handle_lte_network},
    {0xF40B, handle_4g_signal},
    {0xF409, handle_gps_signal},
    {0xF40A, handle_gps_longitude_latitude},
    {0xF40C, handle_gyroscope},
    {0xF413, handle_ble_app_version},
    {0xF414, handle_ble_mac},
    {0xF416, handle_ble_connect},
    {0xF40D, handle_gd_app_version},
    {0xF402, handle_battery_voltage},
    {0xF404, handle_main_battery_status},
    {0xF41A, handle_battery_charging},
};
// Pins the row count, so adding or removing a row means changing this number too.
static_assert(std::size(ble_handle_item) == 19);

using SourceFun = int (*)(const uint8_t* frame, int length) noexcept;
// Chosen by the frame's destination: [0] not the box, [1] the box.
constexpr SourceFun BleSourceFun[2] = {downlink_app_frame, local_OpenCPU_frame};

// The receiver reads only while the link owns the port; the threads stop
// for the BLE update and start again when it gives the port back.
void start_link() {
  // Both callers hold g_port_mutex. The check keeps the receiver off the port while the BLE update
  // owns it.
  if (g_dfu_uart_status.load() == 0) g_mcu_link->start();
}

// The thread argument goes unused; the loop reaches the thread through g_ble_poller instead.
void run_poller(StoppableThread&) { communication_with_ble_loop(); }

}  // namespace

FrameLink& mcu_link() { return *g_mcu_link; }
StoppableThread& ble_poller() { return *g_ble_poller; }

// Example: a three-byte payload gives length 9. The frame is 5E 00 09, then the command, the
// payload at bytes 4..6, and the CRC over bytes 0..6 at bytes 7 and 8.
size_t build_mcu_frame(std::span<uint8_t> out, uint8_t command, std::span<const uint8_t> payload) {
  const size_t length = payload.size() + McuFramer::kCaretMin;
  // Rejects a frame whose length does not fit the one-byte length field or the output buffer.
  if (length > 0xFF || out.size() < length) return 0;
  uint8_t* f = out.data();
  f[0] = McuFramer::kCaretStart;
  f[1] = 0x00;
  f[2] = static_cast<uint8_t>(length);
  f[3] = command;
  if (!payload.empty()) std::memcpy(f + 4, payload.data(), payload.size());
  // CRC-16/ARC of everything before it, sent high byte first.
  const uint16_t crc = m_htons(static_cast<uint16_t>(crc16_ibm(f, static_cast<unsigned>(length - 2))));
  std::memcpy(f + length - 2, &crc, 2);
  return length;
}

void route_mcu_frame(const uint8_t* frame, size_t length) {
  if (frame == nullptr || length < McuFramer::kCaretMin) return;
  // A frame that a waiting exchange takes stops here and is not routed by command.
  if (request_mcu->hand_over(frame, length)) return;
  const uint8_t command = frame[3];
  // A MAC answer shorter than 13 bytes is dropped, and commands other than 0x0A and 0x09 are
  // ignored.
  if (command == 0x0A && length >= 13) {
    handle_bt_mac_info(frame);
  } else if (command == 0x09) {
    // The phone's message through the MCU: the payload.
    bt_msg_arrived_handle(frame + 4, static_cast<int>(length - McuFramer::kCaretMin));
  }
}

size_t ble_handle_item_count() { return std::size(ble_handle_item); }
uint16_t ble_handle_item_key(size_t row) { return row < std::size(ble_handle_item) ? ble_handle_item[row].key : 0; }

}  // namespace telhub::bikebus

using namespace telhub::bikebus;

extern "C" {

// --- the port ------------------------------------------------------------------

int init_mcu_usart(void) noexcept {
  // The steps run in a set order. The speed is fixed before OpenMCUCom reads it, and the pool is
  // emptied before the receiver can use it. The poller starts only once the port is open, so a
  // failed open leaves no poller running.
  mcu_baud.store(38400);
  app_init_ok.store(0);
  init_buf_items();
  if (OpenMCUCom() != 1) return 0;
  ble_read_thread_create();
  return 1;
}

void init_buf_items(void) noexcept { buf_list->reset(); }

// The catch turns any exception into 0, because a throw escaping this noexcept function would
// terminate the program.
int OpenMCUCom(void) noexcept try {
  std::lock_guard lock(*g_port_mutex);
  const int error = g_mcu_link->open({telhub::common::speed_for_baud(mcu_baud.load())});
  if (error != 0) {
    mlog(0, "start open com hCom[%d][%s]------ .\n", error, std::strerror(error));
    mlog(0, "%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  mlog(1, "%s open com success :%s.\n", __func__, kMcuConfig.device);
  // A successful open takes the port back for the link, clearing any earlier BLE update claim
  // before the receiver starts.
  g_dfu_uart_status.store(0);
  start_link();
  return 1;
} catch (...) {
  return 0;
}

// The receiver is out of its read (joined) before the descriptor goes, so
// whoever opens the port next has it alone.
int CloseMCUCom(void) noexcept {
  std::lock_guard lock(*g_port_mutex);
  g_mcu_link->stop();
  mcu_port->close();
  return 1;
}

int write_com(const uint8_t* data, int length) noexcept {
  // Returns 0 without touching the port for missing data, a non-positive length, or while the BLE
  // update owns the port.
  if (data == nullptr || length <= 0 || g_dfu_uart_status.load() != 0) return 0;
  return mcu_port->write_all(data, static_cast<size_t>(length));
}

int write_data_to_bluetooth(const uint8_t* data, int length) noexcept {
  dhex("--->>> write_data_to_bluetooth <<<---", data, length);
  return write_checked(__func__, data, length);
}

int write_data_to_mcu(const uint8_t* data, int length) noexcept { return write_checked(__func__, data, length); }

int read_com_byte(uint8_t* out, int seconds) noexcept {
  // A negative timeout is treated as 0.
  return mcu_port->read_byte(out, std::chrono::seconds(std::max(seconds, 0)));
}

// The third parameter is ignored. Both exchanges share request_mcu and send through write_com, so
// nothing is written while the BLE update owns the port.
int request_mcu_data(const uint8_t* request, int length, int, uint8_t* out) noexcept {
  return request_mcu->exchange(__func__, request, length, out, write_com, {std::chrono::seconds(2)});
}

int read_bluetooth_data(const uint8_t* request, int length, uint8_t tag, uint8_t* out) noexcept {
  return request_mcu->exchange(__func__, request, length, out, write_com,
                               {std::chrono::seconds(2), tag, 255, ReplyRule::tag_at_3, true});
}

int opencpu_bluetooth_recv_register(link_recv_handler_t handler) noexcept {
  // The handler is replaced with an atomic store rather than under a lock.
  g_mcu_link->handler.store(handler);
  return 0;
}

int mcu_set_dfu_uart_status(int status) noexcept {
  // Stored before taking the lock, so write_com refuses writes at once, even while another thread
  // holds g_port_mutex.
  g_dfu_uart_status.store(status);
  {
    std::lock_guard lock(*g_port_mutex);
    if (status != 0) {
      g_mcu_link->stop();
    } else if (mcu_port->is_open()) {
      start_link();
    }
  }
  // Runs outside the locked block because OpenMCUCom takes g_port_mutex itself, and one thread
  // cannot lock a std::mutex twice.
  if (status == 0 && !mcu_port->is_open()) OpenMCUCom();
  // The one-second wait applies in both directions.
  telhub::platform::sleep_for(std::chrono::seconds(1));
  return 1;
}

// --- frames in ----------------------------------------------------------------

int dev_bluetooth_recv_handler(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  mlog(2, "pdata len %d \r\n", length);
  dhex("--->>> ble_recv <<<---", frame, length);
  // Only frames addressed to the box reach the handler table. Everything else goes to
  // downlink_app_frame.
  return BleSourceFun[frame_dst(frame) == kNodeBox ? 1 : 0](frame, length);
}

int local_OpenCPU_frame(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  const uint16_t key = frame_key(frame);
  mlog(2, "## ble_msg_id =%x \r\n", key);
  for (const BleHandleItem& item : ble_handle_item) {
    // The first matching row wins. A key with no row returns 1, so the frame counts as handled
    // with no answer sent.
    if (item.key == key) return item.handler(frame, length);
  }
  return 1;
}

// The app's display control and status go to the motor controller as its
// own keys (+2), from the box; everything else passes unchanged.
int downlink_app_frame(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  const uint16_t key = frame_key(frame);
  mlog(2, "## ble_msg_id =%x \r\n", key);
  // Only these two keys are rewritten. The frame must also fit the copy buffer, and its declared
  // data length plus the overhead must equal length exactly; anything else passes unchanged.
  if ((key == 0xF103 || key == 0xF104) && length <= static_cast<int>(kMaxFrame) &&
      frame_data_length(frame) + kFrameOverhead == static_cast<size_t>(length)) {
    uint8_t copy[kMaxFrame];
    std::memcpy(copy, frame, static_cast<size_t>(length));
    // The copy is readdressed to the motor controller from the box. Byte 3 is raised by 2 as an
    // 8-bit value, and since the bytes changed, the frame is sealed again before sending.
    copy[1] = kNodeMotor;
    copy[2] = kNodeBox;
    copy[3] = static_cast<uint8_t>(frame[3] + 2);
    seal_frame(copy);
    dev_send_to_GD32(copy, length);
    return 1;
  }
  dev_send_to_GD32(frame, length);
  return 1;
}

// Both names send the same BLE package.
int post_BlePackageProtocol(const uint8_t* frame, int n) noexcept { return post_package(frame, n); }
int post_Imei(const uint8_t* frame, int n) noexcept { return post_package(frame, n); }

// --- the handler table's rows -------------------------------------------------

int handle_acc_io_status(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  mlog(2, "## handle_acc_io_status  \r");
  return 1;
}

int handle_ctal_hzen_activation(const uint8_t* frame, int length) noexcept { return answer_working_mode(frame, length, answer); }

int handle_imei_msg(const uint8_t* frame, int length) noexcept { return answer_imei(frame, length, answer); }

int handle_model_msg(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  // Six bytes with no terminator.
  static constexpr uint8_t kModel[] = {'H', 'z', 'e', 'n', '2', '0'};
  answer(frame, kModel);
  return 1;
}

int handle_sn_msg(const uint8_t* frame, int length) noexcept { return answer_sn(frame, length, answer); }

int handle_app_version(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  static constexpr uint8_t kVersion[4] = {0x01, 0x01, 0x02, 0x00};
  answer(frame, kVersion);
  return 1;
}

int handle_iccid_msg(const uint8_t* frame, int length) noexcept { return answer_iccid(frame, length, answer); }

int handle_lte_network(const uint8_t* frame, int length) noexcept { return answer_on(frame, length, answer); }

int handle_4g_signal(const uint8_t* frame, int length) noexcept { return answer_csq(frame, length, answer); }

int handle_gps_signal(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  iot_gps_info_t gps{};
  if (iot_get_gps_info(&gps) != 1) {
    mlog(1, "gps_info failed \r");
    // A failed read resets the record, so the app receives a signal of 0.
    gps = iot_gps_info_t{};
  }
  const auto signal = static_cast<uint16_t>(gps.snr & 0xFFFF);
  mlog(2, "gps_signal   --  %d   --- \r\n", signal);
  // Sent low byte first: an snr of 0x0123 goes out as 23 01.
  const uint8_t value[2] = {static_cast<uint8_t>(signal), static_cast<uint8_t>(signal >> 8)};
  answer(frame, value);
  return 1;
}

int handle_gps_longitude_latitude(const uint8_t* frame, int length) noexcept {
  return answer_position(frame, length, answer);
}

// The acceleration as a signed value per axis (the app reads signs).
int handle_gyroscope(const uint8_t* frame, int length) noexcept {
  return answer_acceleration(frame, length, answer, true);
}

// The app asks for what the MCU reported; the MCU reports it.
int handle_ble_app_version(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  // Frames from any node other than the app or the MCU are ignored.
  if (frame_src(frame) == kNodeApp) {
    const battery_info_t b = battery();
    answer(frame, b.ble_version);
  } else if (frame_src(frame) == kNodeMcu) {
    // The version is stored only when data_for yields the data; otherwise the record keeps its old
    // bytes.
    if (const uint8_t* d = data_for(frame, length, 4, __func__)) {
      change_battery([&](battery_info_t& b) { std::memcpy(b.ble_version, d, 4); });
    }
  }
  return 1;
}

int handle_ble_mac(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (frame_src(frame) == kNodeApp) {
    const battery_info_t b = battery();
    answer(frame, b.ble_mac);
  } else if (frame_src(frame) == kNodeMcu) {
    if (const uint8_t* d = data_for(frame, length, 6, __func__)) {
      change_battery([&](battery_info_t& b) { std::memcpy(b.ble_mac, d, 6); });
    }
  }
  return 1;
}

int handle_ble_connect(const uint8_t* frame, int length) noexcept { return answer_on(frame, length, answer); }

int handle_gd_app_version(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  static constexpr uint8_t kVersion[4] = {0x01, 0x00, 0x01, 0x01};
  answer(frame, kVersion);
  return 1;
}

// From the app: the stored voltage. From anyone else: the battery report,
// big-endian, kept when it lies in 1..420.
int handle_battery_voltage(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (frame_src(frame) == kNodeApp) {
    const uint16_t voltage = battery().voltage;
    // The app gets the voltage low byte first, while the MCU reports it high byte first.
    const uint8_t value[2] = {static_cast<uint8_t>(voltage & 0xFF), static_cast<uint8_t>(voltage >> 8)};
    answer(frame, value);
    return 1;
  }
  mlog(2, "## handle_battery  \r");
  const uint8_t* d = data_for(frame, length, 3, __func__);
  if (d == nullptr) return 1;
  // Example: data 01 A4 gives 420, which is kept along with data byte 2 as charging. Data 01 A5
  // gives 421, and the whole report, charging byte included, is dropped, as is a zero voltage.
  const int voltage = d[0] * 256 + d[1];
  if (voltage < 1 || voltage > kMaxVoltage) return 1;
  mlog(2, "## voltage: %d  \r\n", voltage);
  change_battery([&](battery_info_t& b) {
    b.voltage = static_cast<uint16_t>(voltage);
    b.charging = d[2];
  });
  return 1;
}

int handle_main_battery_status(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  if (frame_src(frame) == kNodeMcu) {
    if (const uint8_t* d = data_for(frame, length, 1, __func__)) {
      change_battery([&](battery_info_t& b) { b.main_battery = d[0]; });
      // After the byte is stored, the frame is also offered to the request slot, where a pending
      // exchange can take it.
      request_mcu->hand_over(frame, static_cast<size_t>(length));
    }
  } else if (frame_src(frame) == kNodeApp) {
    // The app gets the stored byte followed by a zero byte.
    const uint8_t value[2] = {battery().main_battery, 0x00};
    answer(frame, value);
  }
  return 1;
}

int handle_battery_charging(const uint8_t* frame, int length) noexcept {
  if (!is_frame(frame, length)) return 0;
  // Only the app's query is answered here; the charging byte itself is written only by
  // handle_battery_voltage.
  if (frame_src(frame) == kNodeApp) {
    const uint8_t value[1] = {battery().charging};
    answer(frame, value);
  }
  return 1;
}

// --- the poller -------------------------------------------------------------------

void communication_with_ble(void) noexcept {
  for (const auto& entry : ble_read) {
    // The stop check applies only on the poller thread; a pass driven from elsewhere always sends
    // all three queries.
    if (t_on_poller && g_ble_poller->stopping()) return;
    uint8_t frame[kFrameOverhead];
    // Seven header bytes are copied, and seal_frame completes the frame in place before the whole
    // buffer is sent.
    std::memcpy(frame, entry, 7);
    seal_frame(frame);
    dev_send_to_bluetooth(frame, sizeof frame);
    if (!poll_pause()) return;
  }
  // After clear_battery_info_t the charging byte is 0xFF, which also counts as charging here.
  if (battery().charging != 0) set_bms_standby_time(kChargingStandby);
}

void communication_with_ble_loop(void) noexcept {
  mlog(2, "communication_with_ble_loop \r");
  // Marks this thread so poll_pause uses the poller's stoppable pause; the mark is cleared when
  // the loop ends.
  t_on_poller = true;
  while (!g_ble_poller->stopping()) communication_with_ble();
  t_on_poller = false;
}

int ble_read_thread_create(void) noexcept {
  g_ble_poller->start("ble_loop", run_poller);
  return 0;
}

int ble_read_thread_destroy(void) noexcept {
  g_ble_poller->stop();
  return 0;
}

// --- the application's flag ------------------------------------------------------

void app_init_success(void) noexcept { app_init_ok.store(1); }
int get_app_init_success(void) noexcept { return app_init_ok.load(); }

// --- the battery record ------------------------------------------------------------

int get_battery_info_t(uint8_t* dst) noexcept {
  // dst must hold 15 bytes, the size of the packed record.
  if (dst == nullptr) return 0;
  const battery_info_t b = battery();
  std::memcpy(dst, &b, sizeof b);
  return 1;
}

void clear_battery_info_t(void) noexcept {
  // Every field becomes 0xFF, so voltage reads 0xFFFF afterwards.
  change_battery([](battery_info_t& b) { std::memset(&b, 0xFF, sizeof b); });
}

// --- the ACC pulse -------------------------------------------------------------------

int get_ctrl_ecu_info(const uint8_t* cmd, uint16_t* out) noexcept {
  using std::chrono::milliseconds;
  // Cleared first, so every early return leaves 0 in *out.
  if (out != nullptr) *out = 0;
  if (cmd == nullptr || (cmd[0] != 0 && cmd[0] != 1)) return 0;
  // Held through the whole sequence, about seven seconds for on and 1.5 s for off. A second caller
  // waits instead of interleaving its frames.
  std::lock_guard lock(*g_pulse_mutex);
  const auto send = [](const uint8_t (&frame)[12]) { dev_send_to_bluetooth(frame, sizeof frame); };
  // On sends reset twice, 1 s apart, waits 5 s, then sends set twice; off sends reset and set once
  // each, 1.5 s apart.
  if (cmd[0] == 1) {
    send(reset_key_cmd);
    telhub::platform::sleep_for(milliseconds(1000));
    send(reset_key_cmd);
    telhub::platform::sleep_for(milliseconds(5000));
    send(set_key_cmd);
    telhub::platform::sleep_for(milliseconds(1000));
    send(set_key_cmd);
    if (out != nullptr) *out = 1;
  } else {
    send(reset_key_cmd);
    telhub::platform::sleep_for(milliseconds(1500));
    send(set_key_cmd);
  }
  return 1;
}

}  // extern "C"
