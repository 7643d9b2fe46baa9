/*
 * Holds the factory test state, spots the start word and routes command lines to their handlers.
 * While test mode is off, each received byte goes to test_mode_cmd_hook, whose detector turns test
 * mode on when it sees "teststart" and answers on the same channel. While test mode is on,
 * factory_test_handle zeroes the silent count and hands each line to the first table row whose
 * word it begins with, and check_test_timeout counts silent periods until the 61st ends the test
 * and restarts the box. Replies leave through test_response_write, on the lock or ECU link by
 * channel.
 */
#include "factory/iot_factory_test.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "bikebus/usart_ecu_handle.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "common/zavo_common.hpp"
#include "core/iotsdk_main.hpp"
#include "platform/machine.hpp"
#include "power/rq410_handle.hpp"

namespace {

constexpr int32_t kTimeoutPeriods = 61;  // silent 2-second periods: about two minutes
constexpr std::string_view kStartWord = "teststart";
constexpr std::string_view kStartReply = "teststart=OK\r\n";

// The start detector's collection; fed by the ECU port's receiver alone.
struct StartDetector {
  // Nine bytes, the length of "teststart".
  char bytes[9] = {};
  size_t count = 0;

  // True when the nine bytes spell the start word.
  bool push(uint8_t byte) {
    const char c = static_cast<char>(byte);
    if (count == 0) {
      // Only a 't' starts a collection; every other byte is dropped.
      if (c == kStartWord[0]) bytes[count++] = c;
      return false;
    }
    if (c != kStartWord[count]) {
      // A wrong letter ends this collection; it may begin the next.
      count = 0;
      if (c == kStartWord[0]) bytes[count++] = c;
      return false;
    }
    bytes[count++] = c;
    if (count < kStartWord.size()) return false;
    // Cleared after each complete word, so a repeated start word is detected again.
    count = 0;
    return std::string_view(bytes, sizeof bytes) == kStartWord;
  }
};
// The detector's state lasts across calls, so a word split over several receives is still found.
StartDetector g_detector;

}  // namespace

extern "C" {

std::atomic<int32_t> factory_test_status{0};
std::atomic<int32_t> test_start_timestamp{0};
std::atomic<test_info_reader_t> iot_get_test_info{nullptr};

int iot_factory_test_init(test_info_reader_t reader) noexcept {
  iot_get_test_info = reader;
  return 1;
}

int get_test_mode(void) noexcept { return factory_test_status.load(); }

void set_test_mode(int mode) noexcept {
  if (mode == 1) {
    // Clearing the counter on entry gives the time-out a full two minutes.
    test_start_timestamp = 0;
    iot_set_mcu_locked(0);
  } else {
    iot_set_mcu_locked(1);
  }
  factory_test_status = mode;
}

void check_test_timeout(void) noexcept {
  // fetch_add returns the old value, so this fires only on the call that brings the count to
  // exactly 61. Later calls count past 61 without firing again until the counter is cleared.
  if (test_start_timestamp.fetch_add(1) + 1 != kTimeoutPeriods) return;
  set_test_mode(0);
  std::printf("%d/%s----TEST TIMEOUT-----\n", __LINE__, __func__);
  mcu_device_status(3, 1);
  telhub::platform::run_machine_command("reboot&");
}

int factory_test_handle(const char* line, int length, int channel) noexcept {
  // Every call counts as activity, even one with a null line.
  test_start_timestamp = 0;
  if (line == nullptr) return 0;
  // Never past the text's NUL or the length given.
  const size_t size = length > 0 ? ::strnlen(line, static_cast<size_t>(length)) : 0;
  std::printf("%d/%s,cmd request[%.*s]\n", __LINE__, __func__, static_cast<int>(size), line);
  const std::string_view text(line, size);
  for (const test_msgcmd_item_t& row : test_msgcmd_item) {
    // The handler receives the original line and length, not the bounded size, and applies its own
    // bounds through Command.
    if (text.starts_with(row.word)) return row.handler(line, length, channel);
  }
  std::printf("%d/%s error: cant find the test cmd-->%.*s\n", __LINE__, __func__, static_cast<int>(size), line);
  return 0;
}

int test_response_write(const char* text, int length, int channel) noexcept {
  // Nothing is written for a null text or a length of 0 or less.
  if (text == nullptr || length <= 0) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  switch (channel) {
    case 0: return lock_write_com(bytes, length);
    case 1: return ecu_write_com(bytes, length);
    default: return 0;
  }
}

int test_mode_cmd_hook(uint8_t byte, int channel) noexcept {
  // Any byte that does not complete the start word leaves test mode unchanged and returns 0.
  if (!g_detector.push(byte)) return 0;
  set_test_mode(1);
  test_response_write(kStartReply.data(), static_cast<int>(kStartReply.size()), channel);
  mcu_device_status(3, 2);
  return 1;
}

}  // extern "C"
