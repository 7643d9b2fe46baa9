// The SDK's AT exchanges against the modem peer's fault knobs, and the one
// lock of the AT port that the SDK and the service's channel share.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "modem/at_port.hpp"
#include "unit/zv_fixture.hpp"
#include "zv_common_api/at/zv_at.hpp"
#include "zv_common_api/dev/zv_dev.hpp"
#include "zv_common_api/sim/zv_sim.hpp"

namespace {

using namespace telhub::test;
using telhub::modem::AtPort;

class ZvAtPort : public SdkTest {};

std::string model() {
  char value[32] = "";
  return ZV_DEV_GetDeviceModel(value, sizeof value) == 0 ? value : "<failed>";
}

TEST_F(ZvAtPort, KnobsOfTheModemPeer) {
  auto& modem = start_peer();
  EXPECT_EQ(model(), "TH-MDM9607");
  modem.set_knobs({.split = true});  // "O", then "K": found in the collected answer
  EXPECT_EQ(model(), "TH-MDM9607");
  modem.set_knobs({.echo = true});
  EXPECT_EQ(model(), "TH-MDM9607");
  modem.set_knobs({.late = 400ms});
  EXPECT_EQ(model(), "TH-MDM9607");
  for (const auto& knobs : {telhub::sim::ModemPeer::Knobs{.silent = true},
                            telhub::sim::ModemPeer::Knobs{.late = 1500ms},
                            telhub::sim::ModemPeer::Knobs{.garbage = true},
                            telhub::sim::ModemPeer::Knobs{.flood = true}}) {
    modem.set_knobs(knobs);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(model(), "<failed>");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // Let a late answer arrive and be dropped before the next command.
    std::this_thread::sleep_for(700ms);
  }
  // A late answer to the last command is not taken for the next one's.
  modem.set_knobs({});
  char number[32];
  ASSERT_EQ(ZV_SIM_GetNumber(number, sizeof number), 0);
  EXPECT_STREQ(number, "13800138000");
  EXPECT_GE(SdkLog::count("at response error."), 4);
}

TEST_F(ZvAtPort, NoPortNoAnswer) {
  EXPECT_EQ(model(), "<failed>");
  EXPECT_FALSE(telhub::zv::at::exchange("AT", {"OK"}));
}

TEST_F(ZvAtPort, SdkExchangesWaitForThePortLock) {
  start_peer();
  AtPort& port = AtPort::smd7();
  std::atomic<bool> done{false};
  std::unique_lock held(port.at_smd7_mutex());
  std::thread sdk([&] {
    EXPECT_EQ(model(), "TH-MDM9607");
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load());
  held.unlock();
  sdk.join();
  EXPECT_TRUE(done.load());
}

// The service's exchange (as exec_at will make it) and the SDK's on the one
// port at once: every answer belongs to its own command.
TEST_F(ZvAtPort, AnswersNeverInterleave) {
  auto& modem = start_peer();
  modem.set_knobs({.late = 15ms, .echo = true});
  std::atomic<int> sdk_ok{0}, service_ok{0};
  std::thread sdk([&] {
    for (int i = 0; i < 15; ++i) sdk_ok += model() == "TH-MDM9607";
  });
  std::thread service([&] {
    for (int i = 0; i < 15; ++i) {
      AtPort::Session session = AtPort::smd7().open();
      ASSERT_TRUE(session.is_open());
      session.drain();
      ASSERT_EQ(session.write_once("AT+CGMI\r\n"), 9);
      std::string reply;
      char piece[64];
      while (reply.find("OK") == std::string::npos &&
             session.wait_readable(2s) == AtPort::Wait::Readable) {
        const ssize_t n = session.read_some(piece, sizeof piece);
        if (n > 0) reply.append(piece, static_cast<size_t>(n));
      }
      service_ok += reply.find("+CGMI: TelHub") != std::string::npos && reply.find("CGMM") == std::string::npos;
    }
  });
  sdk.join();
  service.join();
  EXPECT_EQ(sdk_ok.load(), 15);
  EXPECT_EQ(service_ok.load(), 15);
}

}  // namespace
