/*
 * Moves the MCU from its application into its bootloader over the DFU port, then sends the
 * firmware package. Each step is one request_dfu_data exchange, and check judges it by a single
 * byte of the answer. switch_mcu_to_boot takes the port from the MCU link and confirms that the
 * app answers. It then asks the app to switch, reopens the port after a pause and pings the
 * bootloader. uart_mcu_update runs that switch up to three times, then sends the package through
 * dfu_send_package on a SLIP port named by the caller and returns its result.
 */
#include "dfu/switch_mcu_handle.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include "bikebus/bus_link.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "common/zavo_common.hpp"
#include "dfu/dfu.hpp"
#include "dfu/dfu_uart.hpp"
#include "dfu/logging.hpp"
#include "dfu/uart_slip.hpp"
#include "platform/clock.hpp"

namespace {

using std::chrono::seconds;

// An MCU-link request: command, data byte 01.
std::array<uint8_t, 7> mcu_request(uint8_t command) {
  std::array<uint8_t, 7> frame{};
  const uint8_t payload[] = {0x01};
  telhub::bikebus::build_mcu_frame(frame, command, payload);
  return frame;
}

// One request; the answer counts only when it is long enough to hold the
// byte looked at and that byte is as expected.
int check(const char* name, const uint8_t* request, int length, size_t index, uint8_t expected, bool any) {
  zavoe_log(2, "%d/%s entry.\n", __LINE__, name);
  uint8_t answer[64] = {};
  const int n = request_dfu_data(request, length, answer);
  zavoe_log(2, "%d/%s request_dfu_data rtn:.\n", __LINE__, name);
  // With any set, a missing answer counts as 1, and so does every other answer; the byte test then
  // only decides the log line.
  if (n <= 0) return any ? 1 : 0;
  // The length test comes first, so answer[index] is read only within the bytes that arrived.
  if (!any && (static_cast<size_t>(n) <= index || answer[index] != expected)) return 0;
  if (static_cast<size_t>(n) > index && answer[index] == expected) zavoe_log(2, "%d/%s get success.\n", __LINE__, name);
  return 1;
}

void start_over() {
  CloseDfuCom();
  telhub::platform::sleep_for(seconds(3));
}

}  // namespace

extern "C" {

int check_mcu_app_version(void) noexcept {
  const auto request = mcu_request(0x20);
  return check(__func__, request.data(), static_cast<int>(request.size()), 3, 0xB0, false);
}

int call_mcu_switch_to_boot(void) noexcept {
  const auto request = mcu_request(0x54);
  return check(__func__, request.data(), static_cast<int>(request.size()), 3, 0xD4, false);
}

int check_mcu_boot_mode(void) noexcept {
  // A ping in the bootloader's protocol with id 1, followed by END. The answer's byte 1 must echo
  // the ping opcode after the response marker.
  static const uint8_t ping[] = {0x09, 0x01, 0xC0};
  return check(__func__, ping, sizeof ping, 1, 0x09, false);
}

int reset_dfu_boot_to_app(void) noexcept {
  static const uint8_t reset[] = {0x0C, 0xC0};
  return check(__func__, reset, sizeof reset, 1, 0x09, true);
}

int switch_mcu_to_boot(void) noexcept {
  // Set to 1 here; uart_mcu_update sets it back to 0 only when the link held the port.
  mcu_set_dfu_uart_status(1);
  CloseMCUCom();
  telhub::platform::sleep_for(seconds(1));
  if (OpenDfuCom(mcu_baud.load()) != 1) {
    zavoe_log(0, "%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  telhub::platform::sleep_for(seconds(1));
  bool app_answers = false;
  // Up to three version requests, because the app must answer before it is asked to switch.
  for (int attempt = 1; attempt <= 3 && !app_answers; ++attempt) {
    zavoe_log(1, "%d/%s check_mcu_app_version %d.\n", __LINE__, __func__, attempt);
    app_answers = check_mcu_app_version() == 1;
  }
  if (!app_answers) {
    // The app never answered. The bootloader reset is sent on a reopened port, and returning 0
    // makes the caller try again.
    start_over();
    if (OpenDfuCom(mcu_baud.load()) != 1) {
      zavoe_log(0, "%d/%s open com failed.\n", __LINE__, __func__);
      return 0;
    }
    reset_dfu_boot_to_app();
    CloseDfuCom();
    zavoe_log(1, "%d/%s reset_dfu_boot_to_app,try again.\n", __LINE__, __func__);
    return 0;
  }
  zavoe_log(1, "%d/%s check_mcu_app_version success.\n", __LINE__, __func__);
  // The switch request is retried up to three times, but the code goes on to the bootloader check
  // whatever the outcome.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (call_mcu_switch_to_boot() == 1) {
      zavoe_log(1, "%d/%s call_mcu_switch_to_boot success.\n", __LINE__, __func__);
      break;
    }
    zavoe_log(1, "%d/%s call_mcu_switch_to_boot %d.\n", __LINE__, __func__, attempt);
  }
  // The port is reopened after 3 s, and the bootloader ping alone decides the result.
  start_over();
  if (OpenDfuCom(mcu_baud.load()) != 1) {
    zavoe_log(0, "%d/%s open com failed.\n", __LINE__, __func__);
    return 0;
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (check_mcu_boot_mode() == 1) {
      zavoe_log(1, "%d/%s check_mcu_boot_mode success.\n", __LINE__, __func__);
      CloseDfuCom();
      return 1;
    }
  }
  CloseDfuCom();
  zavoe_log(0, "%d/%s check_mcu_boot_mode failed.\n", __LINE__, __func__);
  return 0;
}

int uart_mcu_update(const char* port_name, const char* package_path) noexcept {
  // The phone-app link gets its port back afterwards when it had it.
  const bool link_held_port = telhub::bikebus::mcu_link().port().is_open();
  // Failing all three tries does not stop the update; the package is sent anyway.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    zavoe_log(1, "%d/%s switch_mcu_to_boot try %d.\n", __LINE__, __func__, attempt);
    if (switch_mcu_to_boot() == 1) {
      zavoe_log(1, "%d/%s switch_mcu_to_boot success.\n", __LINE__, __func__);
      break;
    }
    telhub::platform::sleep_for(seconds(1));
  }
  uart_drv_t uart{};
  uart.tty_fd = -1;
  // uart is zero-filled and at most size - 1 bytes are copied, so portName stays terminated.
  if (port_name != nullptr) std::strncpy(uart.portName, port_name, sizeof uart.portName - 1);
  // Stays 1 when the port name is missing or too long, or when the SLIP port fails to open.
  int err_code = 1;
  if (port_name != nullptr && std::strlen(port_name) < sizeof uart.portName && uart_slip_open(&uart) == 0) {
    dfu_param_t update{&uart, package_path};
    err_code = dfu_send_package(&update);
    uart_slip_close(&uart);
  } else if (port_name != nullptr && std::strlen(port_name) >= sizeof uart.portName) {
    uart.portName[sizeof uart.portName - 1] = '\0';
    logger_error("Invalid TTY port!");
  }
  if (link_held_port) mcu_set_dfu_uart_status(0);
  std::printf("%d/%s ___ err_code:%d _____\r\n", __LINE__, __func__, err_code);
  std::fflush(stdout);
  return err_code;
}

}  // extern "C"
