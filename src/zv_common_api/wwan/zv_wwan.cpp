/*
 * Keeps one record per data profile (1 to 8) and drives the data-call library through it: every
 * entry checks the profile number and that ZV_WWAN_Initialize has run, then prepares the profile's
 * data-service handle on first use before setting parameters, starting or stopping the call, or
 * reading addresses. ZV_WWAN_Initialize must come first; it resets the records and starts the
 * library. Call state lives in each record under its own mutex: the start and stop entries set the
 * transitional states, and zv_dsi_net_ev_cb sets CONNECTED or IDLE from library events and passes
 * those changes on to the handler registered with ZV_WWAN_AddConnStateEventHandler.
 */
#include "zv_common_api/wwan/zv_wwan.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/qmi.hpp"
#include "zv_common_api/qmi/wds/src/zv_qmi_wds.hpp"
#include "zv_common_api/zv_sdk.hpp"

namespace {

using namespace telhub::zv;

constexpr const char* kFile = "wwan/zv_wwan";
constexpr int kProfiles = 8;

// Indexed by profile - 1. The library gets each record's address as its event user data, so
// records must stay at fixed addresses.
zv_dsi_call_info_t g_calls[kProfiles];
// Read without g_init_mutex by every entry; it is stored as 1 only after dsi_init succeeds, and
// nothing in this file sets it back to 0.
std::atomic<zv_dsi_init_flag_t> g_dsi_init_flag{0};
std::once_flag g_locks_once;
std::mutex g_init_mutex;
// Serialises handle preparation, so two threads preparing the same profile cannot both fetch a
// handle.
std::mutex g_prepare_mutex;
// Guards the handler and context pair, so the callback always reads a matching pair.
std::mutex g_callback_mutex;
zv_call_status_cb_t g_call_status_cb{nullptr, nullptr};

// Names of the events the callback handles or prints, by number.
constexpr const char* kEventNames[] = {
    "DSI_EVT_INVALID",          "DSI_EVT_NET_IS_CONN",        "DSI_EVT_NET_NO_NET",
    "DSI_EVT_PHYSLINK_DOWN_STATE", "DSI_EVT_PHYSLINK_UP_STATE", "DSI_EVT_NET_RECONFIGURED",
    "DSI_EVT_QOS_STATUS_IND",   "DSI_EVT_NET_NEWADDR",        "DSI_EVT_NET_DELADDR",
    "DSI_EVT_NET_PARTIAL_CONN", "DSI_NET_TMGI_ACTIVATED",     "DSI_NET_TMGI_DEACTIVATED",
    "DSI_NET_TMGI_ACTIVATED_DEACTIVATED", "DSI_NET_TMGI_LIST_CHANGED",
};

// The record of a profile after the two checks every entry makes.
zv_dsi_call_info_t* record_of(int profile, const char* function, int line) {
  // Profile 3 gives g_calls[2]; 0 or 9 gives nullptr with a warning.
  if (profile < 1 || profile > kProfiles) {
    zv_ol_log(ZV_OL_LOG_WARNING, kFile, function, line, "profileId is invalid, must between 1-8.");
    return nullptr;
  }
  return &g_calls[profile - 1];
}

bool initialised(const char* function, int line) {
  if (g_dsi_init_flag.load() != 0) return true;
  zv_ol_log(ZV_OL_LOG_WARNING, kFile, function, line, "need exec ZV_WWAN_Initialize previous.");
  return false;
}

// The profile's record, initialised and prepared; nullptr (logged) otherwise.
zv_dsi_call_info_t* prepared(int profile, const char* function, int line) {
  zv_dsi_call_info_t* call = record_of(profile, function, line);
  // The profile is checked before initialisation, so a bad profile number is logged as such even
  // before ZV_WWAN_Initialize.
  if (call == nullptr || !initialised(function, line)) return nullptr;
  if (zv_dsi_srvc_hndl_init(profile) != 0) {
    zv_ol_log(ZV_OL_LOG_ERROR, kFile, function, line, "dsi_srvc_hndl_init failed.");
    return nullptr;
  }
  return call;
}

dsi_hndl_t handle_of(zv_dsi_call_info_t& call) {
  pthread_mutex_lock(&call.mutex);
  dsi_hndl_t h = call.handle;
  pthread_mutex_unlock(&call.mutex);
  return h;
}

int status_of(zv_dsi_call_info_t& call) {
  pthread_mutex_lock(&call.mutex);
  const int s = call.call_status;
  pthread_mutex_unlock(&call.mutex);
  return s;
}

int set_param(dsi_hndl_t h, dsi_call_param_identifier_t id, const char* text, int number) {
  dsi_call_param_value_t value{};
  value.buf_val = const_cast<char*>(text);
  // With text, num_val is its length ("internet" gives 8) and buf_val points at it; without text,
  // buf_val is null and num_val carries the number.
  value.num_val = text != nullptr ? static_cast<int>(std::strlen(text)) : number;
  return dsi_set_data_call_param(h, id, &value);
}

// copy_out truncates to size - 1 and terminates; "AUTOMATIC" (9) fits tech[16] and "IPV4V6" (6)
// fits family[8].
void copy_text(char* dst, size_t size, const char* text) { copy_out(dst, size, text); }

}  // namespace

extern "C" {

int ZV_WWAN_Initialize(void) noexcept {
  std::lock_guard lock(g_init_mutex);
  // A second call fails rather than resetting records that may hold live handles.
  if (g_dsi_init_flag.load() != 0) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "ZV_WWAN_Initialize has been initialized!");
    return -1;
  }
  // The locks are made once; the records are zeroed around them.
  std::call_once(g_locks_once, [] {
    for (auto& call : g_calls) {
      pthread_mutex_init(&call.mutex, nullptr);
      pthread_cond_init(&call.cond, nullptr);
    }
  });
  // Clearing each handle makes zv_dsi_srvc_hndl_init fetch a new one on the profile's next use.
  // When dsi_init then fails, the flag stays 0 and a later call can retry; call_once keeps the
  // locks from being initialised twice.
  for (int i = 0; i < kProfiles; ++i) {
    zv_dsi_call_info_t& call = g_calls[i];
    pthread_mutex_lock(&call.mutex);
    call.handle = nullptr;
    std::memset(call.tech, 0, sizeof call.tech);
    std::memset(call.family, 0, sizeof call.family);
    call.profile = 0;
    call.call_status = E_ZV_WWAN_CALL_STATUS_IDLE;
    call.qos_info = 0;
    pthread_mutex_unlock(&call.mutex);
  }
  const int rc = dsi_init(0);
  if (rc != DSI_SUCCESS) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "dsi_init failed, result:%d.", rc);
    return -1;
  }
  g_dsi_init_flag.store(1);
  return 0;
}

// Replaces any earlier handler. A null handler stops notifications, since the callback returns on
// a null callback. It works before ZV_WWAN_Initialize too.
int ZV_WWAN_AddConnStateEventHandler(ZV_WWAN_ConnStateHandler handler, void* context) noexcept {
  std::lock_guard lock(g_callback_mutex);
  g_call_status_cb.callback = handler;
  g_call_status_cb.contextPtr = context;
  return 0;
}

int zv_dsi_srvc_hndl_init(int profile) noexcept {
  if (profile < 1 || profile > kProfiles) return -1;
  zv_dsi_call_info_t& call = g_calls[profile - 1];
  std::lock_guard lock(g_prepare_mutex);
  // Already prepared: the handle is stored last, so a non-null handle means tech, family and
  // profile are set too.
  if (handle_of(call) != nullptr) return 0;
  // 1. The modem's profiles, once per process (again after a failure).
  if (zv_qmi_wds_profile_init() != 0) return -1;
  // 2. The data-service handle, with this record as the event's user data.
  dsi_hndl_t h = dsi_get_data_srvc_hndl(zv_dsi_net_ev_cb, &call);
  if (h == nullptr) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get data srvc hndl failed.");
    return -1;
  }
  // 3. Technology automatic, IPv4, the modem profile of the same number.
  set_param(h, DSI_CALL_INFO_TECH_PREF, nullptr, DSI_RADIO_TECH_UNKNOWN);
  set_param(h, DSI_CALL_INFO_IP_VERSION, nullptr, DSI_IP_VERSION_4);
  set_param(h, DSI_CALL_INFO_UMTS_PROFILE_IDX, nullptr, profile);
  pthread_mutex_lock(&call.mutex);
  copy_text(call.tech, sizeof call.tech, "AUTOMATIC");
  copy_text(call.family, sizeof call.family, "IP");
  call.profile = profile;
  call.call_status = E_ZV_WWAN_CALL_STATUS_IDLE;
  // Published under the record's mutex, so handle_of never sees the handle before the other
  // fields.
  call.handle = h;
  pthread_mutex_unlock(&call.mutex);
  return 0;
}

int ZV_WWAN_GetAPN(int profile, char* apn, int apn_len, char* user_name, int user_len, char* password,
                   int pwd_len) noexcept {
  if (apn == nullptr) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "parameter is invalid, apn is null.");
    return -1;
  }
  if (user_name == nullptr) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "parameter is invalid, userName is null.");
    return -1;
  }
  if (password == nullptr) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "parameter is invalid, password is null.");
    return -1;
  }
  // Checked after the buffers, so a null buffer is refused without touching the library.
  if (prepared(profile, __func__, __LINE__) == nullptr) return -1;
  // Non-positive lengths become 0 rather than wrapping to a huge size_t: -5 gives 0.
  const auto size = [](int len) { return len > 0 ? static_cast<size_t>(len) : size_t{0}; };
  return zv_qmi_wds_get_profile(profile, apn, size(apn_len), user_name, size(user_len), password, size(pwd_len));
}

int ZV_WWAN_SetAPN(int profile, const char* apn, const char* user_name, const char* password) noexcept {
  if (apn == nullptr) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "parameter is invalid, apn is null.");
    return -1;
  }
  zv_dsi_call_info_t* call = prepared(profile, __func__, __LINE__);
  if (call == nullptr) return -1;
  const dsi_hndl_t h = handle_of(*call);
  // Each value is set on the data-service handle first; the first failure returns -1 and stops,
  // leaving earlier values in place and the modem profile unchanged.
  if (set_param(h, DSI_CALL_INFO_APN_NAME, apn, 0) != DSI_SUCCESS) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "set apn failed.");
    return -1;
  }
  // A null user name or password is skipped here but still handed to zv_qmi_wds_set_apn.
  if (user_name != nullptr && set_param(h, DSI_CALL_INFO_USERNAME, user_name, 0) != DSI_SUCCESS) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "set userName failed.");
    return -1;
  }
  if (password != nullptr && set_param(h, DSI_CALL_INFO_PASSWORD, password, 0) != DSI_SUCCESS) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "set password failed.");
    return -1;
  }
  // The modem profile of the same number is updated last, through QMI.
  return zv_qmi_wds_set_apn(profile, apn, user_name, password);
}

int ZV_WWAN_SetIPVersion(int profile, int version) noexcept {
  const char* family;
  int pdp_type;
  // Only 4, 6 and 10 are accepted. The number itself goes to DSI_CALL_INFO_IP_VERSION, the family
  // text to the record, and the matching PDP type to the modem profile.
  switch (version) {
    case E_ZV_IP_VERSION_4: family = "IP", pdp_type = WDS_PDP_TYPE_PDP_IPV4_V01; break;
    case E_ZV_VERSION_6: family = "IPV6", pdp_type = WDS_PDP_TYPE_PDP_IPV6_V01; break;
    case E_ZV_IP_VERSION_4_6: family = "IPV4V6", pdp_type = WDS_PDP_TYPE_PDP_IPV4V6_V01; break;
    default:
      ZV_LOG(ZV_OL_LOG_WARNING, kFile, "ip_version:%d is invalid.", version);
      return -1;
  }
  zv_dsi_call_info_t* call = prepared(profile, __func__, __LINE__);
  if (call == nullptr) return -1;
  if (set_param(handle_of(*call), DSI_CALL_INFO_IP_VERSION, nullptr, version) != DSI_SUCCESS) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "set ip_version failed.");
    return -1;
  }
  // ZV_WWAN_GetIPAddr reads family to decide how many addresses to request, so it is updated under
  // the mutex.
  pthread_mutex_lock(&call->mutex);
  copy_text(call->family, sizeof call->family, family);
  pthread_mutex_unlock(&call->mutex);
  return zv_qmi_wds_set_pdp_type(profile, pdp_type);
}

int ZV_WWAN_SetAuthPref(int profile, int auth) noexcept {
  // Accepts 0 to 3 and passes the value unchanged as the library's auth preference.
  if (auth < E_ZV_AUTH_PREF_PAP_CHAP_NOT_ALLOWED || auth > E_ZV_AUTH_PREF_PAP_CHAP_BOTH_ALLOWED) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "auth :%d is invalid.", auth);
    return -1;
  }
  zv_dsi_call_info_t* call = prepared(profile, __func__, __LINE__);
  if (call == nullptr) return -1;
  if (set_param(handle_of(*call), DSI_CALL_INFO_AUTH_PREF, nullptr, auth) != DSI_SUCCESS) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "set auth failed.");
    return -1;
  }
  return 0;
}

int ZV_WWAN_StartDataCall(int profile) noexcept {
  zv_dsi_call_info_t* call = prepared(profile, __func__, __LINE__);
  if (call == nullptr) return -1;
  // Connecting before the start: the library's connect event may come before
  // the start returns, and must not be overwritten.
  pthread_mutex_lock(&call->mutex);
  const int before = call->call_status;
  // Only CONNECTED refuses; IDLE, CONNECTING or DISCONNECTING starts again.
  const bool connected = before == E_ZV_WWAN_CALL_STATUS_CONNECTED;
  if (!connected) call->call_status = E_ZV_WWAN_CALL_STATUS_CONNECTING;
  pthread_mutex_unlock(&call->mutex);
  if (connected) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "profileId:%d has been connected.", profile);
    return -1;
  }
  if (dsi_start_data_call(handle_of(*call)) != DSI_SUCCESS) {
    pthread_mutex_lock(&call->mutex);
    // Restores the earlier state only if no event has changed it meanwhile: IDLE, a failed start,
    // IDLE again.
    if (call->call_status == E_ZV_WWAN_CALL_STATUS_CONNECTING) call->call_status = before;
    pthread_mutex_unlock(&call->mutex);
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "start data call failed.");
    return -1;
  }
  return 0;
}

int ZV_WWAN_StopDataCall(int profile) noexcept {
  zv_dsi_call_info_t* call = prepared(profile, __func__, __LINE__);
  if (call == nullptr) return -1;
  // Any state, idle included, becomes DISCONNECTING; after a successful stop it stays so until a
  // no-net event sets IDLE.
  pthread_mutex_lock(&call->mutex);
  const int before = call->call_status;
  call->call_status = E_ZV_WWAN_CALL_STATUS_DISCONNECTING;
  pthread_mutex_unlock(&call->mutex);
  if (dsi_stop_data_call(handle_of(*call)) != DSI_SUCCESS) {
    pthread_mutex_lock(&call->mutex);
    // Same rule as the start: an event's state is kept over the earlier one.
    if (call->call_status == E_ZV_WWAN_CALL_STATUS_DISCONNECTING) call->call_status = before;
    pthread_mutex_unlock(&call->mutex);
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "stop data call failed.");
    return -1;
  }
  return 0;
}

int ZV_WWAN_GetDataState(int profile, int* state) noexcept {
  // Uses record_of, not prepared, so reading the state never creates a handle or needs the
  // library.
  zv_dsi_call_info_t* call = record_of(profile, __func__, __LINE__);
  if (call == nullptr) return -1;
  if (state == nullptr) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "parameter is invalid, state is null.");
    return -1;
  }
  // Before ZV_WWAN_Initialize the records are all idle.
  *state = g_dsi_init_flag.load() != 0 ? status_of(*call) : E_ZV_WWAN_CALL_STATUS_IDLE;
  return 0;
}

int ZV_WWAN_GetDeviceName(int profile, char* buffer, int len) noexcept {
  if (buffer == nullptr || len < 1) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "parameter is invalid, buf is null.");
    return -1;
  }
  zv_dsi_call_info_t* call = prepared(profile, __func__, __LINE__);
  if (call == nullptr) return -1;
  // Only a CONNECTED call has an interface name to ask for.
  if (status_of(*call) != E_ZV_WWAN_CALL_STATUS_CONNECTED) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get deviceNamefailed, APN:%d not connected.", profile);
    return -1;
  }
  char name[64] = {};
  if (dsi_get_device_name(handle_of(*call), name, sizeof name) != DSI_SUCCESS) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "dsi_get_device_name error.");
    return -1;
  }
  // strnlen bounds the name by the local buffer in case the library fills all 64 bytes; copy_out
  // then cuts it to len - 1.
  copy_out(buffer, static_cast<size_t>(len), std::string_view(name, ::strnlen(name, sizeof name)));
  return 0;
}

int ZV_WWAN_GetIPAddr(int profile, ZV_wwan_ip_addr_t* info) noexcept {
  if (info == nullptr) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "info_ptr is null.");
    return -1;
  }
  // Cleared before any check, so every failure leaves both flags 0.
  info->v4_valid = 0;
  info->v6_valid = 0;
  zv_dsi_call_info_t* call = prepared(profile, __func__, __LINE__);
  if (call == nullptr) return -1;
  char family[sizeof call->family];
  // Status and family are taken in one locked step so they match each other.
  pthread_mutex_lock(&call->mutex);
  const bool connected = call->call_status == E_ZV_WWAN_CALL_STATUS_CONNECTED;
  std::memcpy(family, call->family, sizeof family);
  pthread_mutex_unlock(&call->mutex);
  if (!connected) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get ip addr failed, APN:%d not connected.", profile);
    return -1;
  }
  dsi_addr_info_t entries[2] = {};
  // Two entries only for "IPV4V6"; "IP" or "IPV6" asks for one.
  const int count = std::string_view(family, ::strnlen(family, sizeof family)) == "IPV4V6" ? 2 : 1;
  if (dsi_get_ip_addr(handle_of(*call), entries, count) != DSI_SUCCESS) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "dsi_get_ip_addr error.");
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const dsi_addr_info_t& e = entries[i];
    // Entries go by their address family, not their position: a valid AF_INET6 entry in slot 0
    // fills v6. A second entry of the same family overwrites the first, and entries of other
    // families are skipped.
    if (!e.iface_addr_s.valid_addr) continue;
    ZV_wwan_ip_info_t* out = nullptr;
    if (e.iface_addr_s.addr.ss_family == AF_INET) {
      out = &info->v4;
      info->v4_valid = 1;
    } else if (e.iface_addr_s.addr.ss_family == AF_INET6) {
      out = &info->v6;
      info->v6_valid = 1;
    } else {
      continue;
    }
    std::memcpy(&out->iface_addr_s, &e.iface_addr_s.addr, sizeof out->iface_addr_s);
    std::memcpy(&out->gtwy_addr_s, &e.gtwy_addr_s.addr, sizeof out->gtwy_addr_s);
    std::memcpy(&out->dnsp_addr_s, &e.dnsp_addr_s.addr, sizeof out->dnsp_addr_s);
    std::memcpy(&out->dnss_addr_s, &e.dnss_addr_s.addr, sizeof out->dnss_addr_s);
  }
  return 0;
}

int ZV_WWAN_GetCurrentData_BearerTech(int profile) noexcept {
  zv_dsi_call_info_t* call = prepared(profile, __func__, __LINE__);
  if (call == nullptr) return -1;
  // The library's value is returned unchanged; -1 also comes from a failed preparation.
  return dsi_get_current_data_bearer_tech(handle_of(*call));
}

void zv_dsi_net_ev_cb(dsi_hndl_t hndl, void* user_data, dsi_net_evt_t evt, dsi_evt_payload_t* payload) noexcept {
  auto* call = static_cast<zv_dsi_call_info_t*>(user_data);
  if (call == nullptr) return;
  char note[64] = "";
  int new_state = -1;
  switch (evt) {
    case DSI_EVT_NET_IS_CONN:
    case DSI_EVT_NET_NO_NET:
      // Only these two events change the call state, wake waiters on cond and reach the registered
      // handler.
      new_state = evt == DSI_EVT_NET_IS_CONN ? E_ZV_WWAN_CALL_STATUS_CONNECTED : E_ZV_WWAN_CALL_STATUS_IDLE;
      pthread_mutex_lock(&call->mutex);
      call->call_status = new_state;
      pthread_cond_signal(&call->cond);
      pthread_mutex_unlock(&call->mutex);
      break;
    case DSI_EVT_QOS_STATUS_IND: {
      // A null payload gives -1, which falls to the default case below.
      const int status = payload != nullptr ? payload->qos_info.status_evt : -1;
      pthread_mutex_lock(&call->mutex);
      switch (status) {
        case DSI_QOS_ACTIVATED_EV:
          // The flow id is kept so the suspend message can show it; a released flow clears it to
          // 0.
          call->qos_info = payload->qos_info.flow_id;
          std::snprintf(note, sizeof note, " ACTIVATED - QOS Flow ID [0x%lx]", static_cast<unsigned long>(call->qos_info));
          break;
        case DSI_QOS_SUSPENDED_EV:
          std::snprintf(note, sizeof note, " SUSPENDED - QOS Flow ID [0x%lx]", static_cast<unsigned long>(call->qos_info));
          break;
        case DSI_QOS_GONE_EV:
          call->qos_info = 0;
          std::snprintf(note, sizeof note, " RELEASED");
          break;
        case DSI_QOS_MODIFY_ACCEPTED_EV:
        case DSI_QOS_MODIFY_REJECTED_EV:
        case DSI_QOS_INFO_CODE_UPDATED_EV:
        case DSI_QOS_FLOW_ENABLED_EV:
        case DSI_QOS_FLOW_DISABLED_EV:
          break;
        default:
          // Unknown QoS statuses unlock, log and return without printing.
          pthread_mutex_unlock(&call->mutex);
          ZV_LOG(ZV_OL_LOG_WARNING, kFile, "Received unsupported event [%d]", status);
          return;
      }
      pthread_mutex_unlock(&call->mutex);
      break;
    }
    case DSI_EVT_PHYSLINK_DOWN_STATE:
    case DSI_EVT_PHYSLINK_UP_STATE:
    case DSI_EVT_NET_RECONFIGURED:
    case DSI_EVT_NET_NEWADDR:
    case DSI_EVT_NET_DELADDR:
    case DSI_NET_TMGI_ACTIVATED:
    case DSI_NET_TMGI_DEACTIVATED:
    case DSI_NET_TMGI_LIST_CHANGED:
      break;
    default:
      return;  // 0, 9, 12, 14 and above: ignored without output
  }
  // Reached only for the handled event numbers 1 to 8, 10, 11 and 13, all inside kEventNames.
  std::printf("<<< callback received event [%s]%s\r\n", kEventNames[evt], note);
  std::fflush(stdout);
  if (new_state < 0) return;

  zv_call_status_cb_t cb;
  {
    std::lock_guard lock(g_callback_mutex);
    // Copied under the lock and called outside it, so a handler may itself call
    // ZV_WWAN_AddConnStateEventHandler without deadlocking on the non-recursive mutex.
    cb = g_call_status_cb;
  }
  if (cb.callback == nullptr) return;
  // The profile number comes from matching the event's handle against the records, reported as
  // index + 1.
  for (int i = 0; i < kProfiles; ++i) {
    if (handle_of(g_calls[i]) == hndl) {
      cb.callback(i + 1, new_state, cb.contextPtr);
      return;
    }
  }
  ZV_LOG(ZV_OL_LOG_ERROR, kFile, "profileIdx not match.");
}

}  // extern "C"
