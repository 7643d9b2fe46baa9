#include "bikebus/usart_lock_handle.hpp"

#include <algorithm>
#include <cstring>

#include "bikebus/bus_frame.hpp"
#include "bikebus/bus_link.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "common/zavo_common.hpp"

extern "C" {

const uint8_t extra_read[10][10] = {
    {0x02, 0x03, 0x06, 0x02, 0x00, 0x00, 0x00},  // display software version
    {0x02, 0x03, 0x06, 0x1B, 0xF4, 0x00, 0x00},  // display model
    {0x02, 0x03, 0x06, 0x1C, 0xF4, 0x00, 0x00},  // display branch
    {0x02, 0x01, 0x06, 0x02, 0x00, 0x00, 0x00},  // motor software version
    {0x02, 0x01, 0x06, 0x03, 0x00, 0x00, 0x00},  // motor boot version
    {0x02, 0x01, 0x06, 0x04, 0x00, 0x00, 0x00},  // motor serial number
    {0x02, 0x05, 0x06, 0x33, 0xF5, 0x02, 0x00},  // battery standby time (uint16)
    {0x02, 0xFF, 0x03, 0x07, 0xF1, 0x04, 0x00},  // main power on, broadcast as the display
    {0x02, 0x01, 0x06, 0x1B, 0xF4, 0x00, 0x00},  // motor model
    {0x02, 0x01, 0x06, 0x1C, 0xF4, 0x00, 0x00},  // motor branch
};

}  // extern "C"

namespace telhub::bikebus {
namespace {

constexpr FrameLinkConfig kLockConfig{
    "/dev/ttyHSL1", std::chrono::seconds(1), " gd get new buf failed ", "lock_recv", "lock_dispatch", false,
};

Immortal<common::SerialPort> usart_lock_port;
Immortal<BusPool> lockbuf_list;
Immortal<RequestSlot> request_com;
Immortal<FrameLink> g_lock_link(kLockConfig, *usart_lock_port, *lockbuf_list, *request_com);
Immortal<StoppableThread> g_poller;
Immortal<StoppableThread> g_main_power;

enum Template { kDisplayVersion, kDisplayModel, kDisplayBranch, kMotorVersion, kMotorBoot, kMotorSn,
                kStandby, kMainPower, kMotorModel, kMotorBranch };

// A template as a whole frame: its header, the data, CRC and end byte, in a
// buffer of n + 10 bytes.
template <size_t N>
size_t from_template(uint8_t (&frame)[N], Template which, const uint8_t* data = nullptr) {
  static_assert(N >= kFrameOverhead);
  std::memcpy(frame, extra_read[which], 7);
  const size_t n = frame_data_length(frame);
  if (n + kFrameOverhead != N) return 0;
  if (n > 0) std::memcpy(frame + 7, data, n);
  return seal_frame(frame);
}

struct Query {
  Template which;
  size_t capacity;       // bytes of the destination field
  const char* before;    // logged before the success line, or nullptr
  const char* success;   // "%d" gets the reply's data length where the text has it
};

constexpr Query kQueries[] = {
    {kDisplayVersion, 4, "version_recv  \r", "version response \r"},
    {kDisplayModel, 20, nullptr, "model response :%d\r\n"},
    {kDisplayBranch, 30, nullptr, "branch response :%d\r\n"},
    {kMotorVersion, 4, nullptr, "version response \r"},
    {kMotorBoot, 4, nullptr, "version response \r"},
    {kMotorSn, 24, nullptr, "sn response \r"},
    {kStandby, 0, nullptr, nullptr},
    {kMainPower, 0, nullptr, nullptr},
    {kMotorModel, 20, nullptr, "model response :%d\r\n"},
    {kMotorBranch, 30, "model response :%d\r\n", "branch response :%d\r\n"},
};

// Asks the template's node up to three times, 2 s each; copies the reply's
// data (at most the field's size) into dst.
int run_query(Template which, uint8_t* dst) {
  if (dst == nullptr) return 0;
  const Query& query = kQueries[which];
  uint8_t request[kFrameOverhead];
  from_template(request, which);
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint8_t reply[RequestSlot::kSize];
    const int length = request_lock_com(request, sizeof request, 2, reply);
    if (length < static_cast<int>(kFrameOverhead)) {
      mlog(1, "not response \r");
      continue;
    }
    const size_t data = std::min(frame_data_length(reply), static_cast<size_t>(length) - kFrameOverhead);
    std::memcpy(dst, reply + 7, std::min(data, query.capacity));
    const int shown = static_cast<int>(data);
    if (query.before != nullptr) mlog(2, query.before, shown);
    mlog(2, query.success, shown);
    return 1;
  }
  return 0;
}

void keep_main_power(StoppableThread& self) {
  mlog(2, "main_power_thread \r");
  do {
    enable_mainpower_out();
  } while (self.pause(std::chrono::seconds(1)));
}

}  // namespace

FrameLink& lock_link() { return *g_lock_link; }
StoppableThread& lock_poller() { return *g_poller; }

}  // namespace telhub::bikebus

using namespace telhub::bikebus;

extern "C" {

int init_lock_usart(void) noexcept try {
  clear_mc_info_t();
  lockbuf_list->reset();
  if (const int error = g_lock_link->open({}); error != 0) {
    mlog(0, "start open com usart_lock_fd[%d][%s]---------------------- .\n", error, std::strerror(error));
  } else {
    mlog(1, "open com success :%s.\n", kLockConfig.device);
  }
  g_lock_link->start();
  com_uart_read_thread_create();
  return 1;
} catch (...) {
  return 1;
}

int lock_write_com(const uint8_t* data, int length) noexcept {
  if (data == nullptr || length <= 0) return 0;
  return usart_lock_port->write_all(data, static_cast<size_t>(length));
}

int write_data_to_GD(const uint8_t* data, int length) noexcept {
  dhex("write_data_to_GD:", data, length);
  return lock_write_com(data, length);
}

int write_data_to_lock(const uint8_t* data, int length) noexcept {
  dhex("write_data_to_lock req:", data, length);
  return lock_write_com(data, length);
}

int lock_usart_CloseCom(void) noexcept {
  usart_lock_port->close();
  return 1;
}

int lock_read_com_byte(uint8_t* out, int seconds) noexcept {
  return usart_lock_port->read_byte(out, std::chrono::seconds(std::max(seconds, 0)));
}

int request_lock_com(const uint8_t* request, int length, int seconds, uint8_t* out) noexcept {
  return request_com->exchange(__func__, request, length, out, lock_write_com,
                              {std::chrono::seconds(std::max(seconds, 0))});
}

// The bootloader's state queries: a fixed 100 ms, whatever ms says.
int request_lock_ms_data(const uint8_t* request, int length, int, uint8_t* out) noexcept {
  return request_com->exchange(__func__, request, length, out, lock_write_com, {std::chrono::milliseconds(100)});
}

int opencpu_GD32_recv_register(link_recv_handler_t handler) noexcept {
  g_lock_link->handler.store(handler);
  return 0;
}

int dev_GD32_recv_handler(const uint8_t* frame, int length) noexcept {
  if (frame == nullptr || length < static_cast<int>(kFrameOverhead)) return 0;
  // Traffic the lock controller passes on to the motor controller, the
  // display or the battery is not ours.
  const uint8_t dst = frame_dst(frame);
  if (dst == kNodeMotor || dst == kNodeDisplay || dst == kNodeBattery) return 0;
  dhex("--->>> GD32_recv <<<---", frame, length);
  if (dst == kNodeApp) post_BlePackageProtocol(frame, length);
  mlog(2, "## msg_id =%x \r\n", frame_key(frame));
  run_handle_item(frame, length);
  // A reply to the waiting request is its reply whatever its row does with
  // it (the rows hand over the keys the queries and the bootloader use; the
  // odometer and the other polled values are answers too).
  request_com->hand_over(frame, static_cast<size_t>(length));
  return 1;
}

int get_display_software_version(uint8_t* dst) noexcept { return run_query(kDisplayVersion, dst); }
int get_display_model(uint8_t* dst) noexcept { return run_query(kDisplayModel, dst); }
int get_display_branch(uint8_t* dst) noexcept { return run_query(kDisplayBranch, dst); }
int get_motor_software_version(uint8_t* dst) noexcept { return run_query(kMotorVersion, dst); }
int get_motor_boot_version(uint8_t* dst) noexcept { return run_query(kMotorBoot, dst); }
int get_motor_sn(uint8_t* dst) noexcept { return run_query(kMotorSn, dst); }
int get_motor_model(uint8_t* dst) noexcept { return run_query(kMotorModel, dst); }
int get_motor_branch(uint8_t* dst) noexcept { return run_query(kMotorBranch, dst); }

void get_extra_display_info_t(extra_display_info_t* dst) noexcept {
  if (dst == nullptr) return;
  get_display_software_version(dst->SoftwareVersion);
  dhex("--->>> soft_recv <<<---", dst->SoftwareVersion, sizeof dst->SoftwareVersion);
  get_display_model(dst->Model);
  dhex("--->>> model_recv <<<---", dst->Model, sizeof dst->Model);
  get_display_branch(dst->Branch);
  dhex("--->>> branch_recv <<<---", dst->Branch, sizeof dst->Branch);
}

void get_extra_motor_info_t(extra_motor_info_t* rec) noexcept {
  if (rec == nullptr) return;
  get_motor_sn(rec->SerialNumber);
  dhex("--->>> sn_recv <<<---", rec->SerialNumber, sizeof rec->SerialNumber);
  auto* soft = reinterpret_cast<uint8_t*>(rec) + offsetof(mc_info_t, SoftwareVersion);
  get_motor_software_version(soft);
  dhex("--->>> mc_soft_recv <<<---", soft, 4);
  auto* boot = reinterpret_cast<uint8_t*>(rec) + offsetof(mc_info_t, BootVersion);
  get_motor_boot_version(boot);
  dhex("--->>> boot_recv <<<---", boot, 4);
  get_motor_model(rec->Model);
  dhex("--->>> model_recv <<<---", rec->Model, sizeof rec->Model);
  get_motor_branch(rec->Branch);
  dhex("--->>> branch_recv <<<---", rec->Branch, sizeof rec->Branch);
}

int set_bms_standby_time(uint16_t standby) noexcept {
  const uint8_t data[2] = {static_cast<uint8_t>(standby & 0xFF), static_cast<uint8_t>(standby >> 8)};
  uint8_t frame[12];
  dev_send_to_GD32(frame, static_cast<int>(from_template(frame, kStandby, data)));
  return 1;
}

int enable_mainpower_out(void) noexcept {
  static constexpr uint8_t kOn[4] = {0x02, 0x00, 0x00, 0x00};
  uint8_t frame[14];
  dev_send_to_GD32(frame, static_cast<int>(from_template(frame, kMainPower, kOn)));
  return 0;
}

int main_power_thread_create(void) noexcept {
  g_main_power->start("main_power", keep_main_power);
  return 0;
}

int main_power_thread_destroy(void) noexcept {
  g_main_power->stop();
  return 0;
}

int com_uart_read_thread_create(void) noexcept {
  g_poller->start("gd32_loop", [](StoppableThread&) { communication_with_gd32_loop(); });
  return 0;
}

int com_uart_read_thread_destroy(void) noexcept {
  g_poller->stop();
  return 0;
}

}  // extern "C"
