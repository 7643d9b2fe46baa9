// The control sockets of the modem peer and the power daemon's stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/control_socket.hpp"
#include "modem/modem_peer.hpp"
#include "power/power_peer.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using telhub::sim::control_request;

TEST(SimPeers, ModemControlSocket) {
  TempRoot root;
  telhub::sim::ModemPeer modem(root.root(), true);
  const fs::path sock = root.path("/sim/modem.sock");
  EXPECT_EQ(control_request(sock, "set RegState 5"), "ok");
  // Each set is also written to modem.ini as a Key=value line.
  EXPECT_NE(root.read("/sim/modem.ini").find("RegState=5\n"), std::string::npos);
  EXPECT_EQ(control_request(sock, "get RegState"), "5");
  // Everything after the key, spaces included, is the value.
  EXPECT_EQ(control_request(sock, "set Operator China Telecom"), "ok");
  EXPECT_EQ(modem.get("Operator"), "China Telecom");
  EXPECT_EQ(control_request(sock, "unset Operator"), "ok");
  // After unset, a get answers "none".
  EXPECT_EQ(control_request(sock, "get Operator"), "none");
  EXPECT_EQ(control_request(sock, "knob late 250"), "ok");
  EXPECT_EQ(control_request(sock, "knob echo on"), "ok");
  EXPECT_EQ(modem.knobs().late, std::chrono::milliseconds(250));
  EXPECT_TRUE(modem.knobs().echo);
  EXPECT_EQ(control_request(sock, "knob loud on").value().rfind("error", 0), 0u);
  // Setting echo to "joined" turns the plain echo flag off, and the state line then shows
  // echo=joined.
  EXPECT_EQ(control_request(sock, "knob echo joined"), "ok");
  EXPECT_TRUE(modem.knobs().echo_joined);
  EXPECT_FALSE(modem.knobs().echo);
  EXPECT_EQ(control_request(sock, "knob refuse-writes on"), "ok");
  EXPECT_EQ(control_request(sock, "knob hold on"), "ok");
  EXPECT_TRUE(modem.knobs().refuse_writes && modem.knobs().hold);
  EXPECT_EQ(control_request(sock, "release"), "ok");
  // Late takes only a number, so a word is refused.
  EXPECT_EQ(control_request(sock, "knob late soon").value().rfind("error", 0), 0u);
  const std::string state = control_request(sock, "state").value();
  EXPECT_NE(state.find("RegState=5"), std::string::npos);
  EXPECT_NE(state.find("late=250"), std::string::npos);
  EXPECT_NE(state.find("echo=joined refuse-writes=1 hold=1"), std::string::npos) << state;
  EXPECT_EQ(control_request(sock, "received"), "none");
  EXPECT_EQ(control_request(sock, "rewrite"), "ok");
  EXPECT_EQ(control_request(sock, "fly").value().rfind("error", 0), 0u);
}

TEST(SimPeers, PowerControlSocketAndFixtures) {
  TempRoot root;
  telhub::sim::PowerPeer power(root.root(), true);
  const fs::path sock = root.path("/sim/power.sock");
  // The state line starts from USB online, not locked and autosleep off.
  EXPECT_EQ(control_request(sock, "state"), "usb_online=1 usb_lock=0 autosleep=off");
  EXPECT_EQ(control_request(sock, "usb online 0"), "ok");
  EXPECT_EQ(control_request(sock, "usb lock 1"), "ok");
  EXPECT_EQ(root.read("/sys/devices/78d9000.usb/power_supply/usb/online"), "0\n");
  // Locking USB shows up as a line for msm_otg in the wakeup_sources fixture.
  EXPECT_NE(root.read("/sys/kernel/debug/wakeup_sources").find("msm_otg\t\t1\t1\t0\t0\t1\t"), std::string::npos);
  EXPECT_EQ(control_request(sock, "wake 6"), "ok");
  // The C++ string holds backslash-n as text, which the peer turns into newlines: the pipe then
  // holds "6\n" from wake and "6\n6\n" from raw.
  EXPECT_EQ(control_request(sock, "raw 6\\n6\\n"), "ok");
  // What was written waits in the pipe.
  const int fd = ::open(power.fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The buffer starts zeroed, so after 6 bytes are read it is still a terminated string for
  // EXPECT_STREQ.
  char bytes[16] = {};
  EXPECT_EQ(::read(fd, bytes, sizeof bytes), 6);
  EXPECT_STREQ(bytes, "6\n6\n6\n");
  ::close(fd);
  // Wake needs an argument.
  EXPECT_EQ(control_request(sock, "wake").value().rfind("error", 0), 0u);
}

}  // namespace
