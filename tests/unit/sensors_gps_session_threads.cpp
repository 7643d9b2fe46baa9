// The location session against the host's location service and the GNSS
// peer writing into its pipe, and the GPS loop's passes on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/zavo_common.hpp"
#include "gnss/gnss_peer.hpp"
#include "sensors/gps_handle.hpp"
#include "sensors/rq410_gps.hpp"
#include "support/test_support.hpp"

namespace {
// Read by the get_ping_status stub below; SetUp puts it back to 1, so each test starts with the
// watchdog reported as on, and only NavigationFollowsTheWatchdog lowers it.
std::atomic<int> g_ping{1};
}  // namespace

// The MCU watchdog's state, as the loop asks for it.
extern "C" int get_ping_status(void) noexcept { return g_ping.load(); }

namespace {

using namespace telhub::test;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using telhub::sim::GnssPeer;

// Exactly the first three lines expected from the ride track's first cycle;
// SentencesFromThePipeFillTheirSlots asserts the cycle starts with kGga and compares the slots
// with all three word for word.
const char* const kGga = "$GPGGA,092750.000,3150.7816,N,12129.8123,E,1,08,0.9,-12.8,M,7.0,M,,*7B";
const char* const kRmc = "$GPRMC,092750.000,A,3150.7816,N,12129.8123,E,10.5,254.7,050922,,,A*55";
const char* const kVtg = "$GPVTG,254.7,T,,M,10.5,N,19.4,K,A*01";

// Builds the lines of the track's first cycle with the track's own talker and date, so the slot
// test and the concurrent writer send the same data.
std::vector<std::string> ride_first_cycle() {
  const auto track = telhub::sim::load_track(telhub::sim::tracks_dir() / "ride.track");
  EXPECT_TRUE(track.has_value());
  return telhub::sim::nmea_cycle(track->cycles.at(0), track->talker, track->date);
}

// Restarting each search one character after the last hit counts overlapping matches too, for
// example "aa" in "aaa" gives 2.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Hands the text straight to the event callback, as an NMEA indication for client 0 would arrive,
// without going through the peer's pipe.
void nmea(const std::string& text) { rq410_loc_api_event_ind_callback(0, LOC_EVENT_NMEA_IND, text.c_str()); }

class GpsSession : public ::testing::Test {
 protected:
  // Each test starts from cleared GPS state with the module switch off, whatever the previous test
  // left running.
  void SetUp() override {
    telhub::sensors::reset_gps_state();
    gps_module_ctl(0);
    iot_log_init(3, 1);  // the SDK log on the console
    g_ping = 1;
  }
  // Navigation is also stopped directly, because several tests start a session with
  // rq410_loc_start_navigation and never touch the switch.
  void TearDown() override {
    gps_module_ctl(0);
    rq410_loc_stop_navigation();
    iot_log_init(0, 0);
  }

  // Rewrites the peer's whole ini, so an empty text clears every knob set before.
  void knobs(const std::string& text) { root_.write("/sim/gnss.ini", "[Gnss]\n" + text + "\n"); }

  // Declared before peer_ on purpose: members are built in declaration order, and peer_ is built
  // from root_.root().
  WorkingRoot root_;
  GnssPeer peer_{root_.root()};
};

TEST_F(GpsSession, StartStopAndCopyKeepTheirStates) {
  rq410_nmea_info_t copy;
  // Filling the copy with a marker byte shows whether a refused call wrote anything into it.
  std::memset(&copy, 'u', sizeof copy);
  EXPECT_EQ(rq410_loc_get_nmea_info(&copy), -1);
  EXPECT_EQ(copy.gga[0], 'u');  // untouched while stopped
  EXPECT_EQ(rq410_loc_get_nmea_info(nullptr), -1);

  CaptureStdout();
  ASSERT_EQ(rq410_loc_start_navigation(), 0);
  EXPECT_EQ(rq410_loc_start_navigation(), -1);
  EXPECT_NE(GetCapturedStdout().find("gps has been started"), std::string::npos);
  EXPECT_EQ(gps_start_flag, 1);
  ASSERT_EQ(rq410_loc_get_nmea_info(&copy), 0);
  EXPECT_EQ(copy.gga[0], '\0');
  // A fresh session hands out a copy that is zero in every byte, not just an empty GGA slot.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&copy), sizeof copy), std::string(sizeof copy, '\0'));

  ASSERT_EQ(rq410_loc_stop_navigation(), 0);
  CaptureStdout();
  EXPECT_EQ(rq410_loc_stop_navigation(), -1);
  EXPECT_NE(GetCapturedStdout().find("gps not start"), std::string::npos);
  // A late event with no session touches nothing.
  nmea(kGga);
  EXPECT_EQ(rq410_loc_get_nmea_info(&copy), -1);
}

TEST_F(GpsSession, ARefusedStartLeavesNoSessionAndTheNextStartTriesAgain) {
  knobs("StartRefused=1");
  CaptureStdout();
  EXPECT_EQ(rq410_loc_start_navigation(), -1);
  EXPECT_NE(GetCapturedStdout().find("locClientSendReq error"), std::string::npos);
  EXPECT_EQ(gps_start_flag, 0);
  knobs("OpenFails=1");
  CaptureStdout();
  EXPECT_EQ(rq410_loc_start_navigation(), -1);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("Could not initialize Loc Api Client"), std::string::npos) << out;
  EXPECT_NE(out.find("rq410_gps_open failed"), std::string::npos) << out;
  knobs("");
  EXPECT_EQ(rq410_loc_start_navigation(), 0);

  // The switch changes even when the start fails.
  rq410_loc_stop_navigation();
  knobs("StartRefused=1");
  // The switch stays on even though the start was refused, so the second call returns 1 and makes
  // no new attempt.
  EXPECT_EQ(gps_module_ctl(1), -1);
  EXPECT_EQ(gps_module_ctl(1), 1);  // already switched on: nothing tried
  EXPECT_EQ(gps_module_ctl(0), -1);  // no session to stop, switched off all the same
  EXPECT_EQ(gps_module_ctl(0), 0);
}

TEST_F(GpsSession, SentencesFromThePipeFillTheirSlots) {
  ASSERT_EQ(rq410_loc_start_navigation(), 0);
  const auto cycle = ride_first_cycle();
  ASSERT_EQ(cycle.front(), kGga);
  rq410_nmea_info_t copy{};
  // The cycle is written again on every try, because the first writes may land before the session
  // reads the pipe; a non-empty GLL slot is taken as the sign that the cycle went through.
  ASSERT_TRUE(eventually(
      [&] {
        peer_.write_lines(cycle);
        return rq410_loc_get_nmea_info(&copy) == 0 && std::string(copy.gll).size() > 0;
      },
      5s));
  EXPECT_STREQ(copy.gga, kGga);
  EXPECT_STREQ(copy.rmc, kRmc);
  EXPECT_STREQ(copy.vtg, kVtg);
  EXPECT_EQ(std::string(copy.gsa).substr(0, 6), "$GPGSA");
  EXPECT_EQ(std::string(copy.gsv).substr(0, 11), "$GPGSV,3,3,");
  EXPECT_EQ(std::string(copy.gll).substr(0, 6), "$GPGLL");

  EXPECT_EQ(gps_module_ctl(1), -1);  // the session runs already; the switch turns on all the same
  check_gps_nmea_data(&copy);
  iot_gps_info_t info{};
  // The expected SNR and satellite count come from the ride cycle that check_gps_nmea_data has
  // just parsed.
  EXPECT_EQ(iot_get_gps_info(&info), 1);
  EXPECT_EQ(info.snr, 130u);
  EXPECT_EQ(info.satellites, 8u);

  // Other talkers are dropped; a text with GGA and GSV markers is a GGA and
  // is not collected; a 300-character line keeps 200 characters.
  const std::string both = "$GPGGA,1,2*00 $GPGSV,1,1,01,01,10,000,50*00";
  // "$GPVTG," is 7 characters, and with 293 nines the line is 300 long; the slot keeps only the
  // first 200.
  const std::string longest = "$GPVTG," + std::string(293, '9');
  ASSERT_TRUE(peer_.write_lines({"$GNGGA,092751.000,0000.0000,N,00000.0000,E,1,12,0.9,1.0,M,7.0,M,,*00",
                                 "$GLGSV,1,1,01,65,10,000,50*00", both, longest, "$GPGLL,end*00"}));
  ASSERT_TRUE(eventually(
      [&] { return rq410_loc_get_nmea_info(&copy) == 0 && std::string(copy.gll) == "$GPGLL,end*00"; }, 5s));
  EXPECT_EQ(copy.gga, both);
  EXPECT_EQ(copy.vtg, longest.substr(0, 200));
  EXPECT_EQ(copy.gsv[0], '$');  // still the ride's GSV
  gps_snr_list_t list{};
  ASSERT_EQ(rq410_get_excellent_gpgsv_data(&list), 1);
  EXPECT_EQ(list.count, 5);
}

TEST_F(GpsSession, TheLibrarysOtherMessagesAreCheckedAndLeftAlone) {
  knobs("NullPositionReports=1");
  ASSERT_EQ(rq410_loc_start_navigation(), 0);
  CaptureStdout();
  rq410_nmea_info_t copy{};
  ASSERT_TRUE(eventually(
      [&] {
        peer_.write_lines({kRmc});
        return rq410_loc_get_nmea_info(&copy) == 0 && copy.rmc[0] == '$';
      },
      5s));
  // Of these four ids, only 0x31 (49 in decimal) is expected to be logged as invalid; the
  // null-pointer and failed-status calls leave no such message.
  const uint32_t ok = 0, failed = 1;
  rq410_loc_api_resp_ind_callback(0, 0x4A, &ok);
  rq410_loc_api_resp_ind_callback(0, 0x6F, nullptr);
  rq410_loc_api_resp_ind_callback(0, 0x30, &failed);
  rq410_loc_api_resp_ind_callback(0, 0x31, &ok);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("PositionReportEvent is NULL when it shouldn't be"), std::string::npos);
  EXPECT_EQ(count_of(out, "invalid msg type in cb"), 1u) << out;
  EXPECT_NE(out.find("invalid msg type in cb: 49."), std::string::npos);
}

TEST_F(GpsSession, StopAndStartWhileSentencesPourIn) {
  std::atomic<bool> done{false};
  // The writer and the reader run without pause while the session is started and stopped 20 times;
  // the test passes when every start and stop returns 0 and both threads can be joined.
  std::thread writer([&] {
    const auto cycle = ride_first_cycle();
    while (!done) peer_.write_lines(cycle);
  });
  std::thread reader([&] {
    rq410_nmea_info_t copy;
    while (!done) rq410_loc_get_nmea_info(&copy);
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(rq410_loc_start_navigation(), 0);
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(rq410_loc_stop_navigation(), 0);
  }
  done = true;
  writer.join();
  reader.join();
}

// ---- The GPS loop -----------------------------------------------------------

class GpsLoop : public GpsSession {
 protected:
  // Passes the loop makes (each after its 2-s sleep), with their output.
  std::string passes(telhub::sensors::GpsLoop& loop, int count) {
    // Advancing the manual clock by 2 s before each pass takes the place of the loop's own sleep,
    // so the passes run with no real waiting.
    CaptureStdout();
    for (int i = 0; i < count; ++i) {
      clock_.advance(2s);
      loop.pass();
    }
    return GetCapturedStdout();
  }
  ManualSteadyClock clock_;
};

TEST_F(GpsLoop, NavigationFollowsTheWatchdog) {
  telhub::sensors::GpsLoop loop;
  // Entering the loop starts navigation right away, before any pass has run.
  loop.enter();
  EXPECT_EQ(gps_start_flag, 1);
  g_ping = 0;
  passes(loop, 1);
  EXPECT_EQ(gps_start_flag, 0);
  g_ping = 1;
  passes(loop, 1);
  EXPECT_EQ(gps_start_flag, 1);
}

TEST_F(GpsLoop, AFrozenPositionRestartsOnceAfter301Passes) {
  telhub::sensors::GpsLoop loop;
  loop.enter();
  // One GGA and nothing after it: the position stays the same for every pass that follows.
  nmea(kGga);
  std::string out = passes(loop, 301);
  EXPECT_EQ(count_of(out, "ZV gps restart gps,"), 0u);
  out = passes(loop, 1);
  EXPECT_EQ(count_of(out, "--- ZV gps restart gps,1"), 1u) << out;
  // The same text is both logged and printed, so it appears twice, while the "--- " form appears
  // only once.
  EXPECT_EQ(count_of(out, "ZV gps restart gps,1"), 2u) << out;  // logged and printed
  EXPECT_EQ(gps_start_flag, 1);  // on again after the pause
  // The fix is cleared; the new session has not seen the sentence again.
  uint32_t latitude = 1;
  uint8_t satellites = 1;
  get_gps_list(&satellites, nullptr, &latitude, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(latitude, 0u);
  EXPECT_EQ(satellites, 0);
  // The counter starts again from the restart, so 300 more frozen passes do not reach the bound.
  out = passes(loop, 300);
  EXPECT_EQ(count_of(out, "ZV gps restart gps,"), 0u);
}

TEST_F(GpsLoop, FewSatellitesRestartAfter301PassesAndPrintEveryTenth) {
  telhub::sensors::GpsLoop loop;
  loop.enter();
  for (int pass = 0; pass < 300; ++pass) {
    // A moving position with two satellites: never frozen, never enough.
    nmea(telhub::sim::nmea_sentence("GPGGA,092750.000,3150." + std::to_string(1000 + pass) +
                                    ",N,12129.8123,E,1,02,0.9,-12.8,M,7.0,M,,"));
    const std::string out = passes(loop, 1);
    // The message comes on passes 8, 18, 28 and so on, once in every ten passes.
    EXPECT_EQ(count_of(out, "nsatellites_countV_3_cnt:"), pass % 10 == 8 ? 1u : 0u) << pass;
  }
  EXPECT_EQ(loop.low_satellite_counter(), 300);
  // Pass 301 crosses the bound: one restart, and the low-satellite counter goes back to 0.
  const std::string out = passes(loop, 1);
  EXPECT_EQ(count_of(out, "--- ZV gps restart gps,"), 1u) << out;
  EXPECT_EQ(loop.low_satellite_counter(), 0);
}

TEST_F(GpsLoop, ZeroPositionWithSatellitesForcesARestartAtMostEvery600Seconds) {
  telhub::sensors::GpsLoop loop;
  loop.enter();
  // A zero position that still reports 5 satellites, the case the forced-restart rule is about.
  const std::string zero = telhub::sim::nmea_sentence("GPGGA,092750.000,0000.0000,N,00000.0000,E,1,05,0.9,1.0,M,7.0,M,,");
  nmea(zero);
  passes(loop, 1);
  iot_gps_info_t info{};
  CaptureStdout();
  EXPECT_EQ(iot_get_gps_info(&info), 1);
  EXPECT_NE(GetCapturedStdout().find("reset gps_update_count"), std::string::npos);
  std::string out = passes(loop, 1);
  EXPECT_EQ(count_of(out, "--- ZV gps restart gps,"), 1u) << out;

  nmea(zero);
  passes(loop, 1);
  clock_.advance(500s);
  CaptureStdout();
  // 506 s after the first reset (three 2-s passes plus 500 s), so the 600-s rule does not allow
  // another reset yet.
  EXPECT_EQ(iot_get_gps_info(&info), 1);
  EXPECT_EQ(GetCapturedStdout().find("reset gps_update_count"), std::string::npos);
  out = passes(loop, 1);
  EXPECT_EQ(count_of(out, "--- ZV gps restart gps,"), 0u);
  clock_.advance(100s);
  CaptureStdout();
  // Another 2-s pass and 100 s more make 606 s, past the 600-s mark, so the reset is logged again.
  iot_get_gps_info(&info);
  EXPECT_NE(GetCapturedStdout().find("reset gps_update_count"), std::string::npos);
}

}  // namespace
