// A BLE module update's transfer against the simulated bootloader: a 200 KB
// application (MTU 131, 4096-byte objects) at 38400 and at 115200 baud, the
// target pacing every byte at the line rate both ways and answering at once.
// The figure per speed is dfu_send_package's time over the wire time of
// every byte that crossed the line in either direction (10 bit times each),
// both measured in the same run; the goal is at most 1.10.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/zip.hpp"
#include "bike/bike.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "dfu/dfu.hpp"
#include "dfu/logging.hpp"
#include "dfu/uart_slip.hpp"
#include "support/test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kImageSize = 200 * 1024;
constexpr double kLimit = 1.10;

struct Run {
  int baud;
  double seconds;
  size_t bytes;
  int result;
  bool image_arrived;
  double ratio() const { return seconds / (static_cast<double>(bytes) * 10.0 / baud); }
};

Run transfer(const telhub::test::WorkingRoot& root, const std::string& package, const std::string& image, int baud) {
  mcu_baud.store(baud);
  telhub::sim::bike::Bike bike(root.root(), false);
  bike.command("baud ttyHSL2 " + std::to_string(baud));
  bike.enter_bootloader();
  uart_drv_t uart{};
  std::strcpy(uart.portName, "ttyHSL2");
  uart.tty_fd = -1;
  Run run{baud, 0, 0, 1, false};
  if (uart_slip_open(&uart) != 0) return run;
  dfu_param_t update{&uart, package.c_str()};
  const auto start = Clock::now();
  run.result = dfu_send_package(&update);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  uart_slip_close(&uart);
  const auto& line = bike.line("ttyHSL2");
  run.bytes = line.bytes_in() + line.bytes_out();
  run.image_arrived = telhub::test::read_file(root.path("/sim/ble/application.bin")) == image;
  return run;
}

}  // namespace

int main() {
  telhub::test::WorkingRoot root;
  logger_set_info_level(0);

  std::mt19937 random(23);
  std::string image(kImageSize, '\0');
  for (char& c : image) c = static_cast<char>(random() & 0xFF);
  root.write("/pkg/app/manifest.json",
             R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat"}}})");
  root.write("/pkg/app/app.bin", image);
  root.write("/pkg/app/app.dat", "application" + std::string(89, 'd'));
  const char* files[] = {"/pkg/app/manifest.json", "/pkg/app/app.bin", "/pkg/app/app.dat"};
  if (zip_create("/pkg/app.zip", files, 3) != 0) {
    std::printf("ble_dfu: cannot build the package\n");
    return 1;
  }

  bool ok = true;
  std::string summary;
  for (const int baud : {38400, 115200}) {
    const Run run = transfer(root, "/pkg/app.zip", image, baud);
    ok = ok && run.result == 0 && run.image_arrived && run.ratio() <= kLimit;
    char part[160];
    std::snprintf(part, sizeof part, "%s%d baud %.2f s for %zu bytes, ratio %.3f%s", summary.empty() ? "" : "; ",
                  baud, run.seconds, run.bytes, run.ratio(),
                  run.result != 0 ? " (transfer failed)" : run.image_arrived ? "" : " (image differs)");
    summary += part;
  }
  std::printf("ble_dfu: 200 KB application, time / wire time of all bytes both ways: %s; goal <= %.2f: %s\n",
              summary.c_str(), kLimit, ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
