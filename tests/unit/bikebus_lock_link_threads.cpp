// The lock controller link and the MCU link against the simulated bike: the
// blocking exchange and its ways out, the receive handler, the queries, the
// battery and main-power frames, and the receiver under bursts, garbage,
// stalls and a full pool.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bike/bike.hpp"
#include "bikebus/bus_link.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "core/dev_ops.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using telhub::bikebus::lock_link;
using telhub::bikebus::mcu_link;
using telhub::sim::bike::Bike;
using telhub::sim::bike::Bytes;
using telhub::sim::bike::from_hex;
using telhub::sim::bike::make_frame;
using telhub::sim::bike::to_hex;

const Bytes kOdoRequest = from_hex("02 01 06 0D 01 00 00 83 88 03");
// Reply to kOdoRequest: 4 data bytes, so 14 bytes.
const Bytes kOdoReply = from_hex("02 06 01 0D 01 04 00 45 23 01 00 7F AF 03");

const uint8_t* u8(const Bytes& bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }
int len(const Bytes& bytes) { return static_cast<int>(bytes.size()); }
// A negative count, as a failed call might return, gives an empty string instead of a huge size.
Bytes bytes_of(const uint8_t* data, int count) { return Bytes(reinterpret_cast<const char*>(data), count > 0 ? count : 0); }

// Frames the dispatcher gave to a recording handler.
std::mutex g_seen_mutex;
// Filled from the receiver's thread and read from the test thread, so every access takes
// g_seen_mutex.
std::vector<Bytes> g_seen;
int record_frame(const uint8_t* frame, int length) {
  std::lock_guard lock(g_seen_mutex);
  g_seen.push_back(bytes_of(frame, length));
  // Returns 1, as the real handler's callers expect a count of handled frames here.
  return 1;
}
std::vector<Bytes> seen() {
  // Returns a copy so the caller can compare it without holding the lock.
  std::lock_guard lock(g_seen_mutex);
  return g_seen;
}

// The service's links up against the bike, pollers stopped, instant wire.
class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    bike_ = std::make_unique<Bike>(root_.root(), false);
    ASSERT_EQ(cmd("baud ttyHSL1 0"), "ok 0");
    ASSERT_EQ(cmd("baud ttyHSL2 0"), "ok 0");
    dev_opencpu_register(&dev_opencpu);
    ASSERT_EQ(init_mcu_usart(), 1);
    // The poller asks its first question before it is stopped: the motor
    // controller leaves it unanswered, and the bike has taken it once a
    // later frame has come through.
    ASSERT_EQ(cmd("node 1 silent on"), "ok");
    ASSERT_EQ(init_lock_usart(), 1);
    com_uart_read_thread_destroy();
    // Waiting for this marker on the bike's side shows that everything written before it has
    // arrived, including the poller's first question.
    const Bytes marker = make_frame(0x09, 0x06, 0x0001, "");
    ASSERT_EQ(lock_write_com(u8(marker), len(marker)), len(marker));
    ASSERT_EQ(wait("ttyHSL1", "0209"), "ok " + to_hex(marker));
    ASSERT_EQ(cmd("node 1 silent off"), "ok");
    // The real receive handler is the default; single tests swap in record_frame or a blocking
    // handler.
    opencpu_GD32_recv_register(dev_GD32_recv_handler);
    std::lock_guard lock(g_seen_mutex);
    // The recording from a previous test must not leak into this one.
    g_seen.clear();
  }
  void TearDown() override {
    // Senders and links are stopped first, then the ports are closed and the handlers
    // unregistered.
    main_power_thread_destroy();
    lock_link().stop();
    mcu_link().stop();
    lock_usart_CloseCom();
    CloseMCUCom();
    opencpu_GD32_recv_register(nullptr);
    dev_opencpu_unregister();
  }
  std::string cmd(const std::string& line) { return bike_->command(line); }
  // The next unit from the box on a port starting with prefix.
  std::string wait(const std::string& port, const std::string& prefix, int ms = 3000) {
    // The bike answers "ok <hex of the unit>" or "timeout".
    return cmd("wait " + port + " " + prefix + " " + std::to_string(ms));
  }
  int exchange(const Bytes& request, uint8_t* out, int seconds = 2) {
    // Returns the reply's length, or 0 when nothing acceptable came within seconds.
    return request_lock_com(u8(request), len(request), seconds, out);
  }

  WorkingRoot root_;
  std::unique_ptr<Bike> bike_;
};

TEST_F(Links, ExchangeGetsTheReplyOfItsRequest) {
  uint8_t out[256];
  // 14 is the full length of kOdoReply: 10 frame bytes plus 4 data bytes.
  ASSERT_EQ(exchange(kOdoRequest, out), 14);
  EXPECT_EQ(to_hex(bytes_of(out, 14)), to_hex(kOdoReply));
  EXPECT_EQ(wait("ttyHSL1", "02010600", 300), "timeout") << "nothing else was sent";
  // Tag 0 means no exchange holds the link any more.
  EXPECT_EQ(lock_link().request().tag(), 0);
}

// Every way out of an exchange lets the next requester in with the flag down.
TEST_F(Links, EveryWayOutOfAnExchangeReleasesTheLink) {
  uint8_t out[256];
  const struct {
    const char* name;
    std::function<int()> attempt;
  } cases[] = {
      {"missing request", [&] { return request_lock_com(nullptr, 10, 2, out); }},
      {"missing output", [&] { return request_lock_com(u8(kOdoRequest), 10, 2, nullptr); }},
      {"short write (port closed)",
       [&] {
         lock_usart_CloseCom();
         const int result = exchange(kOdoRequest, out);
         // Reopens the port so the check after this case can exchange again.
         lock_link().open({});
         return result;
       }},
      {"time-out",
       [&] {
         // The bike stops answering key 010D, so the exchange can only end by its time-out.
         cmd("answer 1 010D silent");
         ManualSteadyClock clock;
         const int result = exchange(kOdoRequest, out);
         // The manual clock must have advanced by exactly the 2 s passed to exchange.
         EXPECT_EQ(clock.elapsed(), 2s);
         // Restores the answer whose data 45 23 01 00 matches kOdoReply.
         cmd("answer 1 010D 45230100");
         return result;
       }},
  };
  for (const auto& c : cases) {
    // Every case returns 0, leaves tag 0 and no waiter, and the next exchange still gets all 14
    // bytes.
    EXPECT_EQ(c.attempt(), 0) << c.name;
    EXPECT_EQ(lock_link().request().tag(), 0) << c.name;
    EXPECT_FALSE(lock_link().request().waiting()) << c.name;
    EXPECT_EQ(exchange(kOdoRequest, out), 14) << "after " << c.name;
  }
}

TEST_F(Links, ALateReplyIsNotTakenForTheNextRequest) {
  uint8_t out[256];
  // The bike delays its replies on this port by 300 ms.
  cmd("fault ttyHSL1 late 300");
  const Bytes motor_version = make_frame(0x01, 0x06, 0x0002, "");
  // A 100 ms wait gives up before the 300 ms late reply, so 0.
  EXPECT_EQ(request_lock_ms_data(u8(motor_version), len(motor_version), 100, out), 0);
  // The motor's version reply arrives while the display's version is asked.
  uint8_t version[4] = {};
  EXPECT_EQ(get_display_software_version(version), 1);
  // The display's own reply, not the motor's late one that arrived during the query.
  EXPECT_EQ(to_hex(bytes_of(version, 4)), "03 00 01 00");
  EXPECT_EQ(wait("ttyHSL1", "0203060200"), "ok " + to_hex(make_frame(0x03, 0x06, 0x0002, ""))) << "asked once";
  EXPECT_EQ(wait("ttyHSL1", "0203060200", 500), "timeout");
}

TEST_F(Links, AReplyOf256BytesCountsAsSuch) {
  cmd("answer 1 0120 " + to_hex(Bytes(246, '\x5A')));
  uint8_t out[256];
  // Key 0120 gets 246 data bytes back: 246 + 10 = 256 bytes, the count returned.
  EXPECT_EQ(exchange(from_hex("02 01 06 20 01 00 00 4B 86 03"), out), 256);
  // The last of the 256 bytes is the end byte 03.
  EXPECT_EQ(out[255], 0x03);
}

TEST_F(Links, StrayFramesDoNotCompleteALockCommand) {
  const Bytes lock_command = from_hex("02 01 02 1A 01 02 00 01 00 80 FE 03");
  cmd("answer 1 011A silent");
  uint8_t out[256];
  // Runs with a 1 s limit so the stray frames must arrive while it waits.
  auto pending = std::async(std::launch::async, [&] { return exchange(lock_command, out, 1); });
  ASSERT_EQ(wait("ttyHSL1", "0201021A01"), "ok " + to_hex(lock_command));
  // The three frames sent here differ from the awaited reply in key or node. None of them may end
  // the exchange.
  ASSERT_EQ(cmd("send ttyHSL1 02 02 01 03 00 01 00 01 4E 1D 03"), "ok");
  ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(make_frame(0x02, 0x01, 0xF107, "\x02"))), "ok");
  ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(make_frame(0x02, 0x03, 0x011A, "\x01"))), "ok") << "wrong node";
  // It ends by time-out with 0.
  EXPECT_EQ(pending.get(), 0);
  // The motor's own answer does.
  cmd("answer 1 011A 01");
  // 1 data byte plus 10 is the 11 returned.
  EXPECT_EQ(exchange(lock_command, out), 11);
  EXPECT_EQ(to_hex(bytes_of(out, 11)), "02 02 01 1A 01 01 00 01 DC C7 03");
}

TEST_F(Links, QueriesSendTheirTemplateAndCutTheReplyToTheirField) {
  cmd("answer 3 F41B " + to_hex("ABCDEFGHIJKLMNOPQRSTUVWXY"));
  uint8_t model[24];
  // 0xEE in every byte shows whether anything past the 20-byte field gets written.
  std::memset(model, 0xEE, sizeof model);
  EXPECT_EQ(get_display_model(model), 1);
  EXPECT_EQ(wait("ttyHSL1", "0203"), "ok 02 03 06 1B F4 00 00 5F 37 03");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(model), 20), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(model[20], 0xEE) << "written past the 20-byte field";

  mc_info_t motor;
  // 0xFF marks every byte that the query does not fill.
  std::memset(&motor, 0xFF, sizeof motor);
  get_extra_motor_info_t(&motor);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(motor.SerialNumber), 24), "TVMC2022A000000000000042");
  EXPECT_EQ(motor.SoftwareVersion, 0x00020001u);
  EXPECT_EQ(motor.BootVersion, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(motor.Model), 9), "M47-TORVA");
  // Only the 9 model characters are copied; the tenth byte stays 0xFF.
  EXPECT_EQ(motor.Model[9], 0xFF);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(motor.Branch), 10), "TORVA-MAIN");
  EXPECT_EQ(motor.odo, 0xFFFFFFFFu) << "outside the identity fields";
  // The motor's version reply is kept in the controller record; the display's is not.
  mc_info_t record;
  get_mc_info_t(&record);
  EXPECT_EQ(record.SoftwareVersion, 0x00020001u);
  uint8_t display_version[4];
  EXPECT_EQ(get_display_software_version(display_version), 1);
  EXPECT_EQ(to_hex(bytes_of(display_version, 4)), "03 00 01 00");
  // Read again after the display's version query, the motor's version is unchanged.
  get_mc_info_t(&record);
  EXPECT_EQ(record.SoftwareVersion, 0x00020001u);
}

TEST_F(Links, ASilentDisplayCostsEighteenSecondsAndTheNextQueryWorks) {
  cmd("node 3 silent on");
  extra_display_info_t info;
  std::memset(&info, 0xAA, sizeof info);
  {
    ManualSteadyClock clock;
    get_extra_display_info_t(&info);
    // Nine requests, each given 2 s, make the 18 s on the manual clock.
    EXPECT_EQ(clock.elapsed(), 18s);
  }
  for (int i = 0; i < 9; ++i) EXPECT_EQ(wait("ttyHSL1", "020306").substr(0, 3), "ok ") << "request " << i;
  // A display that never answers leaves every byte of info at its 0xAA fill.
  for (const uint8_t byte : std::string(reinterpret_cast<char*>(&info), sizeof info)) ASSERT_EQ(byte, 0xAA);
  cmd("node 3 silent off");
  uint8_t branch[30] = {};
  EXPECT_EQ(get_display_branch(branch), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(branch), 13), "TORVA-DISPLAY");
}

TEST_F(Links, BatteryStandbyAndMainPowerFrames) {
  EXPECT_EQ(set_bms_standby_time(600), 1);
  // 600 is 0x0258, sent as data 58 02 low byte first.
  EXPECT_EQ(wait("ttyHSL1", "0205"), "ok 02 05 06 33 F5 02 00 58 02 F4 6F 03");
  // The thread sends the keep-alive below once a second.
  EXPECT_EQ(main_power_thread_create(), 0);
  const std::string keep_alive = "ok 02 FF 03 07 F1 04 00 02 00 00 00 51 1A 03";
  EXPECT_EQ(wait("ttyHSL1", "02FF", 3000), keep_alive);
  EXPECT_EQ(wait("ttyHSL1", "02FF", 3000), keep_alive) << "a second one a second later";
  EXPECT_EQ(main_power_thread_destroy(), 0);
  // Drains a keep-alive that may have left before the thread stopped.
  cmd("wait ttyHSL1 02FF 100");  // one may have left while it was stopped
  EXPECT_EQ(wait("ttyHSL1", "02FF", 1500), "timeout") << "still sending after destroy";
}

TEST_F(Links, ReceiveHandlerSortsFramesByDestination) {
  // For the motor controller, passed on by the lock controller: not ours.
  ASSERT_EQ(cmd("send ttyHSL1 02 01 03 1B F4 00 00 48 9F 03"), "ok");
  // Asked for our model by the display.
  ASSERT_EQ(cmd("send ttyHSL1 02 06 03 1B F4 00 00 09 57 03"), "ok");
  // Only the frame addressed to node 06 is answered; the one for node 01 is not.
  EXPECT_EQ(wait("ttyHSL1", "02"), "ok 02 03 06 1B F4 06 00 48 7A 65 6E 32 30 EE 1B 03") << "only one answer";
  EXPECT_EQ(wait("ttyHSL1", "02", 300), "timeout");
  // For the app: to the BLE module in a package, and looked up as well.
  const Bytes for_app = make_frame(0x04, 0x03, 0xF41B, "");
  ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(for_app)), "ok");
  // 0A is 10, the length of the data-less frame inside the package. The package is "AT>", three
  // header bytes, the frame and CR LF.
  const Bytes package = Bytes("AT>") + from_hex("00 05 0A") + for_app + "\r\n";
  EXPECT_EQ(wait("ttyHSL2", "41543E"), "ok " + to_hex(package));
  EXPECT_EQ(wait("ttyHSL1", "0203"), "ok " + to_hex(make_frame(0x03, 0x04, 0xF41B, "Hzen20")));
}

TEST_F(Links, ABurstOfThirtyRequestsGetsThirtyAnswers) {
  std::string burst;
  // Thirty copies of the same 10-byte request in one send, with no gap between them.
  for (int i = 0; i < 30; ++i) burst += "020603 1BF4 0000 0957 03";
  ASSERT_EQ(cmd("send ttyHSL1 " + burst), "ok");
  for (int i = 0; i < 30; ++i) ASSERT_EQ(wait("ttyHSL1", "0203061BF4"), "ok 02 03 06 1B F4 06 00 48 7A 65 6E 32 30 EE 1B 03") << i;
}

TEST_F(Links, AMegabyteOfGarbageThenARequestIsAnswered) {
  ASSERT_EQ(cmd("fault ttyHSL1 garbage 1048576"), "ok");
  uint8_t out[256];
  // 5 s leaves time for the receiver to get through 1 MiB of garbage before the reply.
  EXPECT_EQ(exchange(kOdoRequest, out, 5), 14);
  EXPECT_EQ(to_hex(bytes_of(out, 14)), to_hex(kOdoReply));
}

TEST_F(Links, GarbageBadCrcAndAStallEachFollowedByAGoodFrame) {
  opencpu_GD32_recv_register(record_frame);
  const Bytes good = make_frame(0x06, 0x03, 0x0101, "\x01");
  const Bytes good2 = make_frame(0x06, 0x03, 0x0101, "\x02");
  const Bytes good3 = make_frame(0x06, 0x03, 0x0101, "\x03");
  // The garbage holds a 0x02 followed by a length of 0x00C8 = 200. The good frame after it must
  // still be found.
  ASSERT_EQ(cmd("send ttyHSL1 00 02 13 37 02 C8 00 03 FF 41" + to_hex(good)), "ok");
  // The next frame goes out with a broken CRC and must not be recorded.
  ASSERT_EQ(cmd("fault ttyHSL1 badcrc"), "ok badcrc");
  ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(make_frame(0x06, 0x03, 0x0101, "\xEE"))), "ok");
  ASSERT_EQ(cmd("fault ttyHSL1 clear"), "ok none");
  ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(good2)), "ok");
  // Half a frame, then silence past the receiver's 2 s: the half is dropped.
  ASSERT_EQ(cmd("fault ttyHSL1 stall 5 2300"), "ok stall:5:2300");
  ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(make_frame(0x06, 0x03, 0x0101, "\xDD"))), "ok");
  ASSERT_EQ(cmd("fault ttyHSL1 clear"), "ok none");
  ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(good3)), "ok");
  // Only good, good2 and good3 may arrive, in that order.
  ASSERT_TRUE(eventually([] { return seen().size() >= 3; }, 10s));
  EXPECT_EQ(seen(), (std::vector<Bytes>{good, good2, good3}));
}

// With every slot waiting for a handler that blocks, the receiver stops
// taking bytes instead of dropping frames; the handler runs outside the
// pool's lock, and frames come in the order they arrived.
TEST_F(Links, AFullPoolHoldsTheReceiverAndLosesNothing) {
  // Statics keep the lambda capture-free, so it can be registered like record_frame.
  static std::mutex gate_mutex;
  static std::condition_variable gate_cv;
  static bool open = false;
  // Reset each run so the gate starts closed.
  open = false;
  opencpu_GD32_recv_register([](const uint8_t* frame, int length) {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [] { return open; });
    return record_frame(frame, length);
  });
  std::string burst;
  std::vector<Bytes> sent;
  for (int i = 0; i < 15; ++i) {
    // Each frame carries its index as its one data byte, so order and loss show in the comparison.
    sent.push_back(make_frame(0x06, 0x05, 0x0101, std::string(1, static_cast<char>(i))));
    burst += to_hex(sent.back());
  }
  ASSERT_EQ(cmd("send ttyHSL1 " + burst), "ok");
  auto& pool = lock_link().pool();
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 0; i < 10; ++i) {
          // Every one of slots 0 to 9 must report state 2 before the gate opens.
          if (pool.state(i) != 2) return false;
        }
        return true;
      },
      10s));
  {
    std::lock_guard lock(gate_mutex);
    // Set under gate_mutex so the handler's wait predicate sees it before notify_all wakes it.
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(eventually([] { return seen().size() >= 15; }, 10s));
  // All 15 frames in the order sent, though only 10 slots existed while the handler was blocked.
  EXPECT_EQ(seen(), sent);
}

double cpu_seconds() {
  timespec ts{};
  // Process CPU time, so time spent sleeping or blocked does not count.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(Links, AClosedPortIsWaitedOnNotSpunOn) {
  lock_usart_CloseCom();
  CloseMCUCom();
  // Gives the receiver threads time to meet the closed ports before measuring.
  std::this_thread::sleep_for(100ms);
  const double before = cpu_seconds();
  uint8_t byte = 0;
  EXPECT_EQ(lock_read_com_byte(&byte, 1), 0);
  EXPECT_EQ(read_com_byte(&byte, 0), 0);
  std::this_thread::sleep_for(500ms);
  // Under 0.2 s of CPU over a 500 ms sleep, which a busy loop would exceed.
  EXPECT_LT(cpu_seconds() - before, 0.2) << "the receivers spin on a closed port";
  EXPECT_EQ(lock_write_com(u8(kOdoRequest), 10), 0);
  EXPECT_EQ(write_data_to_bluetooth(u8(kOdoRequest), 10), 0);
  EXPECT_EQ(write_data_to_mcu(u8(kOdoRequest), 10), 0);
}

TEST_F(Links, WritersSendWholeFramesAndFlushNothing) {
  // These two writers return 1 on success, not a byte count.
  EXPECT_EQ(write_data_to_bluetooth(u8(kOdoRequest), 10), 1);
  EXPECT_EQ(write_data_to_mcu(u8(kOdoRequest), 10), 1);
  // A bootloader chunk: 2065 bytes in one frame.
  const Bytes chunk = make_frame(0x01, 0xAA, 0x0007, Bytes("\x08\x00\x80\x3E\x00\x00\x08", 7) + Bytes(2048, '\x5A'));
  // 7 header bytes plus 2048 data bytes give 2055 data bytes, and 10 frame bytes make 2065.
  ASSERT_EQ(chunk.size(), 2065u);
  // write_data_to_GD returns the number of bytes written.
  EXPECT_EQ(write_data_to_GD(u8(chunk), len(chunk)), 2065);
  EXPECT_EQ(wait("ttyHSL1", "0201AA0700"), "ok " + to_hex(chunk));

  // Bytes the receiver has not read yet survive a write.
  lock_link().stop();
  ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(kOdoReply)), "ok");
  // No exchange is pending, so nothing takes the reply before the direct reads below.
  ASSERT_TRUE(lock_link().request().tag() == 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(write_data_to_lock(u8(kOdoRequest), 10), 10);
  Bytes got;
  uint8_t byte = 0;
  while (got.size() < kOdoReply.size() && lock_read_com_byte(&byte, 2) == 1) got += static_cast<char>(byte);
  EXPECT_EQ(to_hex(got), to_hex(kOdoReply));
}

// The MCU link's tagged exchange: the reply is the frame whose fourth byte
// is the tag, its count byte 2; the flag ends at 255.
TEST_F(Links, TaggedExchangeOnTheMcuLink) {
  // Byte 3, 0x02, is the tag that read_bluetooth_data is told to wait for.
  const Bytes query = from_hex("5E 00 08 02 06 00 7E AD");
  uint8_t out[256];
  auto pending = std::async(std::launch::async, [&] { return read_bluetooth_data(u8(query), len(query), 0x02, out); });
  ASSERT_EQ(wait("ttyHSL2", "5E0008"), "ok " + to_hex(query));
  const Bytes other = from_hex("5E 00 07 09 01 00 00");
  const Bytes answer = from_hex("5E 00 07 02 06 01 00");
  // Byte 3 of other is 09, not the tag, so it is refused.
  EXPECT_FALSE(mcu_link().request().hand_over(u8(other), other.size()));
  const Bytes with_more = answer + "\xEE\xEE";  // the count is the frame's own, byte 2
  // Byte 2 says 7, so only 7 of the 9 bytes are copied.
  EXPECT_TRUE(mcu_link().request().hand_over(u8(with_more), with_more.size()));
  EXPECT_EQ(pending.get(), 7);
  EXPECT_EQ(to_hex(bytes_of(out, 7)), to_hex(answer));
  // Once the exchange has ended, the tag reads 255.
  EXPECT_EQ(mcu_link().request().tag(), 255);
  EXPECT_FALSE(mcu_link().request().hand_over(u8(answer), answer.size())) << "nobody waits";
}

TEST_F(Links, BlePackagesRefuseWhatDoesNotFit) {
  const Bytes frame = make_frame(0x04, 0x06, 0xF41B, "Hzen20");
  EXPECT_EQ(post_BlePackageProtocol(u8(frame), len(frame)), 0);
  // 0x10 is 16, the frame's length: 6 data bytes plus 10.
  EXPECT_EQ(wait("ttyHSL2", "41543E"), "ok " + to_hex(Bytes("AT>") + from_hex("00 05 10") + frame + "\r\n"));
  // 238 data bytes plus 10 make the 248 bytes refused with -1.
  const Bytes big = make_frame(0x04, 0x06, 0xF41B, Bytes(238, 'x'));
  EXPECT_EQ(post_Imei(u8(big), 248), -1);
  EXPECT_EQ(post_BlePackageProtocol(nullptr, 10), -1);
  // Neither refused call wrote anything to the BLE port.
  EXPECT_EQ(wait("ttyHSL2", "41543E", 300), "timeout");
}

}  // namespace
