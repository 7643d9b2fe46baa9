// The BLE module update against the simulated MCU and its bootloader on the
// ttyHSL2 pseudo-terminal.
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "archive/zip.hpp"
#include "bike/bike.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "dfu/dfu.hpp"
#include "dfu/uart_slip.hpp"
#include "dfu/switch_mcu_handle.hpp"
#include "platform/clock.hpp"
#include "support/test_support.hpp"

namespace {

using telhub::sim::bike::Bike;
using telhub::test::WorkingRoot;

// The bytes are deterministic: the same n and seed always give the same string, one low byte per
// mt19937 draw. This lets the received image be compared byte for byte with what was packed.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

// A package of the given manifest and files, at device path /pkg/<name>.
std::string make_package(const WorkingRoot& root, const std::string& name, const std::string& manifest,
                         const std::vector<std::pair<std::string, std::string>>& files) {
  // The manifest is written first, so paths[0] is the manifest and every file follows it under
  // /pkg/<name>/. A failing zip_create is only recorded, and the path is still returned.
  std::vector<std::string> paths = {"/pkg/" + name + "/manifest.json"};
  root.write(paths[0], manifest);
  for (const auto& [file, content] : files) {
    paths.push_back("/pkg/" + name + "/" + file);
    root.write(paths.back(), content);
  }
  // names points into the strings of paths. It is built only after paths stops growing, so no
  // reallocation can invalidate these pointers.
  std::vector<const char*> names;
  for (const auto& p : paths) names.push_back(p.c_str());
  const std::string zip = "/pkg/" + name + ".zip";
  EXPECT_EQ(zip_create(zip.c_str(), names.data(), names.size()), 0);
  return zip;
}

const char* kAppManifest = R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat"}}})";

class BleDfu : public ::testing::Test {
 protected:
  // mcu_baud is set before the Bike is built. dat is 11 + 89 = 100 bytes, which is the "create 1
  // 100" the update test expects. bin is 10000 bytes from seed 7.
  void SetUp() override {
    mcu_baud.store(38400);
    bike = std::make_unique<Bike>(root.root(), false);
    bike->command("baud ttyHSL2 0");
    dat = "application" + std::string(89, 'd');
    bin = random_bytes(10000, 7);
    package = make_package(root, "app", kAppManifest, {{"app.bin", bin}, {"app.dat", dat}});
  }
  void TearDown() override { bike.reset(); }

  // The transfer alone, against a target already in its bootloader.
  int transfer(const std::string& zip) {
    // The target is put in its bootloader before the port opens. The port is closed whatever the
    // outcome. -1 means only that the port failed to open; any other value is dfu_send_package's
    // own result.
    bike->enter_bootloader();
    uart_drv_t uart{};
    std::strcpy(uart.portName, "ttyHSL2");
    uart.tty_fd = -1;
    if (uart_slip_open(&uart) != 0) return -1;
    dfu_param_t update{&uart, zip.c_str()};
    const int result = dfu_send_package(&update);
    uart_slip_close(&uart);
    return result;
  }
  // rfind(prefix, 0) == 0 is a prefix test. Matching events keep the order the simulated
  // bootloader recorded them in.
  std::vector<std::string> events_like(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : bike->dfu().events()) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

  WorkingRoot root;
  std::unique_ptr<Bike> bike;
  std::string dat, bin, package;
};

// With a link baud of 9600 the port still opens at 38400; only 115200 is carried over. VMIN 0 with
// VTIME 50 gives reads a 5 s timeout, since termios counts VTIME in tenths of a second.
TEST_F(BleDfu, PortRunsAt38400UnlessTheLinkRuns115200AndRefusesPathNames) {
  for (const auto& [baud, expected] : {std::pair{9600, B38400}, std::pair{115200, B115200}}) {
    mcu_baud.store(baud);
    uart_drv_t uart{};
    std::strcpy(uart.portName, "ttyHSL2");
    ASSERT_EQ(uart_drv_open(&uart), 0);
    // The pseudo-terminal is opened separately, through the root's /dev, only to read back the
    // attributes the driver set.
    const int fd = ::open(root.path("/dev/ttyHSL2").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), expected);
    EXPECT_EQ(cfgetospeed(&tio), expected);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 50);
    ::close(fd);
    // 129 bytes are refused and nothing reaches the line.
    const std::vector<uint8_t> big(129, 0x08);
    // A 129-byte payload is refused with 1. The second close also returns 1, because the port is
    // already closed.
    EXPECT_EQ(uart_slip_send(&uart, big.data(), 129), 1);
    EXPECT_EQ(uart_drv_close(&uart), 0);
    EXPECT_EQ(uart_drv_close(&uart), 1);
  }
  // Checked after both bauds: neither refused send put any byte on the line.
  EXPECT_EQ(bike->line("ttyHSL2").units_in(), 0u);
  // Names containing a path part, an empty name and an over-long name must all be refused, and
  // tty_fd must stay -1.
  for (const char* name : {"../ttyHSL2", "x/ttyHSL2", "", "ttyHSL2ttyHSL2xx"}) {
    uart_drv_t uart{};
    std::strncpy(uart.portName, name, 14);
    EXPECT_EQ(uart_drv_open(&uart), 1) << name;
    EXPECT_EQ(uart.tty_fd, -1);
  }
}

// bin's 10000 bytes split into data objects of at most 4096: 4096 + 4096 + 1808. With MTU 131
// every write carries at most 64 bytes.
TEST_F(BleDfu, UpdateSwitchesTheChipAndSendsObjectsOfTheMaximumSize) {
  bike->command("node 7 dfu-mtu 131");
  bike->command("node 7 dfu-max 4096");
  EXPECT_EQ(uart_mcu_update("ttyHSL2", package.c_str()), 0);
  EXPECT_EQ(events_like("create"), (std::vector<std::string>{"create 1 100", "create 2 4096", "create 2 4096",
                                                              "create 2 1808"}));
  const auto writes = events_like("write ");
  ASSERT_FALSE(writes.empty());
  EXPECT_TRUE(std::all_of(writes.begin(), writes.end(), [](const std::string& w) {
    return std::stoi(w.substr(6)) <= 64;
  }));
  // Full 64-byte writes: the 100-byte init packet gives 1 (plus 36), each 4096 object gives 64,
  // and 1808 = 28 × 64 + 16 gives 28.
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "write 64"), 1 + 64 + 64 + 28);
  EXPECT_EQ(telhub::test::read_file(root.path("/sim/ble/application.bin")), bin);
  EXPECT_EQ(bike->dfu().violations(), 0u);
  const std::string state = bike->command("state");
  EXPECT_NE(state.find("mcu.app_resets=0 "), std::string::npos) << state;
}

TEST_F(BleDfu, TransferFaultsEndTheUpdate) {
  struct Case {
    std::vector<std::string> knobs;
    int result;
    std::string error;  // on standard error
  };
  // Requests of a session: 1 ping, 2 receipt notifications, 3 MTU, 4 select, 5 create ...
  const std::vector<Case> cases = {
      {{"node 7 dfu-result 5 0B05"}, 1, "Bad result code (0xB05)!"},
      {{"node 7 dfu-result 1 05"}, 1, "Bad result code (0x5)!"},
      {{"node 7 dfu-badcrc on"}, 2, "Invalid CRC (0x"},
      {{"node 7 dfu-badoffset on"}, 2, "Invalid offset (100 -> 101)!"},
      {{"node 7 dfu-big on"}, 1, "SLIP frame too long!"},
      {{"node 7 dfu-max 0"}, 1, "Invalid object size!"},
      {{"node 7 dfu-mtu 4"}, 1, "MTU is too small to send data!"},
      {{"node 7 dfu-silent on"}, 1, "Read no data from UART!"},
      {{"node 7 dfu-ping-from 2"}, 1, "Read no data from UART!"},
      // The last execute refused: 1 ping .. 7 execute(init), 8 select, then
      // create/crc/execute per object: 9..11, 12..14, 15..17.
      {{"node 7 dfu-result 17 0A"}, 1, "Bad result code (0xA)!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs.front());
    // The old bike is ended before the new one is built, so each case starts from default knobs
    // and a fresh line.
    bike.reset();  // its link goes with it
    bike = std::make_unique<Bike>(root.root(), false);
    bike->command("baud ttyHSL2 0");
    // Every knob must be accepted with "ok", or the test stops before any transfer is made.
    for (const auto& knob : c.knobs) ASSERT_EQ(bike->command(knob), "ok");
    // Standard error is captured only around the transfer. The expected message is matched as a
    // substring, which allows the "0x" prefix for the CRC case.
    testing::internal::CaptureStderr();
    EXPECT_EQ(transfer(package), c.result) << ::testing::PrintToString(bike->dfu().events());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.error), std::string::npos);
  }
}

// With MTU 1000 writes are capped at 127 bytes. 10000 / 127 is 78 in integer division, and that is
// the number of full 127-byte writes expected.
TEST_F(BleDfu, BigMtuWritesAre127BytesAndAllDataIsChecked) {
  bike->command("node 7 dfu-mtu 1000");
  EXPECT_EQ(transfer(package), 0);
  const auto writes = events_like("write ");
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "write 127"), static_cast<long>(10000 / 127));
  EXPECT_EQ(telhub::test::read_file(root.path("/sim/ble/application.bin")), bin);
}

// Each broken package must fail with 1 and its own message before a single frame is sent: no ping
// event may appear. The size cases are one byte past 1024 × 1024 for the image and 64 × 1024 for
// the manifest.
TEST_F(BleDfu, ManifestAndPackageFaultsSendNoFrame) {
  struct Case {
    std::string manifest;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"manifest":{"application":{"dat_file":"app.dat","bin_file":"app.bin"}}})", {}, "Cannot find json DFU image object!"},
      {kAppManifest, {{"app.dat", "application"}}, "Cannot open package BIN file!"},
      {kAppManifest, {{"app.bin", std::string(1024 * 1024 + 1, 'x')}, {"app.dat", "application"}},
       "Cannot read package BIN file!"},
      {std::string(64 * 1024 + 1, ' '), {}, "Cannot read package manifest file!"},
      {"{", {}, "Cannot parse package manifest json (-3)!"},
  };
  // n gives every package its own name (bad0, bad1, …), so no case reuses another's files.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string zip = make_package(root, "bad" + std::to_string(n++), c.manifest, c.files);
    testing::internal::CaptureStderr();
    EXPECT_EQ(transfer(zip), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.error), std::string::npos);
    EXPECT_TRUE(events_like("ping").empty());
  }
  testing::internal::CaptureStderr();
  // A package path that does not exist fails with 1 when the ZIP is opened.
  EXPECT_EQ(transfer("/pkg/missing.zip"), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot open ZIP package file!"), std::string::npos);
}

TEST_F(BleDfu, SoftDeviceGoesFirstAndTheChipGetsTimeToRestart) {
  const std::string zip = make_package(
      root, "two",
      R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat"},)"
      R"("softdevice":{"bin_file":"sd.bin","dat_file":"sd.dat"}}})",
      {{"app.bin", bin}, {"app.dat", dat}, {"sd.bin", random_bytes(3000, 9)}, {"sd.dat", "softdevice"}});
  // The restart wait runs on the manual clock; the line keeps real time.
  const telhub::test::ManualSteadyClock clock;
  EXPECT_EQ(transfer(zip), 0);
  // The wait for the chip to restart between the two images must advance the manual clock by
  // exactly 5 s.
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(5));
  const auto images = bike->dfu().images();
  ASSERT_EQ(images.size(), 2u + 2u);  // each image once per data object
  EXPECT_EQ(images.front().first, "softdevice");
  EXPECT_EQ(images.back().first, "application");
}

// Waits through the platform clock run twenty times faster than real time.
struct FastClock {
  // start is set once at program start. now() runs 20 times faster than real time from then on,
  // and sleep() waits a twentieth of the asked time.
  static inline telhub::platform::SteadyTime start = std::chrono::steady_clock::now();
  static telhub::platform::SteadyTime now() { return start + (std::chrono::steady_clock::now() - start) * 20; }
  static void sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 20); }
};

TEST_F(BleDfu, SilentApplicationIsToldToStayAndTheTransferFails) {
  bike->command("node 7 app-silent on");
  // The hooks are set just for the update and cleared right after it. No ASSERT lies between the
  // two calls, so the clearing always runs.
  const telhub::platform::SteadyClockHooks hooks{FastClock::now, FastClock::sleep};
  telhub::platform::set_steady_clock(&hooks);
  const int result = uart_mcu_update("ttyHSL2", package.c_str());
  telhub::platform::set_steady_clock(nullptr);
  EXPECT_EQ(result, 1);
  const std::string state = bike->command("state");
  EXPECT_NE(state.find("mcu.app_checks=9"), std::string::npos) << state;
  EXPECT_NE(state.find("mcu.app_resets=3"), std::string::npos) << state;
}

TEST_F(BleDfu, LongApplicationAnswerIsCutAtTheBuffer) {
  // An over-long application answer must not break the update, and the image must still arrive
  // intact.
  bike->command("node 7 app-big on");
  EXPECT_EQ(uart_mcu_update("ttyHSL2", package.c_str()), 0);
  EXPECT_EQ(telhub::test::read_file(root.path("/sim/ble/application.bin")), bin);
}

}  // namespace
