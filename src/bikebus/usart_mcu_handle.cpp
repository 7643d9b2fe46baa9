#include "bikebus/usart_mcu_handle.hpp"

#include <algorithm>
#include <cstring>

#include "bikebus/bus_link.hpp"
#include "common/zavo_common.hpp"

extern "C" {
std::atomic<int32_t> mcu_baud{38400};
}

namespace telhub::bikebus {
namespace {

constexpr FrameLinkConfig kMcuConfig{
    "/dev/ttyHSL2", std::chrono::seconds(2), " ble get new buf failed ", "mcu_recv", "mcu_dispatch", true,
};

Immortal<common::SerialPort> mcu_port;
Immortal<BusPool> buf_list;
Immortal<RequestSlot> request_mcu;
Immortal<FrameLink> g_mcu_link(kMcuConfig, *mcu_port, *buf_list, *request_mcu);

constexpr int kBlePackageMax = 247;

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
  uint8_t package[kBlePackageMax + 8] = {'A', 'T', '>', 0x00, 0x05, static_cast<uint8_t>(n)};
  std::memcpy(package + 6, frame, static_cast<size_t>(n));
  package[6 + n] = 0x0D;
  package[7 + n] = 0x0A;
  dev_send_to_bluetooth(package, n + 8);
  return 0;
}

}  // namespace

FrameLink& mcu_link() { return *g_mcu_link; }

}  // namespace telhub::bikebus

using namespace telhub::bikebus;

extern "C" {

int init_mcu_usart(void) noexcept {
  mcu_baud.store(38400);
  init_buf_items();
  if (OpenMCUCom() != 1) return 0;
  g_mcu_link->start();
  return 1;
}

void init_buf_items(void) noexcept { buf_list->reset(); }

int OpenMCUCom(void) noexcept try {
  const int error = g_mcu_link->open({telhub::common::speed_for_baud(mcu_baud.load())});
  if (error != 0) {
    mlog(0, "start open com hCom[%d][%s]------ .\n", error, std::strerror(error));
    mlog(0, "%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  mlog(1, "%s open com success :%s.\n", __func__, kMcuConfig.device);
  return 1;
} catch (...) {
  return 0;
}

int CloseMCUCom(void) noexcept {
  mcu_port->close();
  return 1;
}

int write_com(const uint8_t* data, int length) noexcept {
  if (data == nullptr || length <= 0) return 0;
  return mcu_port->write_all(data, static_cast<size_t>(length));
}

int write_data_to_bluetooth(const uint8_t* data, int length) noexcept {
  dhex("--->>> write_data_to_bluetooth <<<---", data, length);
  return write_checked(__func__, data, length);
}

int write_data_to_mcu(const uint8_t* data, int length) noexcept { return write_checked(__func__, data, length); }

int read_com_byte(uint8_t* out, int seconds) noexcept {
  return mcu_port->read_byte(out, std::chrono::seconds(std::max(seconds, 0)));
}

int request_mcu_data(const uint8_t* request, int length, int, uint8_t* out) noexcept {
  return request_mcu->exchange(__func__, request, length, out, write_com, {std::chrono::seconds(2)});
}

int read_bluetooth_data(const uint8_t* request, int length, uint8_t tag, uint8_t* out) noexcept {
  return request_mcu->exchange(__func__, request, length, out, write_com,
                               {std::chrono::seconds(2), tag, 255, ReplyRule::tag_at_3, true});
}

int opencpu_bluetooth_recv_register(link_recv_handler_t handler) noexcept {
  g_mcu_link->handler.store(handler);
  return 0;
}

// Not built yet: the MCU link's message set; frames are ignored.
int dev_bluetooth_recv_handler(const uint8_t*, int) noexcept { return 0; }

int post_BlePackageProtocol(const uint8_t* frame, int n) noexcept { return post_package(frame, n); }
int post_Imei(const uint8_t* frame, int n) noexcept { return post_package(frame, n); }

void app_init_success(void) noexcept {}
// Not built yet: no pulse is sent.
int get_ctrl_ecu_info(const uint8_t*, uint16_t*) noexcept { return 0; }
// Not built yet: the MCU never reports; the record stays zero.
int get_battery_info_t(uint8_t* dst) noexcept {
  if (dst == nullptr) return 0;
  std::memset(dst, 0, 15);
  return 1;
}

}  // extern "C"
