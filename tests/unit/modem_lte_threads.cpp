// LTE bring-up and supervision against the modem peer and the host's QMI and
// data-call substitutes: the APN choice, the route and resolver set up when
// the call comes up, the re-dial after each registration report, airplane
// mode for the low-power manager, the SIM check and the radio getters.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/zavo_system.hpp"
#include "modem/lte_handle.hpp"
#include "modem/nv_handle.hpp"
#include "unit/zv_fixture.hpp"
#include "zv_common_api/nw/zv_nw.hpp"
#include "zv_common_api/wwan/zv_wwan.hpp"

// Stand-ins: the immediate reboot is counted, and the SDK commands recorded.
std::atomic<int> g_reboots_now{0};
extern "C" int reboot_system_now(void) noexcept {
  ++g_reboots_now;
  return 0;
}
std::mutex g_commands_mutex;
std::vector<std::string> g_commands;
extern "C" void execute_command(const char* command) noexcept {
  std::lock_guard lock(g_commands_mutex);
  g_commands.emplace_back(command);
}

namespace {

using namespace telhub::test;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Lte : public SdkTest {
 protected:
  // The peer started, the handler registered, any report of the new root
  // delivered, no call up and the supervision's state at its start.
  telhub::sim::ModemPeer& start() {
    auto& modem = start_peer();
    init_lte_common();
    settle();
    release_lte();
    settle();
    gNeed_connect = 1;
    reg_cs_ok = 0;
    lte_csq = 0;
    return modem;
  }
  // A change of modem.ini delivered, and every event it caused.
  static void settle() {
    sub::check_file_now();
    sub::wait_idle();
  }
  void set(const std::string& key, const std::string& value) {
    peer().set(key, value);
    settle();
  }
  // Journal lines from the nth on.
  std::vector<std::string> journal_from(size_t first) const {
    const auto all = root().journal();
    return first < all.size() ? std::vector<std::string>(all.begin() + static_cast<long>(first), all.end())
                              : std::vector<std::string>{};
  }
  static std::string apn() {
    char apn[20] = {}, user[20] = {}, password[20] = {};
    ZV_WWAN_GetAPN(1, apn, sizeof apn, user, sizeof user, password, sizeof password);
    return std::string(apn) + "|" + user + "|" + password;
  }
};

TEST_F(Lte, ApnChosenFromTheImsi) {
  auto& modem = start();
  sub::reset_profiles();
  ZV_WWAN_Initialize();  // once per process; a second call only says so
  ASSERT_EQ(ZV_WWAN_SetAPN(1, "keep.me", "user", "secret"), 0);
  struct Case {
    const char* imsi;
    const char* profile;
  } cases[] = {
      {"310260123456789", "keep.me|user|secret"},  // no row: the profile keeps what it had
      {"460110123456789", "CTNET|ctnet@mycdma.cn|vnet.mobi"},
      {"460090123456789", "3gnet||"},  // an empty user name is set, not left out
      {"460001234567890", "cmnet||"},
      {"234501234567890", "hologram||"},
  };
  for (const Case& c : cases) {
    modem.set("Imsi", c.imsi);
    EXPECT_EQ(init_lte(), 1) << c.imsi;
    EXPECT_EQ(apn(), c.profile) << c.imsi;
    release_lte();
    settle();
  }
  // No IMSI: nothing touches the modem.
  modem.unset("Imsi");
  const int calls = sub::dsi_calls();
  EXPECT_EQ(init_lte(), 0);
  EXPECT_EQ(sub::dsi_calls(), calls);
}

TEST_F(Lte, RowsOfTheApnTable) {
  EXPECT_STREQ(apn_item[9].mccmnc, "46011");
  EXPECT_STREQ(apn_item[13].apn, "3gnet");
  for (const apn_item_t& row : apn_item) {
    const bool credentials = row.username[0] != '\0';
    EXPECT_EQ(row.auth, credentials ? 3 : 0) << row.mccmnc;
    if (credentials) {
      EXPECT_EQ(std::strlen(row.username), 15u) << row.mccmnc;
      EXPECT_NE(std::strchr(row.username, '@'), nullptr) << row.mccmnc;
      EXPECT_EQ(std::strlen(row.password), 9u) << row.mccmnc;
    }
  }
}

// The call comes up: default route through the interface's own address and
// both resolvers; the next set-up deletes the old default route first.
TEST_F(Lte, DialInstallsRouteAndResolver) {
  start();
  const size_t before = root().journal().size();
  ASSERT_EQ(init_lte(), 1);
  settle();
  EXPECT_EQ(gLte_Status, 1);
  EXPECT_EQ(reg_cs_ok, 3);
  const std::vector<std::string> set_up = {
      "system ip route add default via 10.64.1.2 dev rmnet_data0",
      "system echo 'nameserver 10.0.0.53' > /etc/resolv.conf",
      "system echo 'nameserver 10.0.0.54' >> /etc/resolv.conf",
  };
  std::vector<std::string> lines = journal_from(before);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), set_up);

  // The call drops, the network lets it up again.
  set("DataCall", "0");
  EXPECT_EQ(gLte_Status, 0);
  set("DataCall", "1");
  const size_t second = root().journal().size();
  init_lte();
  settle();
  lines = journal_from(second);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "system ip route del default");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), set_up);
}

// An interface name that would smuggle a command: nothing of the set-up runs.
TEST_F(Lte, ForeignInterfaceNameRunsNothing) {
  start();
  for (const char* iface : {"rmnet0$(reboot)", "rmnet0;reboot", "rmnet_data0_is_too_long"}) {
    set("Iface", iface);
    const size_t before = root().journal().size();
    init_lte();
    settle();
    EXPECT_EQ(gLte_Status, 1) << iface;
    EXPECT_EQ(journal_from(before), std::vector<std::string>{}) << iface;
    release_lte();
    settle();
  }
}

// One supervision step re-dials once per registration report while no call
// is up; a report during a call changes nothing until it drops.
TEST_F(Lte, RedialOncePerRegistrationReport) {
  auto& modem = start();
  const char* kDial = "--registered isp success, dial network.";
  set("DataCall", "0");  // no call comes up
  set("RegState", "0");
  CaptureStdout();
  set("RegState", "1");
  EXPECT_EQ(reg_cs_ok, 1);
  check_lte_network();
  settle();
  EXPECT_EQ(reg_cs_ok, 2);
  check_lte_network();  // no new report: no dial
  set("RegState", "5");  // registered and roaming counts as registered
  EXPECT_EQ(reg_cs_ok, 1);
  check_lte_network();
  settle();
  std::string out = GetCapturedStdout();
  EXPECT_EQ(count(out, kDial), 2) << out;
  EXPECT_EQ(count(out, "## release_lte \n"), 2);

  // With the call up a report starts no dial; state 4 stops the call.
  CaptureStdout();
  set("DataCall", "1");
  set("RegState", "1");
  check_lte_network();
  settle();
  EXPECT_EQ(gLte_Status, 1);
  EXPECT_EQ(reg_cs_ok, 3);  // the connect that came during the dial stays
  set("RegState", "5");
  EXPECT_EQ(reg_cs_ok, 1);
  check_lte_network();
  set("RegState", "4");
  EXPECT_EQ(reg_cs_ok, 0);
  EXPECT_EQ(gLte_Status, 0);
  int state = -1;
  ASSERT_EQ(ZV_WWAN_GetDataState(1, &state), 0);
  EXPECT_NE(state, E_ZV_WWAN_CALL_STATUS_CONNECTED);
  out = GetCapturedStdout();
  EXPECT_EQ(count(out, kDial), 1) << out;
  EXPECT_NE(out.find("RegStateHandlerFunc state: 0,\treg_cs_ok:0 \n"), std::string::npos) << out;
  (void)modem;
}

// The low-power manager takes the box off the network: no dial whatever the
// reports, until it wants the call again.
TEST_F(Lte, NoDialWhileTheRadioIsKeptOff) {
  auto& modem = start();
  set("DataCall", "0");
  CaptureStdout();
  EXPECT_EQ(lte_connect_ctl(0), 0);
  settle();
  EXPECT_EQ(gNeed_connect, 0);
  EXPECT_EQ(modem.get("RegState"), "0");
  for (const char* report : {"1", "5", "1"}) {
    set("RegState", report);
    EXPECT_EQ(reg_cs_ok, 1);
    check_lte_network();
  }
  std::string out = GetCapturedStdout();
  EXPECT_EQ(count(out, "## release_lte"), 0) << out;

  CaptureStdout();
  EXPECT_EQ(lte_connect_ctl(1), 0);  // airplane off: the modem's own registration comes back
  settle();
  EXPECT_EQ(gNeed_connect, 1);
  EXPECT_EQ(modem.get("RegState"), "1");
  set("RegState", "0");
  set("RegState", "1");
  check_lte_network();
  out = GetCapturedStdout();
  EXPECT_EQ(count(out, "--registered isp success, dial network."), 1) << out;
  const auto received = modem.received();
  EXPECT_EQ(std::count(received.begin(), received.end(), "AT+CFUN=0"), 1);
  EXPECT_EQ(std::count(received.begin(), received.end(), "AT+CFUN=1"), 1);
}

TEST_F(Lte, SimCheckTogglesAirplaneModeThenReboots) {
  auto& modem = start();
  g_reboots_now = 0;
  const ManualSteadyClock clock;
  CaptureStdout();
  check_sim_handle();
  std::string out = GetCapturedStdout();
  EXPECT_EQ(out, "check_sim_handle entry.\ncheck_sim_handle get_iccid.1 success .\n");
  EXPECT_TRUE(modem.received().empty());

  modem.unset("Iccid");
  CaptureStdout();
  check_sim_handle();
  out = GetCapturedStdout();
  EXPECT_NE(out.find("check_sim_handle start airplane on.\ncheck_sim_handle start airplane off.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("check_sim_handle get iccid failed. reboot now.\n"), std::string::npos) << out;
  EXPECT_EQ(modem.received(), (std::vector<std::string>{"AT+CFUN=0", "AT+CFUN=1"}));
  EXPECT_EQ(g_reboots_now, 1);
  EXPECT_EQ(clock.elapsed(), 4000ms);
}

TEST_F(Lte, SimCheckOnItsOwnThread) {
  start();
  const int reads = requests_of(sub::kUim, 32);
  EXPECT_EQ(wakeup_check_sim_online(), 1);
  EXPECT_TRUE(eventually([&] { return requests_of(sub::kUim, 32) > reads; }, 10s));
  EXPECT_NE(check_sim_thread.load(), pthread_t{});
}

// A silent modem: every AT query fails within its wait and the supervision
// goes on (the SDK's services still answer).
TEST_F(Lte, SilentModemSupervisionGoesOn) {
  auto& modem = start();
  modem.set_knobs({.silent = true});
  modem.unset("Iccid");
  g_reboots_now = 0;
  const ManualSteadyClock clock;
  reg_cs_ok = 1;
  check_lte_network();
  EXPECT_EQ(clock.elapsed(), 3 * 2000ms);  // three signal queries
  EXPECT_EQ(lte_csq, 0);
  EXPECT_EQ(reg_cs_ok.load() == 2 || reg_cs_ok.load() == 3, true);
  check_sim_handle();
  EXPECT_EQ(g_reboots_now, 1);
  char sn[33] = "none";
  EXPECT_EQ(get_sn(sn), 0);
  EXPECT_EQ(check_nvburs(), 0);
}

TEST_F(Lte, SignalQueriedUntilUsable) {
  auto& modem = start();
  struct Case {
    const char* csq;
    int queries;
    int value;
  } cases[] = {
      {"15,99", 1, 15},
      {"0,99", 3, 0},
      {"99,99", 3, 99},
      {"31,0", 1, 31},
  };
  for (const Case& c : cases) {
    modem.set("Csq", c.csq);
    modem.clear_received();
    lte_csq = 0;
    EXPECT_EQ(load_csq(), c.value) << c.csq;
    EXPECT_EQ(modem.received().size(), static_cast<size_t>(c.queries)) << c.csq;
    char out = 0;
    EXPECT_EQ(get_lte_csq(&out), 1);
    EXPECT_EQ(static_cast<uint8_t>(out), c.value);
  }
}

// The IMEI goes to the SDK layer once, however many steps run.
TEST_F(Lte, ImeiAnnouncedOnce) {
  start();
  for (int i = 0; i < 3; ++i) check_lte_network();
  std::lock_guard lock(g_commands_mutex);
  EXPECT_EQ(g_commands, std::vector<std::string>{"set_imei_861234567890123"});
}

TEST_F(Lte, IdentityAndRadioGetters) {
  auto& modem = start();
  char text[32];
  EXPECT_EQ(get_imei(text), 15);
  EXPECT_STREQ(text, "861234567890123");
  EXPECT_EQ(get_imsi(text), 15);
  EXPECT_STREQ(text, "460110123456789");
  modem.set("Imsi", "4601101234");  // 10 digits: too short
  EXPECT_EQ(get_imsi(text), 0);
  EXPECT_EQ(get_iccid(text), 20);
  EXPECT_STREQ(text, "89860012345678901234");

  int mcc = 0, mnc = 0, cell = 0, area = 0, signal = 0;
  EXPECT_EQ(get_lte_mccmnc(&mcc, &mnc), 1);
  EXPECT_EQ(mcc, 460);
  EXPECT_EQ(mnc, 11);
  EXPECT_EQ(get_lte_cellinfo(&mcc, &mnc, &cell, &area, &signal), 1);
  EXPECT_EQ(mcc, 460);
  EXPECT_EQ(mnc, 11);
  EXPECT_EQ(cell, 1234);
  EXPECT_EQ(area, 99);
  EXPECT_EQ(signal, -95);

  EXPECT_EQ(get_lte_data_status(), 0);
  EXPECT_EQ(post_lte_version_info(), 1);
  lte_dial_success = 0;
  set_dial_mqtt_success();
  EXPECT_EQ(lte_dial_success, 1);
}

// Registration reports from the SDK's thread while the supervision runs.
TEST_F(Lte, ReportsDuringSupervisionSteps) {
  auto& modem = start();
  std::atomic<bool> stop{false};
  std::thread reports([&] {
    for (int i = 0; !stop && i < 200; ++i) {
      RegStateHandlerFunc(i % 3 == 0 ? 4 : 1 + 4 * (i % 2));
      lte_conn_state_handler(1, i % 2 == 0 ? 1 : 3, nullptr);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 5; ++i) check_lte_network();
  stop = true;
  reports.join();
  settle();
  EXPECT_GE(reg_cs_ok.load(), 0);
  EXPECT_LE(reg_cs_ok.load(), 3);
  (void)modem;
}

}  // namespace
