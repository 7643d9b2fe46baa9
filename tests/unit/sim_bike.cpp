// The simulated bike on its own: what its nodes answer, what its faults do
// to the bytes on the wire, its log, its state line and its control verbs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "bike/bike.hpp"
#include "bike/bike_client.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using telhub::sim::bike::Bike;
using telhub::sim::bike::BikeClient;
using telhub::sim::bike::Bytes;
using telhub::sim::bike::from_hex;
using telhub::sim::bike::make_frame;
using telhub::sim::bike::to_hex;

// The request and reply are whole frames whose length field sits at bytes 5 and 6, low byte first:
// the request's 00 00 makes it 10 bytes and the reply's 04 00 makes it 4 + 10 = 14 bytes, matching
// what read_frames counts and the n= fields in the log lines checked later.
const Bytes kOdoRequest = from_hex("02 01 06 0D 01 00 00 83 88 03");
const Bytes kOdoReply = from_hex("02 06 01 0D 01 04 00 45 23 01 00 7F AF 03");

// The box's side of a line, opened as the box opens it.
class BoxPort {
 public:
  // Puts the line in raw mode and sets only the output speed to 38400 before use; the open result
  // is not checked here, so callers test ok() first.
  explicit BoxPort(const fs::path& link) {
    fd_ = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::cfsetospeed(&tio, B38400);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~BoxPort() { ::close(fd_); }
  bool ok() const { return fd_ >= 0; }
  // A short write fails the current test through ASSERT_EQ, which is why this returns void.
  void write(const Bytes& bytes) const { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // The next n whole frames (less when the line stays quiet for 2 s).
  Bytes read_frames(int n = 1) const {
    Bytes got;
    size_t want = 0;
    char byte;
    pollfd pfd{fd_, POLLIN, 0};
    // Each byte needs its own poll with a 2000 ms limit, so a line that goes quiet ends the loop
    // with a partial result rather than blocking.
    while (n > 0 && ::poll(&pfd, 1, 2000) > 0 && ::read(fd_, &byte, 1) == 1) {
      got += byte;
      // Once 7 bytes of the current frame are in, its length field is known and want jumps to that
      // frame's end. For example, a 14-byte reply with length 04 00 gives want = 0 + 4 + 10 = 14,
      // and the next frame's header is checked when got.size() reaches 21.
      if (got.size() - want == 7) want += (static_cast<uint8_t>(got[want + 5]) | static_cast<uint8_t>(got[want + 6]) << 8) + 10;
      // The want > 0 test keeps an empty buffer from counting as a finished frame before any
      // header has been read.
      if (want > 0 && got.size() == want) --n;
    }
    return got;
  }
  // Everything that arrives until a quiet spell.
  Bytes read_until_quiet(std::chrono::milliseconds quiet = 400ms) const {
    Bytes got;
    char chunk[4096];
    pollfd pfd{fd_, POLLIN, 0};
    // Returns once no byte arrives for the whole quiet window, so a reply paced slower than the
    // window can come back split or empty.
    while (::poll(&pfd, 1, static_cast<int>(quiet.count())) > 0) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  // Stays -1 when open fails, which makes ok() false.
  int fd_ = -1;
};

// Each test gets its own temporary root with a bike living in it, and cmd sends one control line
// straight to that bike and returns its one-line answer.
class SimBike : public ::testing::Test {
 protected:
  TempRoot root_;
  Bike bike_{root_.root()};
  std::string cmd(const std::string& line) { return bike_.command(line); }
};

TEST_F(SimBike, NodesAnswerTheirKeysThroughTheLockController) {
  BoxPort box(root_.path("/dev/ttyHSL1"));
  ASSERT_TRUE(box.ok());
  box.write(kOdoRequest);
  EXPECT_EQ(to_hex(box.read_until_quiet()), to_hex(kOdoReply));
  // Silenced keys, silenced nodes and unknown nodes say nothing.
  EXPECT_EQ(cmd("answer 1 010D silent"), "ok");
  box.write(kOdoRequest);
  // An empty result means nothing arrived within the 400 ms quiet window.
  EXPECT_EQ(box.read_until_quiet(), "");
  EXPECT_EQ(cmd("answer 1 010D 0102"), "ok");
  EXPECT_EQ(cmd("node 1 silent on"), "ok");
  box.write(kOdoRequest);
  EXPECT_EQ(box.read_until_quiet(), "");
  EXPECT_EQ(cmd("node 1 silent off"), "ok");
  box.write(kOdoRequest);
  // After the manual answer 0102 and unsilencing, the node replies with those two bytes in place
  // of its table value.
  EXPECT_EQ(to_hex(box.read_until_quiet()), to_hex(make_frame(0x06, 0x01, 0x010D, "\x01\x02")));
  // Node 9 does not exist, so the request gets no reply at all.
  box.write(make_frame(0x09, 0x06, 0x0002, ""));
  EXPECT_EQ(box.read_until_quiet(), "");
}

TEST_F(SimBike, FaultsShapeTheBytesOnTheWire) {
  BoxPort box(root_.path("/dev/ttyHSL1"));
  // Baud 0, answered "ok 0", is set before byte-exact checks; the wire-timing test instead keeps
  // the port's 38400.
  ASSERT_EQ(cmd("baud ttyHSL1 0"), "ok 0");
  const Bytes frame = make_frame(0x06, 0x03, 0x0101, "\x07");
  // Clears faults first so each fault is checked alone, then sends the frame from the bike side
  // and returns what the box side receives.
  const auto send_and_read = [&](const std::string& fault) {
    EXPECT_EQ(cmd("fault ttyHSL1 clear"), "ok none");
    EXPECT_EQ(cmd("fault ttyHSL1 " + fault).substr(0, 3), "ok ") << fault;
    EXPECT_EQ(cmd("send ttyHSL1 " + to_hex(frame)), "ok");
    return box.read_until_quiet();
  };
  Bytes bad_crc = frame;
  // The frame has one data byte, so its 11 bytes end with two CRC bytes and the end byte; index 8
  // is the first CRC byte, the same place the biglen check below reads the CRC from (size - 3).
  bad_crc[8] = static_cast<char>(bad_crc[8] ^ 0x5A);
  EXPECT_EQ(to_hex(send_and_read("badcrc")), to_hex(bad_crc));
  // With noend, only the final end byte is missing.
  EXPECT_EQ(to_hex(send_and_read("noend")), to_hex(frame.substr(0, frame.size() - 1)));
  const Bytes big = send_and_read("biglen");
  ASSERT_EQ(big.size(), frame.size());
  // Byte 6 is the length field's high byte; its value of 1 claims far more data than the frame
  // carries, while the CRC is recomputed over bytes 1 to size - 4 and still matches.
  EXPECT_EQ(static_cast<uint8_t>(big[6]), 0x01);
  EXPECT_TRUE(telhub::sim::bike::crc16_ccitt(big.substr(1, big.size() - 4)) ==
              static_cast<uint16_t>(static_cast<uint8_t>(big[big.size() - 3]) | static_cast<uint8_t>(big[big.size() - 2]) << 8))
      << "only the length is wrong";
  EXPECT_EQ(to_hex(send_and_read("duplicate")), to_hex(frame + frame));
  EXPECT_EQ(to_hex(send_and_read("split 50")), to_hex(frame));
  EXPECT_EQ(to_hex(send_and_read("stall 3 50")), to_hex(frame));
  EXPECT_EQ(to_hex(send_and_read("delay 50")), to_hex(frame));
  // Reordered: held until the next frame, then sent after it.
  EXPECT_EQ(cmd("fault ttyHSL1 clear"), "ok none");
  EXPECT_EQ(cmd("fault ttyHSL1 reorder"), "ok reorder");
  const Bytes second = make_frame(0x06, 0x03, 0x0101, "\x08");
  EXPECT_EQ(cmd("send ttyHSL1 " + to_hex(frame)), "ok");
  EXPECT_EQ(cmd("send ttyHSL1 " + to_hex(second)), "ok");
  EXPECT_EQ(to_hex(box.read_until_quiet()), to_hex(second + frame));
  // Late applies to replies only.
  EXPECT_EQ(cmd("fault ttyHSL1 clear"), "ok none");
  EXPECT_EQ(cmd("fault ttyHSL1 late 200"), "ok late:200");
  box.write(kOdoRequest);
  // The reply goes out 200 ms after the request, so the read waits with a longer 1000 ms quiet
  // window.
  EXPECT_EQ(to_hex(box.read_until_quiet(1000ms)), to_hex(kOdoReply));
  EXPECT_EQ(cmd("fault ttyHSL1 clear"), "ok none");
  EXPECT_EQ(cmd("fault ttyHSL1 garbage 5000"), "ok");
  // Garbage bytes are sent without a send command, and exactly 5000 must arrive.
  EXPECT_EQ(box.read_until_quiet().size(), 5000u);
}

TEST_F(SimBike, TheWireTakesItsBitTimesBothWays) {
  BoxPort box(root_.path("/dev/ttyHSL1"));
  // With "port", the bike takes its rate from the port, and the reply shows the 38400 that BoxPort
  // set.
  EXPECT_EQ(cmd("baud ttyHSL1 port"), "ok 38400");
  box.write(kOdoRequest);
  EXPECT_EQ(to_hex(box.read_until_quiet()), to_hex(kOdoReply));
  const std::string path = cmd("log ttyHSL1");
  ASSERT_EQ(path, root_.path("/sim/bike-ttyHSL1.log").string());
  // The log's times are the wire's: the reply's last byte is in 14 byte times
  // (10 bits at 38400 baud each) after the request's.
  const std::string log = read_file(path);
  std::smatch in, out;
  ASSERT_TRUE(std::regex_search(log, in, std::regex(R"(([0-9.]+) box> 02 01 06 0D 01 00 00 83 88 03 \| bus dst=01 src=06 key=010D n=0 crc=ok)")))
      << log;
  ASSERT_TRUE(std::regex_search(log, out, std::regex(R"(([0-9.]+) bike> 02 06 01 0D 01 04 00 45 23 01 00 7F AF 03 \| bus dst=06 src=01 key=010D n=4 crc=ok)")))
      << log;
  // 14 bytes × 10 bits / 38400 baud ≈ 3.65 ms between the two logged times; the 1e-6 slack absorbs
  // rounding in the printed decimals.
  EXPECT_GE(std::stod(out[1]) - std::stod(in[1]), 14 * 10 / 38400.0 - 1e-6);
}

TEST_F(SimBike, ControlVerbsAnswerOneLineEach) {
  BikeClient client(root_.root());
  ASSERT_TRUE(client.ready());
  const std::string state = *client.state();
  // The state line must be one or more key=value pairs separated by single spaces, with no spaces
  // inside keys or values.
  EXPECT_TRUE(std::regex_match(state, std::regex(R"((\S+=\S+)( \S+=\S+)*)"))) << state;
  EXPECT_NE(state.find("ttyHSL1.baud=38400"), std::string::npos) << state;
  EXPECT_NE(state.find("node3=on"), std::string::npos) << state;
  EXPECT_EQ(client.command("bogus"), "error unknown command: bogus (try help)");
  // Bad port names, non-hex bytes, non-numeric fault arguments and unknown node verbs each get a
  // one-line reply starting "error ".
  EXPECT_EQ(client.command("send ttyHSL9 00").value().substr(0, 6), "error ");
  EXPECT_EQ(client.command("send ttyHSL1 0G").value().substr(0, 6), "error ");
  EXPECT_EQ(client.command("fault ttyHSL1 stall x 5").value().substr(0, 6), "error ");
  EXPECT_EQ(client.command("node 1 fly").value().substr(0, 6), "error ");
  EXPECT_TRUE(client.fault("ttyHSL2", "delay 5"));
  // A fault set through the client appears in the state line as name:argument.
  EXPECT_NE(client.state()->find("ttyHSL2.faults=delay:5"), std::string::npos);
  // wait takes what the box sent since the last wait that matched.
  BoxPort mcu(root_.path("/dev/ttyHSL2"));
  mcu.write(from_hex("41 54 3E 00 05 0A") + kOdoRequest + "\r\n");
  // The wait returns, as hex, every byte the box wrote since the last matching wait, not just the
  // matched prefix.
  EXPECT_EQ(client.wait("ttyHSL2", "41543E", 2s), to_hex(from_hex("41 54 3E 00 05 0A") + kOdoRequest + "\r\n"));
  // Nothing new was sent after the first match, so the second wait times out and returns nullopt.
  EXPECT_EQ(client.wait("ttyHSL2", "41543E", 100ms), std::nullopt);
  EXPECT_EQ(client.log("ttyHSL2"), root_.path("/sim/bike-ttyHSL2.log").string());
  // The log records the 10-byte request found inside what ttyHSL2 received, decoded as a bus
  // frame.
  EXPECT_NE(read_file(root_.path("/sim/bike-ttyHSL2.log")).find("| ble n=10 [bus dst=01 src=06 key=010D n=0 crc=ok]"),
            std::string::npos);
}

// The controllers' value tables with the ride standing at its start.
TEST_F(SimBike, ControllersAnswerFromTheirValueTables) {
  BoxPort box(root_.path("/dev/ttyHSL1"));
  ASSERT_EQ(cmd("baud ttyHSL1 0"), "ok 0");
  struct Case {
    uint8_t node;
    uint16_t key;
    const char* reply;
  };
  // The odometer's 45 23 01 00, read low byte first, is 0x012345, and F507's 57 is the 87 %
  // charge; both match what ride_at(0) gives in the SimRide test.
  const Case cases[] = {
      {0x01, 0x010D, "45 23 01 00"},  // odometer, metres
      {0x01, 0x0120, "C0 9E 0A 00"},  // range 69.6 km in ten-thousandths
      {0x01, 0x1002, "00 00"},
      {0x01, 0x0711, "00 00"},
      {0x01, 0x0710, "00 00"},
      {0x01, 0x0117, "03"},
      {0x01, 0x011A, "00"},
      {0x01, 0x0119, "00"},
      {0x01, 0xF105, "03 00 00 00"},
      {0x01, 0xF106, "57 00 00 00 00 00 03 00 45"},
      {0x01, 0xF107, "02 00 00 00"},
      {0x03, 0x0002, "03 00 01 00"},
      {0x03, 0xF41B, "48 44 36 32"},
      {0x05, 0xF504, "FD 00"},  // 25.3 degrees
      {0x05, 0xF505, "F3 0F"},  // 40.83 V
      {0x05, 0xF506, "00 00"},
      {0x05, 0xF507, "57"},     // 87 %
      {0x05, 0xF508, "C2 04"},  // 12.18 Ah
  };
  for (const Case& c : cases) {
    box.write(make_frame(c.node, 0x06, c.key, ""));
    // The key is printed in hex when a case fails, so the failing entry can be found.
    EXPECT_EQ(to_hex(box.read_frames()), to_hex(make_frame(0x06, c.node, c.key, from_hex(c.reply))))
        << std::hex << c.key;
  }
}

// Commands with data byte 0 of 0 or 1 set the lock and the light; the
// reply is the state, which the state line shows too.
TEST_F(SimBike, TheMotorKeepsLockAndLightAsCommanded) {
  BoxPort box(root_.path("/dev/ttyHSL1"));
  ASSERT_EQ(cmd("baud ttyHSL1 0"), "ok 0");
  struct Step {
    uint16_t key;
    const char* data;
    const char* reply;
    const char* state;
  };
  // Each step sends from node 2 to node 1. An empty data field, or a first byte of 2, leaves the
  // state as it was and echoes it back, while a first byte of 0 or 1 sets the state.
  const Step steps[] = {
      {0x011A, "01 00", "01", "bike.locked=1 bike.light=0"}, {0x011A, "", "01", "bike.locked=1 bike.light=0"},
      {0x011A, "02 00", "01", "bike.locked=1 bike.light=0"}, {0x0119, "01 00", "01", "bike.locked=1 bike.light=1"},
      {0x011A, "00 00", "00", "bike.locked=0 bike.light=1"}, {0x0119, "00 00", "00", "bike.locked=0 bike.light=0"},
  };
  for (const Step& s : steps) {
    box.write(make_frame(0x01, 0x02, s.key, from_hex(s.data)));
    EXPECT_EQ(to_hex(box.read_frames()), to_hex(make_frame(0x02, 0x01, s.key, from_hex(s.reply)))) << s.data;
    EXPECT_NE(cmd("state").find(s.state), std::string::npos) << cmd("state");
  }
  // An answer set by hand replaces the reply, not what the command does.
  EXPECT_EQ(cmd("answer 1 011A 00"), "ok");
  box.write(make_frame(0x01, 0x02, 0x011A, from_hex("01 00")));
  // The reply is the manual 00 even though the command still locked the bike.
  EXPECT_EQ(to_hex(box.read_frames()), to_hex(make_frame(0x02, 0x01, 0x011A, Bytes(1, '\0'))));
  EXPECT_NE(cmd("state").find("bike.locked=1"), std::string::npos);
  // Setting the answer to "table" brings back replies from the value table, which again show the
  // locked state as 01.
  EXPECT_EQ(cmd("answer 1 011A table"), "ok");
  box.write(make_frame(0x01, 0x02, 0x011A, ""));
  EXPECT_EQ(to_hex(box.read_frames()), to_hex(make_frame(0x02, 0x01, 0x011A, "\x01")));
}

TEST_F(SimBike, NodeKnobsSendRepliesElsewhereLaterAndAfterAStray) {
  BoxPort box(root_.path("/dev/ttyHSL1"));
  ASSERT_EQ(cmd("baud ttyHSL1 0"), "ok 0");
  const Bytes lock = make_frame(0x01, 0x02, 0x011A, from_hex("01 00"));
  // To the wrong node.
  EXPECT_EQ(cmd("node 1 to 3"), "ok");
  box.write(lock);
  // With "to 3", the reply's destination is node 3 rather than node 2, which asked.
  EXPECT_EQ(to_hex(box.read_frames()), to_hex(make_frame(0x03, 0x01, 0x011A, "\x01")));
  EXPECT_EQ(cmd("node 1 to asker"), "ok");
  // A stray before the reply to a command; none before the reply to a question.
  const Bytes stray = from_hex("02 02 01 03 00 01 00 01 4E 1D 03");
  EXPECT_EQ(cmd("node 1 stray " + to_hex(stray)), "ok");
  EXPECT_NE(cmd("state").find("node1=on,stray"), std::string::npos) << cmd("state");
  box.write(lock);
  EXPECT_EQ(to_hex(box.read_frames(2)), to_hex(stray + make_frame(0x02, 0x01, 0x011A, "\x01")));
  // The question comes from node 6 with no data and gets only the reply, with no stray before it.
  box.write(make_frame(0x01, 0x06, 0x011A, ""));
  EXPECT_EQ(to_hex(box.read_frames()), to_hex(make_frame(0x06, 0x01, 0x011A, "\x01")));
  EXPECT_EQ(cmd("node 1 stray off"), "ok");
  EXPECT_EQ(cmd("node 1 stray 0G").substr(0, 6), "error ");
  // Late: the reply leaves its time after the request (the log's wire times).
  EXPECT_EQ(cmd("node 1 late 400"), "ok");
  box.write(make_frame(0x01, 0x06, 0x0117, ""));
  EXPECT_EQ(to_hex(box.read_frames()), to_hex(make_frame(0x06, 0x01, 0x0117, "\x03")));
  // The bike logs a line once its write is done, which may be just after the
  // box has read it.
  std::string log;
  std::smatch in, out;
  // Polls until the bike's outgoing line appears in the log, because the box can read the reply
  // before the bike has logged it.
  eventually(
      [&] {
        log = read_file(cmd("log ttyHSL1"));
        return std::regex_search(log, out, std::regex(R"(([0-9.]+) bike> 02 06 01 17 01)"));
      },
      5s);
  ASSERT_TRUE(std::regex_search(log, in, std::regex(R"(([0-9.]+) box> 02 01 06 17 01)"))) << log;
  ASSERT_TRUE(std::regex_search(log, out, std::regex(R"(([0-9.]+) bike> 02 06 01 17 01)"))) << log;
  // The 400 ms delay set for the node must show between the logged request and reply times, give
  // or take 1e-6 of rounding.
  EXPECT_GE(std::stod(out[1]) - std::stod(in[1]), 0.4 - 1e-6);
  EXPECT_EQ(cmd("node 1 late x").substr(0, 6), "error ");
}

// The ride's round: moving, it counts metres and spends charge; standing,
// nothing moves.
TEST(SimRide, TheRoundMovesOdometerAndCharge) {
  using telhub::sim::bike::ride_at;
  const auto start = ride_at(0);
  EXPECT_EQ(start.speed, 0);
  EXPECT_EQ(start.odo, 0x12345u);
  EXPECT_EQ(start.soc, 87);
  const auto cruising = ride_at(25);
  EXPECT_EQ(cruising.speed, 250);
  // Integer division: 40 + 250 / 8 = 40 + 31 = 71.
  EXPECT_EQ(cruising.cadence, 40 + 250 / 8);
  EXPECT_GT(cruising.motor_power, 0);
  EXPECT_EQ(ride_at(100).speed, 0) << "standing at the end of a round";
  EXPECT_EQ(ride_at(100).cadence, 0);
  // 18550 (0.1 km/h) s a round: 515 m.
  EXPECT_EQ(ride_at(120).odo, 0x12345u + 515);
  // 2576 is 5 × 515.28 = 2576.4 rounded down, not 5 × 515 = 2575, so the round's distance is not
  // rounded before it is multiplied.
  EXPECT_EQ(ride_at(600).odo, 0x12345u + 2576);
  EXPECT_EQ(ride_at(600).soc, 87 - 10);
  EXPECT_EQ(ride_at(1e6).soc, 5) << "never below 5 %";
  auto last = start;
  // Steps every 0.5 s to check that the odometer never goes down and the charge never goes up
  // between samples.
  for (double t = 0; t <= 600; t += 0.5) {
    const auto now = ride_at(t);
    ASSERT_GE(now.odo, last.odo) << t;
    ASSERT_LE(now.soc, last.soc) << t;
    last = now;
  }
}

TEST_F(SimBike, ARidingBikeStandsWhileLocked) {
  BoxPort box(root_.path("/dev/ttyHSL1"));
  ASSERT_EQ(cmd("baud ttyHSL1 0"), "ok 0");
  EXPECT_NE(cmd("state").find("bike.ride=off"), std::string::npos);
  EXPECT_EQ(cmd("node 1 ride on"), "ok");
  box.write(make_frame(0x01, 0x02, 0x011A, from_hex("01 00")));
  // The reply to the lock command has one data byte, so 1 + 10 = 11 bytes.
  EXPECT_EQ(box.read_frames().size(), 11u);
  const std::string locked = cmd("state");
  EXPECT_NE(locked.find("bike.locked=1 bike.light=0 bike.speed=0.0 bike.cadence=0"), std::string::npos) << locked;
  EXPECT_NE(locked.find("bike.ride=on"), std::string::npos) << locked;
  std::this_thread::sleep_for(300ms);
  // The whole state line, speed and odometer included, must be the same 300 ms later, so nothing
  // advanced while the bike was locked.
  EXPECT_EQ(cmd("state"), locked) << "a locked bike moved";
  EXPECT_EQ(cmd("node 5 ride on").substr(0, 6), "error ") << "the ride is the motor controller's";
}

}  // namespace

namespace {

// The MCU on ttyHSL2: its MAC once the box speaks, its polled values with
// their knobs, the '^' frames it answers and the watchdog it keeps.
TEST_F(SimBike, TheMcuAnswersPollsAndModuleFramesAndKeepsTheWatchdog) {
  using telhub::sim::bike::make_mcu_frame;
  BoxPort box(root_.path("/dev/ttyHSL2"));
  ASSERT_TRUE(box.ok());
  // Sets node 7's voltage knob, which shows up in the F402 reply.
  ASSERT_EQ(cmd("node 7 voltage 420 1"), "ok");
  box.write(from_hex("02 07 06 02 F4 00 00 2E D9 03"));
  // A single poll from node 6 gets two frames in a row: the MAC under F414 and then the F402
  // value.
  EXPECT_EQ(to_hex(box.read_until_quiet()),
            to_hex(make_frame(0x06, 0x07, 0xF414, from_hex("C8 2E 47 10 A0 5B")) +
                   make_frame(0x06, 0x07, 0xF402, from_hex("01 A4 01"))));
  // With "short F402", the F402 reply loses its last byte.
  ASSERT_EQ(cmd("node 7 short F402"), "ok");
  box.write(from_hex("02 07 06 02 F4 00 00 2E D9 03"));
  EXPECT_EQ(to_hex(box.read_until_quiet()), to_hex(make_frame(0x06, 0x07, 0xF402, from_hex("01 A4"))));

  box.write(from_hex("5E 00 0D 0A 00 00 00 00 00 00 00 06 ED"));
  // The 6 bytes returned here are the same MAC as the F414 reply and the mcu.mac state entry.
  EXPECT_EQ(to_hex(box.read_until_quiet()), "5E 00 0D 0A 00 C8 2E 47 10 A0 5B C2 39");
  box.write(from_hex("5E 00 08 02 06 00 7E AD"));
  EXPECT_EQ(to_hex(box.read_until_quiet()), "5E 00 08 02 06 00 7E AD");
  ASSERT_EQ(cmd("node 7 badcrc on"), "ok");
  box.write(from_hex("5E 00 08 02 06 00 7E AD"));
  // With badcrc on, the echoed frame comes back with one byte changed; turning it off restores the
  // plain echo.
  EXPECT_EQ(to_hex(box.read_until_quiet()), "5E 00 08 02 06 00 24 AD");
  ASSERT_EQ(cmd("node 7 badcrc off"), "ok");
  ASSERT_EQ(cmd("node 7 phone AA BB"), "ok");
  // The phone command makes the MCU send a frame unprompted, and the read takes it with no request
  // sent first.
  EXPECT_EQ(box.read_until_quiet(), make_mcu_frame(0x09, from_hex("AA BB")));

  // Armed with a time-out of 60 scaled to 0.6 s: a silence counts expiries;
  // disarmed, the count stands.
  ASSERT_EQ(cmd("node 7 wdt-scale 0.01"), "ok");
  // Two frames in one write: the second carries the time-out of 60, which wdt-scale 0.01 turns
  // into 0.6 s.
  box.write(from_hex("5E 00 09 FF A0 00 3C E3 53 5E 00 09 FF B1 00 3C E6 03"));
  const auto expiries = [&] {
    const std::string state = cmd("state");
    const size_t at = state.find("mcu.expiries=");
    // Reads the number just after the 13-character "mcu.expiries=" key.
    return std::stoi(state.substr(at + 13));
  };
  EXPECT_TRUE(eventually([&] { return expiries() >= 1; }, 5s));
  const std::string state = cmd("state");
  EXPECT_NE(state.find("mcu.wdt=armed mcu.wdt_timeout=60 mcu.pings=0"), std::string::npos) << state;
  EXPECT_NE(state.find("mcu.mac=C8:2E:47:10:A0:5B"), std::string::npos) << state;
  box.write(from_hex("5E 00 09 FF B0 00 01 F7 93"));
  ASSERT_TRUE(eventually([&] { return cmd("state").find("mcu.wdt=off") != std::string::npos; }, 3s));
  const int counted = expiries();
  // Waits 1500 ms, well over two 0.6 s periods, so any expiry after disarming would show in the
  // count.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(expiries(), counted);
  // The scale is limited to the range 0.01 to 100, so 0 is refused.
  EXPECT_EQ(cmd("node 7 wdt-scale 0"), "error wdt-scale 0.01..100");
}

}  // namespace
