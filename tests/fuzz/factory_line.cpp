// Fuzz target: bytes from the test station. The input is one command line
// for the factory test's dispatcher (with a length that also counts the
// three prefix characters the text no longer holds), then, byte by byte,
// the test start detector's input. Replies go to a channel that writes nothing;
// the box's other modules answer through stand-ins. Whatever comes in,
// nothing is read past the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/zavo_common.hpp"
#include "core/iotsdk_main.hpp"
#include "factory/iot_factory_test.hpp"
#include "sensors/gps_handle.hpp"

extern "C" {
int get_sn(char* dst) noexcept { return static_cast<int>(std::strlen(std::strcpy(dst, "MQ41512345678"))); }
int get_imei(char* dst) noexcept { return static_cast<int>(std::strlen(std::strcpy(dst, "861234567890123"))); }
int get_iccid(char* dst) noexcept { return static_cast<int>(std::strlen(std::strcpy(dst, "89860012345678901234"))); }
int get_lte_data_status(void) noexcept { return 1; }
int mcu_device_status(uint8_t, uint8_t) noexcept { return 1; }
int iot_get_gsensor_info(gsensor_info_t* info) noexcept {
  *info = {0.5f, -0.5f, 1.0f, 25.0f};
  return 1;
}
int iot_get_gps_info(iot_gps_info_t* info) noexcept {
  info->longitude = 121.5;
  info->latitude = 31.8;
  return 1;
}
}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  iot_log_init(0, 0);
  mLogInit(0, 0);
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The line as the ECU port's assembler hands it over: at most 46
  // characters and a terminating NUL; the length given counts the prefix.
  const size_t text = size < 43 ? size : 43;
  char line[47] = {};
  std::memcpy(line, data, text);
  factory_test_handle(line, static_cast<int>(text) + 3, 2);
  for (size_t i = 0; i < size; ++i) test_mode_cmd_hook(data[i], 2);
  set_test_mode(0);
  return 0;
}
