// The service's AT channel against the modem peer on its pseudo-terminal:
// the queries, the exchange's echo, waits and buffer limits, a late answer
// that must not pass as the next one's, and the one port lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "modem/at_port.hpp"
#include "modem/nv_handle.hpp"
#include "unit/zv_fixture.hpp"

namespace {

using namespace telhub::test;
using telhub::modem::AtPort;
using telhub::sim::ModemPeer;

class AtChannel : public SdkTest {
 protected:
  // exec_at into a fresh zeroed buffer: the text and the result.
  struct Exchange {
    int result;
    std::string text;
  };
  static Exchange exchange(const char* command, int size = 256) {
    std::string buffer(static_cast<size_t>(size), '\0');
    const int result = exec_at(command, buffer.data(), size);
    return {result, buffer.c_str()};
  }

  // True once the port holds bytes nobody has read (looked at, not taken).
  bool port_has_pending_bytes() const {
    const int fd = ::open(root().path("/dev/smd7").c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const bool pending = ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
    ::close(fd);
    return pending;
  }
};

TEST_F(AtChannel, QueriesAgainstThePeer) {
  auto& modem = start_peer();
  char sn[33];
  std::memset(sn, 'X', sizeof sn);
  EXPECT_EQ(get_sn(sn), 15);
  EXPECT_STREQ(sn, "TH20220509A0001");

  uint8_t csq = 0;
  EXPECT_EQ(get_csq(&csq), 0);
  EXPECT_EQ(csq, 20);
  EXPECT_EQ(check_modem(), 1);
  EXPECT_EQ(get_standard(), 3);
  modem.set("Psrat", "WCDMA");
  EXPECT_EQ(get_standard(), 2);
  modem.set("Cpin", "SIM PIN");
  EXPECT_EQ(check_modem(), 0);

  // Airplane mode reaches the modem's registration, and leaves it again.
  modem.set("RegState", "5");
  EXPECT_EQ(network_set_airplane_on(), 0);
  EXPECT_EQ(modem.get("RegState"), "0");
  EXPECT_EQ(network_set_airplane_on(), 0);
  EXPECT_EQ(network_set_airplane_off(), 0);
  EXPECT_EQ(modem.get("RegState"), "5");
  EXPECT_EQ(lte_restart(), 1);
  modem.add_command("AT+RESET", [](ModemPeer&, std::string_view) { return std::string("\r\nERROR\r\n"); });
  EXPECT_EQ(lte_restart(), 0);

  EXPECT_EQ(modem.received(), (std::vector<std::string>{"AT+LCTSN=0,5", "AT+CSQ", "AT+CPIN?", "AT+PSRAT", "AT+PSRAT",
                                                        "AT+CPIN?", "AT+CFUN=0", "AT+CFUN=0", "AT+CFUN=1", "AT+RESET",
                                                        "AT+RESET"}));
}

// What each reply shape costs on the steady clock and leaves in the buffer.
TEST_F(AtChannel, EchoAndSilence) {
  auto& modem = start_peer();
  struct Case {
    const char* what;
    ModemPeer::Knobs knobs;
    int result;  // -1: the answer's own length
    const char* text;
    std::chrono::milliseconds elapsed;
  } cases[] = {
      {"plain answer", {}, -1, "\r\n+CSQ: 20,99\r\n\r\nOK\r\n", 0ms},
      {"echo in a chunk of its own", {.echo = true}, -1, "AT+CSQ\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n", 0ms},
      // Taken whole for the echo: one more idle wait, the answer is in the buffer.
      {"echo with the answer", {.echo_joined = true}, 29, "AT+CSQ\r\n\r\n+CSQ: 20,99\r\n\r\nOK\r\n", 2000ms},
      {"silent", {.silent = true}, 8, "", 2000ms},  // the write's count
  };
  for (const Case& c : cases) {
    modem.set_knobs(c.knobs);
    const ManualSteadyClock clock;
    const Exchange got = exchange("AT+CSQ\r\n");
    EXPECT_EQ(got.text, c.text) << c.what;
    EXPECT_EQ(got.result, c.result >= 0 ? c.result : 21) << c.what;
    EXPECT_EQ(clock.elapsed(), c.elapsed) << c.what;
  }
  // No port: nothing written, nothing waited for.
  peer_.reset();
  const ManualSteadyClock clock;
  EXPECT_EQ(exchange("AT+CSQ\r\n").result, 0);
  EXPECT_EQ(clock.elapsed(), 0ms);
  char buffer[8];
  EXPECT_EQ(exec_at(nullptr, buffer, sizeof buffer), 0);
  EXPECT_EQ(exec_at("AT\r\n", nullptr, 8), 0);
}

// A modem that keeps talking: the reads stop one byte short of the buffer,
// the text is terminated and a full buffer ends the exchange.
TEST_F(AtChannel, FullBufferEndsTheExchange) {
  auto& modem = start_peer();
  modem.set_knobs({.flood = true});
  char buffer[40];
  std::memset(buffer, '#', sizeof buffer);
  const int result = exec_at("AT+CSQ\r\n", buffer, 32);
  EXPECT_EQ(result, 31);
  EXPECT_EQ(std::string(buffer), std::string(31, 'Z'));
  EXPECT_EQ(std::string(buffer + 32, 8), std::string(8, '#'));
}

// An echo longer than the buffer fills it: the exchange ends there. (A peer
// of its own: a flooding modem keeps talking after its knob changes.)
TEST_F(AtChannel, EchoFillsTheBuffer) {
  auto& modem = start_peer();
  modem.set_knobs({.echo = true});
  char buffer[40];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(exec_at("AT+CSQ\r\n", buffer, 6), 5);
  EXPECT_STREQ(buffer, "AT+CS");
  EXPECT_EQ(buffer[6], '#');
  std::unique_lock lock(AtPort::smd7().at_smd7_mutex(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

// An answer that comes after its exchange gave up is dropped before the next
// command is written.
TEST_F(AtChannel, LateAnswerIsNotTheNextOnes) {
  auto& modem = start_peer();
  modem.set_knobs({.hold = true});
  {
    const ManualSteadyClock clock;
    EXPECT_EQ(exchange("AT+CSQ\r\n").text, "");
  }
  modem.set_knobs({});
  modem.release_held();
  ASSERT_TRUE(eventually([&] { return port_has_pending_bytes(); }, 5s));
  const Exchange next = exchange("AT+CPIN?\r\n");
  EXPECT_EQ(next.text, "\r\n+CPIN: READY\r\n\r\nOK\r\n");
}

// Both exchanges take the port's one lock.
TEST_F(AtChannel, ExchangesWaitForThePortLock) {
  auto& modem = start_peer();
  for (const bool with_timeout : {false, true}) {
    modem.clear_received();
    std::atomic<bool> done{false};
    std::string text;
    std::unique_lock held(AtPort::smd7().at_smd7_mutex());
    std::thread service([&] {
      char reply[128] = {};
      if (with_timeout) {
        exec_at_timeout("AT+CGMI\r\n", reply, sizeof reply, 5);
      } else {
        exec_at("AT+CGMI\r\n", reply, sizeof reply);
      }
      text = reply;
      done = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(modem.received().empty());
    held.unlock();
    service.join();
    EXPECT_EQ(text, "\r\n+CGMI: TelHub\r\n\r\nOK\r\n");
  }
}

TEST_F(AtChannel, TimeoutExchangeWaitsAsLongAsAsked) {
  auto& modem = start_peer();
  modem.set_knobs({.silent = true});
  const ManualSteadyClock clock;
  char reply[64] = {};
  EXPECT_EQ(exec_at_timeout("AT+CGMI\r\n", reply, sizeof reply, 7), 9);
  EXPECT_EQ(clock.elapsed(), 7000ms);
  modem.set_knobs({.echo = true});
  EXPECT_EQ(exec_at_timeout("AT+CGMI\r\n", reply, sizeof reply, 7), 23);
  EXPECT_STREQ(reply, "AT+CGMI\r\n\r\n+CGMI: TelHub\r\n\r\nOK\r\n");
}

// The serial number and the signal value are taken only when whole.
TEST_F(AtChannel, SerialAndSignalOnlyWhenWhole) {
  auto& modem = start_peer();
  const auto answer = [&](const char* command, std::string text) {
    modem.add_command(command, [text](ModemPeer&, std::string_view) { return text; });
  };
  struct SnCase {
    std::string reply;
    int result;
    const char* sn;
  } sn_cases[] = {
      {"\r\n+LCTSN:\"ABC\"\r\n", 3, "ABC"},
      {"\r\n+LCTSN:\"" + std::string(40, 'A') + "\r\n", 0, "untouched"},  // no closing quote within 32
      {"\r\n+LCTSN:\"\"\r\n", 0, "untouched"},
      {std::string(110, ' ') + "+LCTSN:\"ABCDEFGH", 0, "untouched"},  // the marker near the end of the read
      {"\r\nERROR\r\n", 0, "untouched"},
  };
  for (const SnCase& c : sn_cases) {
    answer("AT+LCTSN=0,5", c.reply);
    char sn[33] = "untouched";
    EXPECT_EQ(get_sn(sn), c.result) << c.reply;
    EXPECT_STREQ(sn, c.sn) << c.reply;
  }

  struct CsqCase {
    const char* reply;
    uint8_t csq;
  } csq_cases[] = {
      {"\r\n+CSQ: 31,99\r\n\r\nOK\r\n", 31},
      {"\r\n+CSQ: 99,99\r\n\r\nOK\r\n", 99},
      {"\r\n+CSQ: 257,99\r\n\r\nOK\r\n", 7},  // would wrap to 1: left as it was
      {"\r\n+CSQ: 20\r\n\r\nOK\r\n", 7},
      {"\r\nERROR\r\n", 7},
  };
  for (const CsqCase& c : csq_cases) {
    answer("AT+CSQ", c.reply);
    uint8_t csq = 7;
    EXPECT_EQ(get_csq(&csq), 0);
    EXPECT_EQ(csq, c.csq) << c.reply;
  }
}

// A silent modem: every query fails within its one wait.
TEST_F(AtChannel, SilentModemFailsEveryQuery) {
  auto& modem = start_peer();
  modem.set_knobs({.silent = true});
  const ManualSteadyClock clock;
  char sn[33] = "untouched";
  uint8_t csq = 7;
  EXPECT_EQ(get_sn(sn), 0);
  EXPECT_STREQ(sn, "untouched");
  EXPECT_EQ(get_csq(&csq), 0);
  EXPECT_EQ(csq, 7);
  EXPECT_EQ(check_modem(), 0);
  EXPECT_EQ(get_standard(), 0);
  EXPECT_EQ(network_set_airplane_on(), -1);
  EXPECT_EQ(network_set_airplane_off(), -1);
  EXPECT_EQ(lte_restart(), 0);
  EXPECT_EQ(clock.elapsed(), 7 * 2000ms);
}

}  // namespace
