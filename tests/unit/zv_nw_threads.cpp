// The SDK's network side over the NAS substitute and the modem peer:
// registration changes from the substitute's thread, the five steps of
// ZV_NW_GetRegState, and the NAS client's opening, retry and release.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "unit/zv_fixture.hpp"
#include "zv_common_api/nw/zv_nw.hpp"
#include "zv_common_api/qmi/nas/src/zv_qmi_nas.hpp"

namespace {

using namespace telhub::test;

std::mutex g_mutex;
std::vector<int> g_states;

void on_reg_state(int state) {
  std::lock_guard lock(g_mutex);
  g_states.push_back(state);
}

std::vector<int> states() {
  std::lock_guard lock(g_mutex);
  return g_states;
}

class ZvNw : public SdkTest {};

// In order: the first test opens the NAS client of this process.
TEST_F(ZvNw, FirstStateReachesTheHandlerAndOnlyChangesFollow) {
  auto& modem = start_peer();
  ASSERT_EQ(ZV_NW_AddRegStateEventHandler(on_reg_state), 0);
  ASSERT_TRUE(eventually([] { return states().size() == 1; }, 3s));
  EXPECT_EQ(states(), std::vector<int>{1});

  // The same state written again: the substitute indicates, the SDK filters.
  modem.rewrite();
  sub::check_file_now();
  modem.set("RegState", "1");
  sub::check_file_now();
  EXPECT_EQ(states(), std::vector<int>{1});

  // Registered, now roaming: 5, once.
  modem.set("RegState", "5");
  sub::check_file_now();
  modem.rewrite();
  sub::check_file_now();
  EXPECT_EQ(states(), (std::vector<int>{1, 5}));
  EXPECT_EQ(zv_qmi_nas_last_reg_state(), 5);

  // Lost, back: every change, in order, within a second of the rewrite.
  modem.set("RegState", "2");
  ASSERT_TRUE(eventually([] { return states().size() == 3; }, 2s));
  modem.set("RegState", "1");
  ASSERT_TRUE(eventually([] { return states().size() == 4; }, 2s));
  EXPECT_EQ(states(), (std::vector<int>{1, 5, 2, 1}));
}

TEST_F(ZvNw, RegStateInFiveSteps) {
  auto& modem = start_peer();
  struct Case {
    const char* reg;
    const char* rat;
    const char* psrat;
    int technology;
    int state;
    int signal;
  } cases[] = {
      {"1", "lte", "FDD LTE", E_ZV_NW_RAT_E_UTRAN, 1, -95},          // LTE: the RSRP
      {"5", "lte", "TDD LTE", E_ZV_NW_RAT_E_UTRAN, 5, -95},          // roaming flag of the system
      {"1", "wcdma", "WCDMA", E_ZV_NW_RAT_UTRAN, 1, -65},            // not LTE: the RSSI
      {"1", "cdma", "CDMA&EVDO", E_ZV_NW_RAT_UTRAN, 1, -65},         // the longest name wins
      {"1", "gsm", "HSPA+", E_ZV_NW_RAT_UTRANW_HSDPA_AND_HSUPA, 1, -65},
      {"2", "lte", "NONE", E_ZV_NW_RAT_NO_SVC, 2, -65},              // searching: no system in service
      {"3", "lte", "GSM", E_ZV_NW_RAT_GSM, 3, -65},
  };
  for (const Case& c : cases) {
    modem.set("RegState", c.reg);
    modem.set("Rat", c.rat);
    modem.set("Psrat", c.psrat);
    int technology = -1, state = -1, signal = 0, error_rate = -1;
    ASSERT_EQ(ZV_NW_GetRegState(&technology, &state, &signal, &error_rate), 0) << c.psrat << SdkLog::dump();
    EXPECT_EQ(technology, c.technology) << c.psrat;
    EXPECT_EQ(state, c.state) << c.psrat;
    EXPECT_EQ(signal, c.signal) << c.psrat;
    EXPECT_EQ(error_rate, 0);
  }
  // The AT step's command and the order of the QMI steps.
  EXPECT_EQ(modem.received().back(), "AT+PSRAT");
  std::vector<unsigned> order;
  for (const sub::Request& r : sub::requests()) {
    if (r.service == sub::kNas) order.push_back(r.msg_id);
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(std::vector<unsigned>(order.end() - 3, order.end()),
            (std::vector<unsigned>{QMI_NAS_GET_SYS_INFO_REQ_MSG_V01, QMI_NAS_GET_SERVING_SYSTEM_REQ_MSG_V01,
                                   QMI_NAS_GET_SIGNAL_STRENGTH_REQ_MSG_V01}));

  int a = 0, b = 0, c = 0;
  EXPECT_EQ(ZV_NW_GetRegState(&a, &b, &c, nullptr), -1);
  EXPECT_EQ(SdkLog::count("param error."), 1);
  // A silent modem fails the cell-service step.
  modem.set_knobs({.silent = true});
  int d = 0;
  EXPECT_EQ(ZV_NW_GetRegState(&a, &b, &c, &d), -1);
  EXPECT_EQ(SdkLog::count("get cell_service error."), 1);
  // An ERROR answer is index 0, not a failure.
  modem.set_knobs({});
  modem.add_command("AT+PSRAT", [](telhub::sim::ModemPeer&, std::string_view) { return std::string("\r\nERROR\r\n"); });
  ASSERT_EQ(ZV_NW_GetRegState(&a, &b, &c, &d), 0);
  EXPECT_EQ(a, E_ZV_NW_RAT_NO_SVC);
  modem.unset("RegState");
  EXPECT_EQ(ZV_NW_GetRegState(&a, &b, &c, &d), -1);
  EXPECT_EQ(SdkLog::count("get sys_mode error."), 1);
}

TEST_F(ZvNw, UndecodableIndicationIsLogged) {
  start_peer();
  ASSERT_EQ(ZV_NW_AddRegStateEventHandler(on_reg_state), 0);
  sub::wait_idle();
  const auto before = states().size();
  sub::deliver_indication(sub::kNas, QMI_NAS_SERVING_SYSTEM_IND_MSG_V01, {1, 2, 3});
  sub::wait_idle();
  EXPECT_EQ(SdkLog::count("Decode of Indication message returned error: -4\n"), 1) << SdkLog::dump();
  EXPECT_EQ(states().size(), before);
}

TEST_F(ZvNw, ErrorCallbackReleasesTheClientAndTheNextCallReopens) {
  start_peer();
  char mcc[8];
  ASSERT_EQ(ZV_NW_GetNetworkNameMccMnc(nullptr, 0, mcc, sizeof mcc, nullptr, 0), 0);
  const int opened = sub::client_inits(sub::kNas);
  sub::raise_client_error(sub::kNas, QMI_CLIENT_TRANSPORT_ERR);
  sub::wait_idle();
  EXPECT_EQ(SdkLog::count("QMI nas client released with err code: -16\n"), 1) << SdkLog::dump();
  EXPECT_EQ(sub::client_inits(sub::kNas), opened);

  // Reopened on the next call; one failed attempt is tried again after 1 s.
  ManualSteadyClock clock;
  sub::fail_next_client_inits(sub::kNas, 1);
  ASSERT_EQ(ZV_NW_GetNetworkNameMccMnc(nullptr, 0, mcc, sizeof mcc, nullptr, 0), 0);
  EXPECT_STREQ(mcc, "460");
  EXPECT_EQ(sub::client_inits(sub::kNas), opened + 1);
  EXPECT_EQ(clock.elapsed(), 1000ms);

  // Two failed attempts fail the call; the next call opens again.
  sub::raise_client_error(sub::kNas, QMI_CLIENT_TRANSPORT_ERR);
  sub::wait_idle();
  sub::fail_next_client_inits(sub::kNas, 2);
  EXPECT_EQ(ZV_NW_GetNetworkNameMccMnc(nullptr, 0, mcc, sizeof mcc, nullptr, 0), -1);
  EXPECT_EQ(SdkLog::count("qmi_client_init_instance error."), 1);
  ASSERT_EQ(ZV_NW_GetNetworkNameMccMnc(nullptr, 0, mcc, sizeof mcc, nullptr, 0), 0);
  EXPECT_EQ(sub::client_inits(sub::kNas), opened + 2);
}

}  // namespace
