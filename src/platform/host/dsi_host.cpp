// Host platform: the data-call library answered from <root>/sim/modem.ini.
//
// A start brings the call up (event 1) when DataCall=1, and is refused
// (event 2) otherwise; DataCall turning to anything but 1 while a call is up
// drops it (event 2); a stop drops it (event 2). Addresses: Ipv4, Gateway,
// Dns1, Dns2 and Ipv6, Dns1v6, Dns2v6; the interface is Iface; the bearer
// technology BearerTech (default 14, LTE). Events come from the substitute's
// thread.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dsi.hpp"
#include "platform/host/substitute_core.hpp"

namespace telhub::platform::substitute {
namespace {

enum class CallState { Idle, Up };

// One data-call client: its callback and user data, the state of its call, and the profile index
// last set on it (0 until one is set).
struct Handle {
  dsi_net_ev_cb cb = nullptr;
  void* user_data = nullptr;
  CallState state = CallState::Idle;
  int profile = 0;
};

struct Dsi {
  std::mutex mutex;
  bool initialised = false;
  std::vector<Handle> handles;  // never shrinks: a handle stays a valid number

  // Handles are 1-based indexes into handles: handle 1 is handles[0], while a null handle (0) or
  // any number past the end finds nothing.
  Handle* find(dsi_hndl_t h) {
    const auto id = reinterpret_cast<uintptr_t>(h);
    if (id == 0 || id > handles.size()) return nullptr;
    return &handles[id - 1];
  }
};

// Allocated once and never freed, so no static destructor runs on it at exit.
Dsi& dsi() {
  static Dsi* the_dsi = new Dsi;
  return *the_dsi;
}

dsi_hndl_t handle_of(size_t index) { return reinterpret_cast<dsi_hndl_t>(static_cast<uintptr_t>(index + 1)); }

// The payload is captured by value, so the callback's pointer refers to the closure's own copy,
// never the caller's; nullptr stands for no payload.
void raise(dsi_net_ev_cb cb, dsi_hndl_t h, void* user, dsi_net_evt_t evt, std::optional<dsi_evt_payload_t> payload) {
  post([cb, h, user, evt, payload]() mutable {
    cb(h, user, evt, payload ? &*payload : nullptr);
  });
}

// A missing, non-numeric or out-of-range DataCall (for example 2) reads as 0, so only exactly 1
// allows calls.
bool data_call_allowed(const modem_ini::State& st) { return st.number("DataCall", 0, 1).value_or(0) == 1; }

// A call that is up drops when the network stops accepting data calls.
void watch_data_call() {
  // One listener serves every handle, registered on the first handle request however many follow.
  static std::once_flag once;
  std::call_once(once, [] {
    on_file_changed([](const modem_ini::State& st) {
      if (data_call_allowed(st)) return;
      Dsi& d = dsi();
      std::lock_guard lock(d.mutex);
      // Every call that is up turns idle and reports event 2; idle handles hear nothing.
      for (size_t i = 0; i < d.handles.size(); ++i) {
        Handle& h = d.handles[i];
        if (h.state != CallState::Up) continue;
        h.state = CallState::Idle;
        raise(h.cb, handle_of(i), h.user_data, DSI_EVT_NET_NO_NET, std::nullopt);
      }
    });
  });
}

// Tries the text as IPv4, then IPv6; a missing or unparseable text leaves the entry zeroed with
// valid_addr 0.
bool fill_address(dsi_addr_t& out, const std::optional<std::string>& text) {
  out = {};
  if (!text) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.addr);
  if (::inet_pton(AF_INET, text->c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    out.valid_addr = 1;
    return true;
  }
  // The IPv6 attempt starts from a zeroed entry.
  out = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
  if (::inet_pton(AF_INET6, text->c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    out.valid_addr = 1;
    return true;
  }
  out = {};
  return false;
}

}  // namespace

// Searches from the newest handle, so when several share a profile the most recent wins; profile 0
// matches handles never given one.
dsi_hndl_t dsi_handle_of_profile(int profile) {
  Dsi& d = dsi();
  std::lock_guard lock(d.mutex);
  for (size_t i = d.handles.size(); i > 0; --i) {
    if (d.handles[i - 1].profile == profile) return handle_of(i - 1);
  }
  return nullptr;
}

// Raises an event for a handle from outside a call; unknown handles and handles without a callback
// are ignored.
void dsi_deliver_event(dsi_hndl_t handle, dsi_net_evt_t event, std::optional<dsi_evt_payload_t> payload) {
  Dsi& d = dsi();
  std::lock_guard lock(d.mutex);
  Handle* h = d.find(handle);
  if (h == nullptr || h->cb == nullptr) return;
  raise(h->cb, handle, h->user_data, event, payload);
}

}  // namespace telhub::platform::substitute

using namespace telhub::platform::substitute;
namespace modem_ini = telhub::platform::modem_ini;

extern "C" {

// Only modes 0 and 1 are accepted; repeated calls succeed and leave the library initialised.
int dsi_init(int mode) noexcept {
  note_dsi_call();
  if (mode != 0 && mode != 1) return DSI_ERROR;
  Dsi& d = dsi();
  std::lock_guard lock(d.mutex);
  d.initialised = true;
  return DSI_SUCCESS;
}

dsi_hndl_t dsi_get_data_srvc_hndl(dsi_net_ev_cb user_cb_fn, void* user_data) noexcept {
  note_dsi_call();
  if (user_cb_fn == nullptr) return nullptr;
  // The listener is registered before the initialised check, so it is in place even when this call
  // then returns nullptr.
  watch_data_call();
  Dsi& d = dsi();
  std::lock_guard lock(d.mutex);
  if (!d.initialised) return nullptr;
  Handle h;
  h.cb = user_cb_fn;
  h.user_data = user_data;
  d.handles.push_back(h);
  return handle_of(d.handles.size() - 1);
}

int dsi_set_data_call_param(dsi_hndl_t hndl, dsi_call_param_identifier_t identifier, dsi_call_param_value_t* info) noexcept {
  note_dsi_call();
  Dsi& d = dsi();
  std::lock_guard lock(d.mutex);
  Handle* h = d.find(hndl);
  if (h == nullptr || info == nullptr) return DSI_ERROR;
  switch (identifier) {
    case DSI_CALL_INFO_UMTS_PROFILE_IDX:
      // Profiles 1 to 24 are stored; the texts and preferences below are only checked, not kept.
      if (info->num_val < 1 || info->num_val > 24) return DSI_ERROR;
      h->profile = info->num_val;
      return DSI_SUCCESS;
    // strnlen stops at 200, so a text without a terminator is read no further than that before
    // being refused as too long.
    case DSI_CALL_INFO_APN_NAME:
    case DSI_CALL_INFO_USERNAME:
    case DSI_CALL_INFO_PASSWORD:
      // Texts of at most 150 (APN) or 127 characters.
      if (info->buf_val == nullptr ||
          ::strnlen(info->buf_val, 200) > (identifier == DSI_CALL_INFO_APN_NAME ? 150u : 127u)) {
        return DSI_ERROR;
      }
      return DSI_SUCCESS;
    case DSI_CALL_INFO_AUTH_PREF:
      return info->num_val >= 0 && info->num_val <= 3 ? DSI_SUCCESS : DSI_ERROR;
    case DSI_CALL_INFO_TECH_PREF:
      return DSI_SUCCESS;
    case DSI_CALL_INFO_IP_VERSION:
      return info->num_val == DSI_IP_VERSION_4 || info->num_val == DSI_IP_VERSION_6 ||
                     info->num_val == DSI_IP_VERSION_4_6
                 ? DSI_SUCCESS
                 : DSI_ERROR;
  }
  // Identifiers the switch does not handle are refused.
  return DSI_ERROR;
}

int dsi_start_data_call(dsi_hndl_t hndl) noexcept {
  note_dsi_call();
  // The file is read before the lock is taken, so no file access happens under it.
  const bool allowed = data_call_allowed(modem_ini::load());
  Dsi& d = dsi();
  std::lock_guard lock(d.mutex);
  Handle* h = d.find(hndl);
  // A second start on a call already up fails without an event.
  if (h == nullptr || h->state == CallState::Up) return DSI_ERROR;
  if (allowed) {
    h->state = CallState::Up;
    raise(h->cb, hndl, h->user_data, DSI_EVT_NET_IS_CONN, std::nullopt);
  } else {
    // A refused start still returns success: the refusal arrives only as event 2 and the handle
    // stays idle.
    raise(h->cb, hndl, h->user_data, DSI_EVT_NET_NO_NET, std::nullopt);
  }
  return DSI_SUCCESS;
}

int dsi_stop_data_call(dsi_hndl_t hndl) noexcept {
  note_dsi_call();
  Dsi& d = dsi();
  std::lock_guard lock(d.mutex);
  Handle* h = d.find(hndl);
  // Only a call that is up can be stopped; stopping an idle handle fails without an event.
  if (h == nullptr || h->state != CallState::Up) return DSI_ERROR;
  h->state = CallState::Idle;
  raise(h->cb, hndl, h->user_data, DSI_EVT_NET_NO_NET, std::nullopt);
  return DSI_SUCCESS;
}

int dsi_get_device_name(dsi_hndl_t hndl, char* buf, int len) noexcept {
  note_dsi_call();
  const auto iface = modem_ini::load().text("Iface");
  Dsi& d = dsi();
  std::lock_guard lock(d.mutex);
  Handle* h = d.find(hndl);
  // A missing or empty Iface is an error.
  if (h == nullptr || h->state != CallState::Up || buf == nullptr || len < 1 || !iface) return DSI_ERROR;
  // Copies at most len - 1 characters and always terminates: len 4 with Iface rmnet0 gives rmn.
  const size_t n = std::min(iface->size(), static_cast<size_t>(len) - 1);
  std::memcpy(buf, iface->data(), n);
  buf[n] = '\0';
  return DSI_SUCCESS;
}

int dsi_get_ip_addr(dsi_hndl_t hndl, dsi_addr_info_t* info_ptr, int num_entries) noexcept {
  note_dsi_call();
  const modem_ini::State st = modem_ini::load();
  {
    Dsi& d = dsi();
    std::lock_guard lock(d.mutex);
    Handle* h = d.find(hndl);
    // The handle is checked under the lock; the entries are then built from the already loaded
    // file without it.
    if (h == nullptr || h->state != CallState::Up || info_ptr == nullptr || num_entries < 1) return DSI_ERROR;
  }
  struct Family {
    const char *address, *gateway, *dns1, *dns2;
  };
  const Family families[] = {{"Ipv4", "Gateway", "Dns1", "Dns2"}, {"Ipv6", "Gateway6", "Dns1v6", "Dns2v6"}};
  int filled = 0;
  for (const Family& f : families) {
    // With num_entries 1 and both families configured, only the IPv4 entry is written.
    if (filled == num_entries) break;
    dsi_addr_info_t entry{};
    // A family whose own address is missing or unparseable is skipped, so an IPv6-only file puts
    // its entry in info_ptr[0]; gateway and DNS addresses are optional and stay invalid when
    // absent.
    if (!fill_address(entry.iface_addr_s, st.text(f.address))) continue;
    fill_address(entry.gtwy_addr_s, st.text(f.gateway));
    fill_address(entry.dnsp_addr_s, st.text(f.dns1));
    fill_address(entry.dnss_addr_s, st.text(f.dns2));
    info_ptr[filled++] = entry;
  }
  return filled > 0 ? DSI_SUCCESS : DSI_ERROR;
}

int dsi_get_current_data_bearer_tech(dsi_hndl_t hndl) noexcept {
  note_dsi_call();
  const auto tech = modem_ini::load().number("BearerTech", 0, 0x7FFF);
  Dsi& d = dsi();
  std::lock_guard lock(d.mutex);
  Handle* h = d.find(hndl);
  // An unknown handle gives -1, a handle with no call up 0, and a call that is up gives BearerTech
  // when it parses within 0 to 32767, otherwise 14.
  if (h == nullptr) return -1;
  if (h->state != CallState::Up) return DSI_DATA_BEARER_TECH_UNKNOWN;
  return static_cast<int>(tech.value_or(DSI_DATA_BEARER_TECH_LTE));
}

}  // extern "C"
