// The SDK's data call over the data-call substitute: profiles, APN, start
// and stop, events from the substitute's thread, addresses. The tests run in
// order: the first ones see the SDK before ZV_WWAN_Initialize and before the
// once-per-process profile check.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "unit/zv_fixture.hpp"
#include "zv_common_api/wwan/zv_wwan.hpp"

namespace {

using namespace telhub::test;

// One call of the connection-state handler as it arrived; saw_event matches all three fields, so a
// wrong profile, state or context pointer never counts.
struct Event {
  int profile;
  int state;
  void* context;
};

// The handler runs on the substitute's thread while the test thread reads, so every access to
// g_events goes through this mutex.
std::mutex g_events_mutex;
std::vector<Event> g_events;

void record_event(int profile, int state, void* context) {
  std::lock_guard lock(g_events_mutex);
  g_events.push_back({profile, state, context});
}

// Returns a copy taken under the lock, so callers can loop over it while the handler keeps
// appending.
std::vector<Event> events() {
  std::lock_guard lock(g_events_mutex);
  return g_events;
}

void clear_events() {
  std::lock_guard lock(g_events_mutex);
  g_events.clear();
}

// Polls for up to 3s until a matching event appears. Earlier events stay in the list, so a test
// that waits for a state it already saw must clear_events first or the old event would match at
// once.
bool saw_event(int profile, int state, void* context) {
  return eventually(
      [&] {
        for (const Event& e : events()) {
          if (e.profile == profile && e.state == state && e.context == context) return true;
        }
        return false;
      },
      3s);
}

// Only the address is used: the handler must get back exactly &g_context as its context.
int g_context = 0;

class ZvWwan : public SdkTest {
 protected:
  // The handler is registered again for every test, after the list is cleared.
  void SetUp() override {
    SdkTest::SetUp();
    clear_events();
    ZV_WWAN_AddConnStateEventHandler(record_event, &g_context);
  }
  // Profiles 1 to 8 are the whole valid range. wait_idle lets the resulting idle events finish
  // before the base fixture tears the substitute down.
  void TearDown() override {
    // No call stays up into the next test.
    int state = 0;
    for (int p = 1; p <= 8; ++p) {
      if (ZV_WWAN_GetDataState(p, &state) == 0 && state == E_ZV_WWAN_CALL_STATUS_CONNECTED) ZV_WWAN_StopDataCall(p);
    }
    sub::wait_idle();
    SdkTest::TearDown();
  }
};

// Must run first in the process. Start is refused and logged, yet GetDataState still answers 0
// with IDLE, and neither dsi nor the substitute sees any call.
TEST_F(ZvWwan, BeforeInitializeNothingReachesTheLibrary) {
  start_peer();
  EXPECT_EQ(ZV_WWAN_StartDataCall(1), -1);
  EXPECT_EQ(SdkLog::count("need exec ZV_WWAN_Initialize previous."), 1) << SdkLog::dump();
  int state = -1;
  EXPECT_EQ(ZV_WWAN_GetDataState(1, &state), 0);
  EXPECT_EQ(state, E_ZV_WWAN_CALL_STATUS_IDLE);
  EXPECT_EQ(sub::dsi_calls(), 0);
  EXPECT_TRUE(sub::requests().empty());
}

// The second call fails and logs, and dsi_init still counts once.
TEST_F(ZvWwan, InitializeOnlyOnce) {
  EXPECT_EQ(ZV_WWAN_Initialize(), 0);
  EXPECT_EQ(ZV_WWAN_Initialize(), -1);
  EXPECT_EQ(SdkLog::count("ZV_WWAN_Initialize has been initialized!"), 1);
  EXPECT_EQ(sub::dsi_calls(), 1);  // dsi_init once
}

TEST_F(ZvWwan, InvalidProfilesTouchNothing) {
  start_peer();
  // 0 and 9 lie just outside 1..8. Three profiles times three calls gives the nine log lines
  // counted below.
  for (int profile : {0, 9, -1}) {
    EXPECT_EQ(ZV_WWAN_StartDataCall(profile), -1);
    EXPECT_EQ(ZV_WWAN_StopDataCall(profile), -1);
    char apn[8], user[8], pw[8];
    EXPECT_EQ(ZV_WWAN_GetAPN(profile, apn, 8, user, 8, pw, 8), -1);
  }
  EXPECT_EQ(SdkLog::count("profileId is invalid, must between 1-8."), 9);
  EXPECT_EQ(sub::dsi_calls(), 0);
  EXPECT_TRUE(sub::requests().empty());
}

// The profile check: once per process, tried again after a failure; a
// profile on the wrong PDP context is deleted by its own number.
TEST_F(ZvWwan, ProfileCheckCreatesMissingAndRebuildsWrongProfiles) {
  start_peer();
  sub::set_profile(3, 5);
  // Both attempts fail, so the first GetAPN returns -1 before any dsi call. Profile 3 sits on PDP
  // context 5 and must be rebuilt.
  sub::fail_next_client_inits(sub::kWds, 2);  // the first use cannot open WDS (two attempts)
  char apn[32], user[32], pw[32];
  EXPECT_EQ(ZV_WWAN_GetAPN(1, apn, 32, user, 32, pw, 32), -1);
  EXPECT_EQ(SdkLog::count("qmi_client_init_instance error."), 1) << SdkLog::dump();
  EXPECT_EQ(SdkLog::count("dsi_srvc_hndl_init failed."), 1);
  EXPECT_EQ(sub::dsi_calls(), 0);

  // The check is tried again after the earlier failure and now completes.
  ASSERT_EQ(ZV_WWAN_GetAPN(1, apn, 32, user, 32, pw, 32), 0) << SdkLog::dump();
  int deletes = 0, creates = 0;
  // The single delete must name profile 3; every profile must then sit on the context with its own
  // number.
  for (const sub::Request& r : sub::requests()) {
    if (r.msg_id == QMI_WDS_DELETE_PROFILE_REQ_V01) {
      ++deletes;
      EXPECT_EQ(r.profile_index, 3);  // the checked profile, not index 0
    }
    creates += r.msg_id == QMI_WDS_CREATE_PROFILE_REQ_V01;
  }
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(creates, 7);  // 2..8 (3 after its deletion)
  for (int p = 1; p <= 8; ++p) {
    const auto profile = sub::profile(p);
    ASSERT_TRUE(profile) << p;
    EXPECT_EQ(profile->pdp_context_number, p);
  }
  // Once per process: the next profile's preparation asks nothing more of WDS.
  sub::reset();
  // sub::reset emptied the request list, so any request here would have to come from a repeated
  // profile check.
  ASSERT_EQ(ZV_WWAN_SetAuthPref(2, E_ZV_AUTH_PREF_PAP_CHAP_BOTH_ALLOWED), 0);
  EXPECT_TRUE(sub::requests().empty());
  // 4 is out of range and is refused with a log, before anything else happens.
  EXPECT_EQ(ZV_WWAN_SetAuthPref(2, 4), -1);
  EXPECT_EQ(SdkLog::count("auth :4 is invalid."), 1);
}

TEST_F(ZvWwan, SetApnWithoutUserNameChangesOnlyTheApn) {
  start_peer();
  ASSERT_EQ(ZV_WWAN_SetAPN(1, "old", "user@example.cn", "secret"), 0);
  // A null user name leaves the stored user and password as they were, even though "pw" is passed.
  ASSERT_EQ(ZV_WWAN_SetAPN(1, "cmnet", nullptr, "pw"), 0);
  char apn[20], user[20], pw[20];
  ASSERT_EQ(ZV_WWAN_GetAPN(1, apn, sizeof apn, user, sizeof user, pw, sizeof pw), 0);
  EXPECT_STREQ(apn, "cmnet");
  EXPECT_STREQ(user, "user@example.cn");
  EXPECT_STREQ(pw, "secret");
  // Each copy stops one short of its length and terminates.
  char small_apn[4], small_user[5], small_pw[1];
  // Filling with 'x' removes any stray terminator, so only a NUL written by GetAPN lets the check
  // pass. Sizes 4, 5 and 1 give "cmn", "user" and "".
  std::memset(small_user, 'x', sizeof small_user);
  ASSERT_EQ(ZV_WWAN_GetAPN(1, small_apn, 4, small_user, 5, small_pw, 1), 0);
  EXPECT_STREQ(small_apn, "cmn");
  EXPECT_STREQ(small_user, "user");
  EXPECT_STREQ(small_pw, "");
  EXPECT_EQ(ZV_WWAN_SetAPN(1, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(SdkLog::count("parameter is invalid, apn is null."), 1);
  // A null user buffer is refused on read as well as on write.
  EXPECT_EQ(ZV_WWAN_GetAPN(1, apn, 20, nullptr, 20, pw, 20), -1);
  EXPECT_EQ(SdkLog::count("parameter is invalid, userName is null."), 1);
  // A refused parameter of the data-call library.
  const std::string long_apn(151, 'a');
  // 151 characters get through the SDK's own checks. The library refuses them, and the failure
  // surfaces as -1 plus "set apn failed.".
  EXPECT_EQ(ZV_WWAN_SetAPN(1, long_apn.c_str(), nullptr, nullptr), -1);
  EXPECT_EQ(SdkLog::count("set apn failed."), 1);
}

TEST_F(ZvWwan, IpVersionReachesCallAndProfile) {
  start_peer();
  // The version is also written into the modem profile's PDP type, as seen through
  // sub::profile(4).
  ASSERT_EQ(ZV_WWAN_SetIPVersion(4, E_ZV_IP_VERSION_4_6), 0);
  EXPECT_EQ(sub::profile(4)->pdp_type, WDS_PDP_TYPE_PDP_IPV4V6_V01);
  ASSERT_EQ(ZV_WWAN_SetIPVersion(4, E_ZV_VERSION_6), 0);
  EXPECT_EQ(sub::profile(4)->pdp_type, WDS_PDP_TYPE_PDP_IPV6_V01);
  EXPECT_EQ(ZV_WWAN_SetIPVersion(4, 5), -1);
  EXPECT_EQ(SdkLog::count("ip_version:5 is invalid."), 1);
}

TEST_F(ZvWwan, GetIpAddrBeforeAConnectClearsBothFlags) {
  // With data calls refused, profile 2 never connects. Both flags are preset to 1 to show that
  // GetIPAddr clears them before it fails.
  start_peer().set("DataCall", "0");
  ZV_wwan_ip_addr_t record;
  record.v4_valid = 1;
  record.v6_valid = 1;
  EXPECT_EQ(ZV_WWAN_GetIPAddr(2, &record), -1);
  EXPECT_EQ(record.v4_valid, 0);
  EXPECT_EQ(record.v6_valid, 0);
  char name[16];
  EXPECT_EQ(ZV_WWAN_GetDeviceName(2, name, sizeof name), -1);
  EXPECT_EQ(SdkLog::count("get deviceNamefailed, APN:2 not connected."), 1);
  EXPECT_EQ(ZV_WWAN_GetIPAddr(2, nullptr), -1);
  EXPECT_EQ(SdkLog::count("info_ptr is null."), 1);
}

TEST_F(ZvWwan, ConnectAndDisconnectFromTheFile) {
  auto& modem = start_peer();
  // The start returns 0 before the call is up. The connected state arrives later as an event,
  // hence saw_event.
  ASSERT_EQ(ZV_WWAN_StartDataCall(1), 0);
  ASSERT_TRUE(saw_event(1, E_ZV_WWAN_CALL_STATUS_CONNECTED, &g_context));
  int state = -1;
  ASSERT_EQ(ZV_WWAN_GetDataState(1, &state), 0);
  EXPECT_EQ(state, E_ZV_WWAN_CALL_STATUS_CONNECTED);
  // A start on a connected profile is refused and logged once.
  EXPECT_EQ(ZV_WWAN_StartDataCall(1), -1);
  EXPECT_EQ(SdkLog::count("profileId:1 has been connected."), 1);

  char name[32];
  ASSERT_EQ(ZV_WWAN_GetDeviceName(1, name, sizeof name), 0);
  EXPECT_STREQ(name, "rmnet_data0");
  char small[6];
  // A 6-byte buffer holds five characters plus the NUL: "rmnet".
  ASSERT_EQ(ZV_WWAN_GetDeviceName(1, small, sizeof small), 0);
  EXPECT_STREQ(small, "rmnet");

  ZV_wwan_ip_addr_t record{};
  ASSERT_EQ(ZV_WWAN_GetIPAddr(1, &record), 0);
  EXPECT_EQ(record.v4_valid, 1);
  EXPECT_EQ(record.v6_valid, 0);
  // Checks that the address is IPv4 and formats it for string comparison.
  const auto text = [](const sockaddr_storage& s) {
    char out[INET_ADDRSTRLEN] = "";
    EXPECT_EQ(s.ss_family, AF_INET);
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, out, sizeof out);
    return std::string(out);
  };
  EXPECT_EQ(text(record.v4.iface_addr_s), "10.64.1.2");
  EXPECT_EQ(text(record.v4.dnsp_addr_s), "10.0.0.53");
  EXPECT_EQ(text(record.v4.dnss_addr_s), "10.0.0.54");
  EXPECT_EQ(ZV_WWAN_GetCurrentData_BearerTech(1), E_ZV_DATA_BEARER_TECH_LTE);

  // The network stops accepting data calls: the call drops.
  modem.set("DataCall", "0");
  ASSERT_TRUE(saw_event(1, E_ZV_WWAN_CALL_STATUS_IDLE, &g_context));
  ASSERT_EQ(ZV_WWAN_GetDataState(1, &state), 0);
  EXPECT_EQ(state, E_ZV_WWAN_CALL_STATUS_IDLE);
  for (const Event& e : events()) EXPECT_TRUE(e.state == 0 || e.state == 2);  // never 1 or 3

  // A refused start is an idle event too; a stop of a live call drops it.
  clear_events();
  // DataCall is still "0": the start returns 0, but the call ends in an idle event.
  ASSERT_EQ(ZV_WWAN_StartDataCall(1), 0);
  ASSERT_TRUE(saw_event(1, E_ZV_WWAN_CALL_STATUS_IDLE, &g_context));
  modem.set("DataCall", "1");
  // Clearing first keeps saw_event from matching the idle event of the refused start.
  clear_events();
  ASSERT_EQ(ZV_WWAN_StartDataCall(1), 0);
  ASSERT_TRUE(saw_event(1, E_ZV_WWAN_CALL_STATUS_CONNECTED, &g_context));
  ASSERT_EQ(ZV_WWAN_StopDataCall(1), 0);
  ASSERT_TRUE(saw_event(1, E_ZV_WWAN_CALL_STATUS_IDLE, &g_context));
}

TEST_F(ZvWwan, IpV4V6AsksForTwoEntries) {
  auto& modem = start_peer();
  // The modem supplies IPv6 addresses. Profile 5 is set to IPv4v6, so both records must be filled.
  modem.set("Ipv6", "2001:db8::2");
  modem.set("Dns1v6", "2001:db8::53");
  ASSERT_EQ(ZV_WWAN_SetIPVersion(5, E_ZV_IP_VERSION_4_6), 0);
  ASSERT_EQ(ZV_WWAN_StartDataCall(5), 0);
  ASSERT_TRUE(saw_event(5, E_ZV_WWAN_CALL_STATUS_CONNECTED, &g_context));
  ZV_wwan_ip_addr_t record{};
  ASSERT_EQ(ZV_WWAN_GetIPAddr(5, &record), 0);
  EXPECT_EQ(record.v4_valid, 1);
  EXPECT_EQ(record.v6_valid, 1);
  EXPECT_EQ(record.v6.iface_addr_s.ss_family, AF_INET6);
  EXPECT_EQ(record.v6.dnsp_addr_s.ss_family, AF_INET6);
}

TEST_F(ZvWwan, EventTableNotesAndIgnores) {
  start_peer();
  // Preparing profile 6 gives it a data handle to send events on.
  ASSERT_EQ(ZV_WWAN_SetAuthPref(6, 0), 0);
  const dsi_hndl_t handle = sub::data_handle(6);
  ASSERT_NE(handle, nullptr);
  // wait_idle makes sure the callback has finished printing before the capture ends.
  const auto printed = [&](dsi_net_evt_t evt, std::optional<dsi_evt_payload_t> payload) {
    testing::internal::CaptureStdout();
    sub::deliver_dsi_event(handle, evt, payload);
    sub::wait_idle();
    return testing::internal::GetCapturedStdout();
  };
  const auto qos = [](uint32_t flow, int status) {
    dsi_evt_payload_t p{};
    p.qos_info.flow_id = flow;
    p.qos_info.status_evt = status;
    return p;
  };
  EXPECT_EQ(printed(DSI_EVT_QOS_STATUS_IND, qos(0x1a2b, DSI_QOS_ACTIVATED_EV)),
            "<<< callback received event [DSI_EVT_QOS_STATUS_IND] ACTIVATED - QOS Flow ID [0x1a2b]\r\n");
  // The payload carries flow 0, yet the line shows 0x1a2b from the activation before it.
  EXPECT_EQ(printed(DSI_EVT_QOS_STATUS_IND, qos(0, DSI_QOS_SUSPENDED_EV)),
            "<<< callback received event [DSI_EVT_QOS_STATUS_IND] SUSPENDED - QOS Flow ID [0x1a2b]\r\n");
  EXPECT_EQ(printed(DSI_EVT_QOS_STATUS_IND, qos(0, DSI_QOS_GONE_EV)),
            "<<< callback received event [DSI_EVT_QOS_STATUS_IND] RELEASED\r\n");
  EXPECT_EQ(printed(DSI_EVT_QOS_STATUS_IND, qos(0, DSI_QOS_FLOW_ENABLED_EV)),
            "<<< callback received event [DSI_EVT_QOS_STATUS_IND]\r\n");
  // An unknown QoS status prints nothing and is only logged.
  EXPECT_EQ(printed(DSI_EVT_QOS_STATUS_IND, qos(0, 99)), "");
  EXPECT_EQ(SdkLog::count("Received unsupported event [99]"), 1);
  EXPECT_EQ(printed(DSI_EVT_PHYSLINK_DOWN_STATE, std::nullopt),
            "<<< callback received event [DSI_EVT_PHYSLINK_DOWN_STATE]\r\n");
  EXPECT_EQ(printed(DSI_NET_TMGI_LIST_CHANGED, std::nullopt),
            "<<< callback received event [DSI_NET_TMGI_LIST_CHANGED]\r\n");
  // These events are ignored: no output.
  for (dsi_net_evt_t ignored : {DSI_EVT_INVALID, DSI_EVT_NET_PARTIAL_CONN, DSI_NET_TMGI_ACTIVATED_DEACTIVATED,
                                DSI_NET_SAI_LIST_CHANGED}) {
    EXPECT_EQ(printed(ignored, std::nullopt), "") << ignored;
  }
  EXPECT_TRUE(events().empty());  // none of these reach the handler

  // A handle that belongs to no profile.
  zv_dsi_call_info_t stray{};
  pthread_mutex_init(&stray.mutex, nullptr);
  pthread_cond_init(&stray.cond, nullptr);
  const dsi_hndl_t other = dsi_get_data_srvc_hndl(zv_dsi_net_ev_cb, &stray);
  ASSERT_NE(other, nullptr);
  // The same event on profile 6's handle reaches the handler.
  printed(DSI_EVT_NET_IS_CONN, std::nullopt);  // on profile 6: reaches the handler
  EXPECT_TRUE(saw_event(6, E_ZV_WWAN_CALL_STATUS_CONNECTED, &g_context));
  // On the stray handle the callback logs the mismatch but still marks the stray record connected.
  sub::deliver_dsi_event(other, DSI_EVT_NET_IS_CONN, std::nullopt);
  sub::wait_idle();
  EXPECT_EQ(SdkLog::count("profileIdx not match."), 1);
  EXPECT_EQ(stray.call_status, E_ZV_WWAN_CALL_STATUS_CONNECTED);
  // NO_NET on profile 6 is reported as idle.
  sub::deliver_dsi_event(handle, DSI_EVT_NET_NO_NET, std::nullopt);
  EXPECT_TRUE(saw_event(6, E_ZV_WWAN_CALL_STATUS_IDLE, &g_context));
}

}  // namespace
