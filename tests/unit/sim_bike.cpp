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

const Bytes kOdoRequest = from_hex("02 01 06 0D 01 00 00 83 88 03");
const Bytes kOdoReply = from_hex("02 06 01 0D 01 04 00 45 23 01 00 7F AF 03");

// The box's side of a line, opened as the box opens it.
class BoxPort {
 public:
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
  void write(const Bytes& bytes) const { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // Everything that arrives until a quiet spell.
  Bytes read_until_quiet(std::chrono::milliseconds quiet = 400ms) const {
    Bytes got;
    char chunk[4096];
    pollfd pfd{fd_, POLLIN, 0};
    while (::poll(&pfd, 1, static_cast<int>(quiet.count())) > 0) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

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
  EXPECT_EQ(box.read_until_quiet(), "");
  EXPECT_EQ(cmd("answer 1 010D 0102"), "ok");
  EXPECT_EQ(cmd("node 1 silent on"), "ok");
  box.write(kOdoRequest);
  EXPECT_EQ(box.read_until_quiet(), "");
  EXPECT_EQ(cmd("node 1 silent off"), "ok");
  box.write(kOdoRequest);
  EXPECT_EQ(to_hex(box.read_until_quiet()), to_hex(make_frame(0x06, 0x01, 0x010D, "\x01\x02")));
  box.write(make_frame(0x09, 0x06, 0x0002, ""));
  EXPECT_EQ(box.read_until_quiet(), "");
}

TEST_F(SimBike, FaultsShapeTheBytesOnTheWire) {
  BoxPort box(root_.path("/dev/ttyHSL1"));
  ASSERT_EQ(cmd("baud ttyHSL1 0"), "ok 0");
  const Bytes frame = make_frame(0x06, 0x03, 0x0101, "\x07");
  const auto send_and_read = [&](const std::string& fault) {
    EXPECT_EQ(cmd("fault ttyHSL1 clear"), "ok none");
    EXPECT_EQ(cmd("fault ttyHSL1 " + fault).substr(0, 3), "ok ") << fault;
    EXPECT_EQ(cmd("send ttyHSL1 " + to_hex(frame)), "ok");
    return box.read_until_quiet();
  };
  Bytes bad_crc = frame;
  bad_crc[8] = static_cast<char>(bad_crc[8] ^ 0x5A);
  EXPECT_EQ(to_hex(send_and_read("badcrc")), to_hex(bad_crc));
  EXPECT_EQ(to_hex(send_and_read("noend")), to_hex(frame.substr(0, frame.size() - 1)));
  const Bytes big = send_and_read("biglen");
  ASSERT_EQ(big.size(), frame.size());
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
  EXPECT_EQ(to_hex(box.read_until_quiet(1000ms)), to_hex(kOdoReply));
  EXPECT_EQ(cmd("fault ttyHSL1 clear"), "ok none");
  EXPECT_EQ(cmd("fault ttyHSL1 garbage 5000"), "ok");
  EXPECT_EQ(box.read_until_quiet().size(), 5000u);
}

TEST_F(SimBike, TheWireTakesItsBitTimesBothWays) {
  BoxPort box(root_.path("/dev/ttyHSL1"));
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
  EXPECT_GE(std::stod(out[1]) - std::stod(in[1]), 14 * 10 / 38400.0 - 1e-6);
}

TEST_F(SimBike, ControlVerbsAnswerOneLineEach) {
  BikeClient client(root_.root());
  ASSERT_TRUE(client.ready());
  const std::string state = *client.state();
  EXPECT_TRUE(std::regex_match(state, std::regex(R"((\S+=\S+)( \S+=\S+)*)"))) << state;
  EXPECT_NE(state.find("ttyHSL1.baud=38400"), std::string::npos) << state;
  EXPECT_NE(state.find("node3=on"), std::string::npos) << state;
  EXPECT_EQ(client.command("bogus"), "error unknown command: bogus (try help)");
  EXPECT_EQ(client.command("send ttyHSL9 00").value().substr(0, 6), "error ");
  EXPECT_EQ(client.command("send ttyHSL1 0G").value().substr(0, 6), "error ");
  EXPECT_EQ(client.command("fault ttyHSL1 stall x 5").value().substr(0, 6), "error ");
  EXPECT_EQ(client.command("node 1 fly").value().substr(0, 6), "error ");
  EXPECT_TRUE(client.fault("ttyHSL2", "delay 5"));
  EXPECT_NE(client.state()->find("ttyHSL2.faults=delay:5"), std::string::npos);
  // wait takes what the box sent since the last wait that matched.
  BoxPort mcu(root_.path("/dev/ttyHSL2"));
  mcu.write(from_hex("41 54 3E 00 05 0A") + kOdoRequest + "\r\n");
  EXPECT_EQ(client.wait("ttyHSL2", "41543E", 2s), to_hex(from_hex("41 54 3E 00 05 0A") + kOdoRequest + "\r\n"));
  EXPECT_EQ(client.wait("ttyHSL2", "41543E", 100ms), std::nullopt);
  EXPECT_EQ(client.log("ttyHSL2"), root_.path("/sim/bike-ttyHSL2.log").string());
  EXPECT_NE(read_file(root_.path("/sim/bike-ttyHSL2.log")).find("| ble n=10 [bus dst=01 src=06 key=010D n=0 crc=ok]"),
            std::string::npos);
}

}  // namespace
