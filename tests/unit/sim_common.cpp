// The pieces every simulated peer stands on: a pseudo-terminal linked into the
// device root, and the one-line-per-command control socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "common/control_socket.hpp"
#include "common/pty_end.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;

TEST(SimCommon, PtyCarriesBinaryBytesBothWaysThroughItsLink) {
  TempRoot root;
  const fs::path link = root.path("/dev/ttyHSL1");
  {
    // The PtyEnd lives in this scope so that the check after the block sees what its destructor
    // did to the link.
    telhub::sim::PtyEnd pty(link);
    ASSERT_TRUE(fs::is_symlink(link));
    const int port = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(port, 0);
    // Raw: CR, LF, ^C and 0x00 pass untouched.
    const std::string frame("\x02\x01\r\n\x03\x00\x7f", 7);
    ASSERT_EQ(::write(port, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    std::string got;
    // read_some may return only part of the frame, so reads repeat until all 7 bytes are in; an
    // empty part means 2 s passed with nothing, which fails the test.
    while (got.size() < frame.size()) {
      const std::string part = pty.read_some(2s);
      ASSERT_FALSE(part.empty());
      got += part;
    }
    EXPECT_EQ(got, frame);
    ASSERT_TRUE(pty.write(frame));
    char back[16];
    EXPECT_EQ(::read(port, back, sizeof back), static_cast<ssize_t>(frame.size()));
    EXPECT_EQ(std::string(back, frame.size()), frame);
    ::close(port);
    EXPECT_EQ(pty.read_some(10ms), "");  // the service closing its port is no hang-up
  }
  // symlink_status checks the link itself, so even a dangling link left behind would fail here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(SimCommon, ControlSocketAnswersEachLineOnce) {
  TempRoot root;
  const fs::path path = root.path("/sim/peer.sock");
  // The handler's reply becomes the whole answer to one line.
  telhub::sim::ControlServer server(path, [](std::string_view command) {
    if (command == "multi") return std::string("a\nb");
    if (command == "throw") throw std::runtime_error("boom");
    return "ok " + std::string(command);
  });
  EXPECT_EQ(telhub::sim::control_request(path, "state"), "ok state");
  // A reply spread over lines comes back as one line with spaces between them.
  EXPECT_EQ(telhub::sim::control_request(path, "multi"), "a b");
  // An exception in the handler becomes "error " followed by its message.
  EXPECT_EQ(telhub::sim::control_request(path, "throw"), "error boom");
  // A socket path that does not exist gives nullopt rather than an error string.
  EXPECT_EQ(telhub::sim::control_request(root.path("/sim/none.sock"), "x"), std::nullopt);
}

}  // namespace
