// ble-update: the host's stand-in for the module program that starts a BLE
// module update. It loads nothing else of the service: the MCU link is not
// running, so the update takes a free /dev/ttyHSL2.
//   ble-update [-v LEVEL] [-b BAUD] <port> <package>
// port: the bootloader's port name without "/dev/" (ttyHSL2); package: the
// zip's device path. Exit status: the update's error code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bikebus/usart_mcu_handle.hpp"
#include "common/zavo_common.hpp"
#include "dfu/logging.hpp"
#include "dfu/switch_mcu_handle.hpp"
#include "platform/device_root.hpp"

int main(int argc, char** argv) {
  int level = 1;
  int arg = 1;
  while (arg + 1 < argc && argv[arg][0] == '-') {
    if (std::strcmp(argv[arg], "-v") == 0) {
      level = std::atoi(argv[arg + 1]);
    } else if (std::strcmp(argv[arg], "-b") == 0) {
      mcu_baud.store(std::atoi(argv[arg + 1]));
    } else {
      break;
    }
    arg += 2;
  }
  if (argc - arg != 2) {
    std::fprintf(stderr, "usage: ble-update [-v LEVEL] [-b BAUD] <port> <package>\n");
    return 2;
  }
  if (!telhub::platform::root_configured()) {
    std::fprintf(stderr, "%s\n", telhub::platform::root_refusal());
    return 2;
  }
  logger_set_info_level(level);
  iot_log_init(level >= 3 ? 3 : 1, 0);
  return uart_mcu_update(argv[arg], argv[arg + 1]);
}
