// The ECU port: bytes to the test start detector while test mode is off,
// lines to the factory test's dispatcher while it is on, silent periods to
// its time-out, and the line-tagged blocking exchange. The factory test's
// functions are recording stand-ins here.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "bikebus/bus_link.hpp"
#include "bikebus/usart_ecu_handle.hpp"
#include "common/pty_end.hpp"
#include "factory/iot_factory_test.hpp"
#include "support/test_support.hpp"

namespace {

std::atomic<int> g_test_mode{0};
std::atomic<int> g_timeouts{0};
// Guards g_hook_bytes and g_lines: the port's threads append to them while the test thread reads
// them, only through the copying getters below.
std::mutex g_mutex;
std::string g_hook_bytes;
std::vector<std::string> g_lines;

std::string hook_bytes() {
  std::lock_guard lock(g_mutex);
  return g_hook_bytes;
}
std::vector<std::string> lines() {
  std::lock_guard lock(g_mutex);
  return g_lines;
}

}  // namespace

extern "C" {

int get_test_mode(void) noexcept { return g_test_mode.load(); }
void check_test_timeout(void) noexcept { ++g_timeouts; }
// Records each line as its text, a bar and the channel, such as "LTEVER|1", so order, length and
// channel are checked in one comparison.
int factory_test_handle(const char* line, int length, int channel) noexcept {
  std::lock_guard lock(g_mutex);
  // Only the bytes given: the text's own length.
  g_lines.push_back(std::string(line, static_cast<size_t>(length)) + "|" + std::to_string(channel));
  return 0;
}
// Only channel 1 bytes are kept; the cases expect the port to report itself as channel 1.
int test_mode_cmd_hook(uint8_t byte, int channel) noexcept {
  std::lock_guard lock(g_mutex);
  if (channel == 1) g_hook_bytes += static_cast<char>(byte);
  return 0;
}

}  // extern "C"

namespace {

using namespace telhub::test;

class EcuPort : public ::testing::Test {
 protected:
  void SetUp() override {
    g_test_mode = 0;
    g_timeouts = 0;
    std::lock_guard lock(g_mutex);
    g_hook_bytes.clear();
    g_lines.clear();
  }
  // Runs after every case, also after WithoutItsPortNothingStarts, where init returned 0.
  void TearDown() override {
    telhub::bikebus::stop_ecu_link();
    ecu_usart_CloseCom();
  }
  WorkingRoot root_;
};

TEST_F(EcuPort, WithoutItsPortNothingStarts) {
  EXPECT_EQ(init_ecu_usart(), 0);
  EXPECT_EQ(ecu_write_com(reinterpret_cast<const uint8_t*>("x"), 1), 0);
}

TEST_F(EcuPort, TestModeOffFeedsEveryByteToTheStartDetector) {
  // A pty end at /dev/ttyHSL3 under the working root is the port init_ecu_usart opens; without it
  // init returns 0.
  telhub::sim::PtyEnd station(root_.path("/dev/ttyHSL3"));
  ASSERT_EQ(init_ecu_usart(), 1);
  ASSERT_TRUE(station.write("xx teststart\r\n"));
  EXPECT_TRUE(eventually([] { return hook_bytes() == "xx teststart\r\n"; }, 5s)) << hook_bytes();
  EXPECT_TRUE(lines().empty());
}

TEST_F(EcuPort, TestModeOnHandsLinesInOrderWithTheirOwnLength) {
  telhub::sim::PtyEnd station(root_.path("/dev/ttyHSL3"));
  g_test_mode = 1;
  ASSERT_EQ(init_ecu_usart(), 1);
  std::string input = "AT+LTEVER\r\n";
  input += "AT+" + std::string(44, 'X') + "\r";  // 47 characters: dropped whole
  input += "AT\r";                               // nothing after the prefix
  // The "12 " before the prefix is skipped, and the 43 Y's left after "AT+" are within the length
  // kept.
  input += "12 AT+" + std::string(43, 'Y') + "\n";  // 46 characters from the letter: kept
  for (int i = 0; i < 8; ++i) input += "AT+BLEMAC" + std::to_string(i) + "\r";  // more than the 5 slots
  ASSERT_TRUE(station.write(input));
  // The 47-character line and the bare "AT" give no entry, and "AT+" is stripped from each line
  // handed over.
  std::vector<std::string> expected = {"LTEVER|1", std::string(43, 'Y') + "|1"};
  for (int i = 0; i < 8; ++i) expected.push_back("BLEMAC" + std::to_string(i) + "|1");
  // Eight BLEMAC lines against five slots take longer to drain, hence the long wait.
  EXPECT_TRUE(eventually([&] { return lines().size() >= expected.size(); }, 20s));
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(hook_bytes(), "");
  EXPECT_GE(get_ecu_buf_cond_cnt(), 0) << "the dispatcher has woken";
}

TEST_F(EcuPort, SilenceInTestModeTicksTheTimeOut) {
  telhub::sim::PtyEnd station(root_.path("/dev/ttyHSL3"));
  g_test_mode = 1;
  ASSERT_EQ(init_ecu_usart(), 1);
  EXPECT_TRUE(eventually([] { return g_timeouts.load() >= 1; }, 5s));
}

TEST_F(EcuPort, ExchangeTakesTheLineTaggedWithItsFlag) {
  telhub::sim::PtyEnd station(root_.path("/dev/ttyHSL3"));
  g_test_mode = 1;
  ASSERT_EQ(init_ecu_usart(), 1);
  uint8_t out[256] = {};
  const std::string request = "AT+PING\r\n";
  auto pending = std::async(std::launch::async, [&] {
    return request_ecu_data(reinterpret_cast<const uint8_t*>(request.data()), static_cast<int>(request.size()), 5,
                            out);
  });
  std::string got;
  while (got.size() < request.size()) {
    const std::string part = station.read_some(5s);
    ASSERT_FALSE(part.empty());
    got += part;
  }
  EXPECT_EQ(got, request);
  // "ABCOTHER" lacks the 0x01 after ABC and goes to the dispatcher as OTHER; "ABC\x01PONG", eight
  // bytes, completes the exchange and is copied into out.
  ASSERT_TRUE(station.write("ABCOTHER\rABC\x01PONG\r"));
  EXPECT_EQ(pending.get(), 8);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "ABC\x01PONG");
  EXPECT_TRUE(eventually([] { return lines() == std::vector<std::string>{"OTHER|1"}; }, 15s));
  // The tag is back to 0 once the exchange has its answer, so later lines go to the dispatcher.
  EXPECT_EQ(telhub::bikebus::ecu_request().tag(), 0);
}

}  // namespace
