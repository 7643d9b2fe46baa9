// Host platform: the QMI client library answered from <root>/sim/modem.ini.
//
// Keys read (section [Modem]; a missing or malformed key makes the request
// that needs it fail, never the process):
//   RegState 0–5 (5: registered, roaming), Rat (lte, wcdma, gsm, tdscdma,
//   cdma, hdr; default lte), Mcc, Mnc, Operator, Rssi, ErrorRate, Rsrp,
//   CellId, Tac, Neighbours ("pci:rsrp-tenths,..."), Iccid, Imsi, Sim
//   (present, absent, busy, error), PinState (0–5), PinRetries, PukRetries,
//   Pin, Puk, Imei, Meid, Esn, FwVersion.
// Profiles live in the substitute's memory (profile 1 at start).
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/substitute_core.hpp"
#include "platform/qmi.hpp"

// Gives the library's opaque service object a body. It holds the service number that routes each
// client's requests, and the IDL version that lookup checks.
struct qmi_idl_service_object {
  int service;
  int32_t major;
  int32_t minor;
};

namespace telhub::platform::substitute {
namespace {

using modem_substitute::kDms;
using modem_substitute::kNas;
using modem_substitute::kUim;
using modem_substitute::kWds;

// There is one object per service. Its address is what the get_service_object functions return,
// and what qmi_client_notifier_init and qmi_client_init_instance read the service number from.
qmi_idl_service_object g_wds{kWds, WDS_V01_IDL_MAJOR_VERS, WDS_V01_IDL_MINOR_VERS};
qmi_idl_service_object g_nas{kNas, NAS_V01_IDL_MAJOR_VERS, NAS_V01_IDL_MINOR_VERS};
qmi_idl_service_object g_uim{kUim, UIM_V01_IDL_MAJOR_VERS, UIM_V01_IDL_MINOR_VERS};
qmi_idl_service_object g_dms{kDms, DMS_V01_IDL_MAJOR_VERS, DMS_V01_IDL_MINOR_VERS};

// Accepts a caller whose major version equals the object's and whose minor version is not newer.
// Against an object minor of 5, a minor of 3 succeeds and 6 gives nullptr. A different
// encode/decode library version also gives nullptr.
qmi_idl_service_object_type lookup(qmi_idl_service_object& object, int32_t major, int32_t minor, int32_t library) {
  if (major != object.major || minor > object.minor || library != QMI_IDL_LIB_ENCDEC_VERSION) return nullptr;
  return &object;
}

// Clients and notifiers: handles are numbers, entries are never removed, so
// a handle released on one thread and used on another is an error, not a
// dangling pointer.
struct Client {
  int service = 0;
  // Set for handles from qmi_client_notifier_init. Such handles cannot send messages, register
  // error callbacks or receive indications.
  bool notifier = false;
  // Set by qmi_client_release. The entry stays in the vector, so later use of the handle finds it
  // and is refused.
  bool released = false;
  // Null for clients opened without an indication callback. Indication delivery skips them.
  qmi_client_ind_cb ind_cb = nullptr;
  void* ind_data = nullptr;
  qmi_client_error_cb err_cb = nullptr;
  void* err_data = nullptr;
};

// Profiles are numbered 1..24. The array below has kProfiles + 1 slots, so slot 0 is never used
// and the slot number equals the 3GPP profile index.
constexpr size_t kProfiles = 24;

// The SIM's PIN as changed by the PIN operations (the file gives the start).
struct PinChanges {
  // Each field stays empty until a PIN operation sets it. sim_view prefers a set field over the
  // file's value, and qmi_reset empties them all again.
  std::optional<std::string> pin;
  std::optional<int> state;
  std::optional<int> pin_retries;
  std::optional<int> puk_retries;
};

struct Qmi {
  std::mutex mutex;
  // A client's handle is its position plus one.
  std::vector<Client> clients;
  // Successful openings per service. qmi_client_inits reads them.
  std::map<int, int> inits;
  // How many more openings of each service fail with a timeout.
  std::map<int, int> failing_inits;
  std::optional<wds_profile_settings_v01> profiles[kProfiles + 1];
  PinChanges pin;

  // Starts with profile 1 alone, as reset_profiles leaves it.
  Qmi() { reset_profiles(); }
  void reset_profiles() {
    for (auto& p : profiles) p.reset();
    // Profile 1 has context 1 and IPv4, with an APN, user name and password that are empty but
    // marked valid.
    wds_profile_settings_v01 first{};
    first.pdp_context_number_valid = 1;
    first.pdp_context_number = 1;
    first.pdp_type_valid = 1;
    first.pdp_type = WDS_PDP_TYPE_PDP_IPV4_V01;
    first.apn_name_valid = 1;
    first.username_valid = 1;
    first.password_valid = 1;
    profiles[1] = first;
  }
  // Under mutex.
  Client* find(qmi_client_type handle) {
    // The handle is the 1-based position in clients. Zero or a number past the end gives nullptr:
    // with three clients, handles 1 to 3 resolve and 4 does not.
    const auto id = reinterpret_cast<uintptr_t>(handle);
    if (id == 0 || id > clients.size()) return nullptr;
    return &clients[id - 1];
  }
  // Returns the new size as the handle, so the first client gets 1 and no handle equals a null
  // pointer. The caller holds the mutex.
  qmi_client_type add(Client c) {
    clients.push_back(c);
    return reinterpret_cast<qmi_client_type>(static_cast<uintptr_t>(clients.size()));
  }
};

Qmi& qmi() {
  // Allocated on first use and never destroyed, so the state stays usable while static objects are
  // torn down at exit.
  static Qmi* the_qmi = new Qmi;
  return *the_qmi;
}

// Whether a caller's buffer holds a T. When it does not, the handlers return and leave the zeroed
// response as it is.
template <typename T>
bool fits(unsigned len) {
  return len >= sizeof(T);
}

// Only the response header carries the error. qmi_client_send_msg_sync still returns QMI_NO_ERR.
void fail(qmi_response_type_v01& resp, int error) {
  resp.result = QMI_RESULT_FAILURE_V01;
  resp.error = error;
}

// Truncates to N - 1 characters and always terminates. With N = 4, "abcdef" becomes "abc".
template <size_t N>
void copy_text(char (&dst)[N], const std::string& src) {
  const size_t n = std::min(src.size(), N - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// ---- NAS -------------------------------------------------------------------

bool serving_system(const modem_ini::State& st, nas_serving_system_type_v01& out) {
  // RegState is required. A missing key, or a value outside 0–5, makes the caller report the
  // information as unavailable.
  const auto reg = st.number("RegState", 0, 5);
  if (!reg) return false;
  out = {};
  // A value of 5 maps to the registered state with roaming on. Values 0–4 pass through as the QMI
  // state number with roaming off.
  out.registration_state = *reg == 5 ? NAS_REGISTERED_V01 : static_cast<int32_t>(*reg);
  out.roaming_indicator_valid = 1;
  out.roaming_indicator = *reg == 5 ? NAS_ROAMING_IND_ON_V01 : NAS_ROAMING_IND_OFF_V01;
  const auto mcc = st.digits("Mcc", 3);
  const auto mnc = st.digits("Mnc", 3);
  // The PLMN is set only for a 3-digit MCC and a 2–3 digit MNC. Otherwise it stays invalid and the
  // answer still succeeds. Mcc = 262 and Mnc = 01 give MCC 262, MNC 1 and a PCS digit of 0.
  if (mcc && mnc && mcc->size() == 3 && mnc->size() >= 2) {
    out.current_plmn_valid = 1;
    out.current_plmn.mobile_country_code = static_cast<uint16_t>(std::stoi(*mcc));
    out.current_plmn.mobile_network_code = static_cast<uint16_t>(std::stoi(*mnc));
    copy_text(out.current_plmn.network_description, st.text("Operator").value_or(""));
    out.mnc_includes_pcs_digit_valid = 1;
    // The numeric MNC loses leading zeros: "001" and "01" both give 1. This flag keeps whether
    // three digits were written.
    out.mnc_includes_pcs_digit = mnc->size() == 3 ? 1 : 0;
  }
  return true;
}

void nas_answer(unsigned msg_id, const void*, unsigned, void* resp, unsigned resp_len) {
  // The file is read again for each request, so edits to modem.ini show up in the next answer.
  const modem_ini::State st = modem_ini::load();
  switch (msg_id) {
    case QMI_NAS_GET_SERVING_SYSTEM_REQ_MSG_V01: {
      if (!fits<nas_get_serving_system_resp_msg_v01>(resp_len)) return;
      auto& r = *static_cast<nas_get_serving_system_resp_msg_v01*>(resp);
      if (!serving_system(st, r.serving_system)) fail(r.resp, QMI_ERR_INFO_UNAVAILABLE_V01);
      return;
    }
    case QMI_NAS_GET_SYS_INFO_REQ_MSG_V01: {
      if (!fits<nas_get_sys_info_resp_msg_v01>(resp_len)) return;
      auto& r = *static_cast<nas_get_sys_info_resp_msg_v01*>(resp);
      const auto reg = st.number("RegState", 0, 5);
      if (!reg) return fail(r.resp, QMI_ERR_INFO_UNAVAILABLE_V01);
      // All six technologies start without service. When registered, only the one named by Rat
      // gets service.
      nas_sys_info_entry_v01* entries[] = {&r.cdma, &r.hdr, &r.gsm, &r.wcdma, &r.lte, &r.tdscdma};
      for (auto* e : entries) {
        e->srv_status_valid = 1;
        e->srv_status = NAS_SYS_SRV_STATUS_NO_SRV_V01;
      }
      // Only states 1 and 5 give service. A Rat value that matches none of the six names leaves
      // all of them without service.
      if (*reg == 1 || *reg == 5) {
        const std::string rat = st.text("Rat").value_or("lte");
        const std::map<std::string, nas_sys_info_entry_v01*> by_name{
            {"cdma", &r.cdma}, {"hdr", &r.hdr}, {"gsm", &r.gsm},
            {"wcdma", &r.wcdma}, {"lte", &r.lte}, {"tdscdma", &r.tdscdma}};
        const auto it = by_name.find(rat);
        if (it != by_name.end()) {
          it->second->srv_status = NAS_SYS_SRV_STATUS_SRV_V01;
          it->second->roam_status_valid = 1;
          it->second->roam_status = *reg == 5 ? 1 : 0;
        }
      }
      return;
    }
    case QMI_NAS_GET_SIGNAL_STRENGTH_REQ_MSG_V01: {
      if (!fits<nas_get_signal_strength_resp_msg_v01>(resp_len)) return;
      auto& r = *static_cast<nas_get_signal_strength_resp_msg_v01*>(resp);
      // The file must exist and RegState must be present, with any value, even a malformed one.
      // Missing or out-of-range values fall back: Rssi to -125 and ErrorRate to 0. RSRP is left
      // out.
      if (!st.present() || !st.has("RegState")) return fail(r.resp, QMI_ERR_INFO_UNAVAILABLE_V01);
      r.sig_strength = static_cast<int8_t>(st.number("Rssi", -125, 0).value_or(-125));
      r.error_rate_valid = 1;
      r.error_rate = static_cast<uint16_t>(st.number("ErrorRate", 0, 65535).value_or(0));
      if (const auto rsrp = st.number("Rsrp", -200, 0)) {
        r.rsrp_valid = 1;
        r.rsrp = static_cast<int16_t>(*rsrp);
      }
      return;
    }
    case QMI_NAS_GET_CELL_LOCATION_INFO_REQ_MSG_V01: {
      if (!fits<nas_get_cell_location_info_resp_msg_v01>(resp_len)) return;
      auto& r = *static_cast<nas_get_cell_location_info_resp_msg_v01*>(resp);
      // A missing file fails. When Mcc, Mnc, CellId or Tac is missing or malformed, the answer
      // succeeds without an LTE block.
      if (!st.present()) return fail(r.resp, QMI_ERR_INFO_UNAVAILABLE_V01);
      const auto plmn = modem_ini::plmn_bytes(st.text("Mcc").value_or(""), st.text("Mnc").value_or(""));
      // CellId is limited to 28 bits, 0 to 0xFFFFFFF.
      const auto cell = st.number("CellId", 0, 0xFFFFFFF);
      const auto tac = st.number("Tac", 0, 0xFFFF);
      if (!plmn || !cell || !tac) return;  // no LTE information
      r.lte_intra_valid = 1;
      std::memcpy(r.lte_intra.plmn, plmn->data(), 3);
      r.lte_intra.tac = static_cast<uint16_t>(*tac);
      r.lte_intra.global_cell_id = static_cast<uint32_t>(*cell);
      // "pci:rsrp,pci:rsrp" with RSRP in tenths of a dB; a bad entry ends the list.
      std::string list = st.text("Neighbours").value_or("");
      // "12:-950,40:-1010" gives two cells: PCI 12 at -95.0 dB and PCI 40 at -101.0 dB.
      size_t at = 0;
      // The loop stops at the end of the text or when the cell array is full. Entries beyond
      // NAS_MAX_LTE_NGBR_NUM_V01 are dropped.
      while (at < list.size() && r.lte_intra.cells_len < NAS_MAX_LTE_NGBR_NUM_V01) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(at, end - at);
        // After the last item this points past the end of the text, which ends the loop.
        at = end + 1;
        const size_t colon = item.find(':');
        int pci = 0, rsrp = 0;
        if (colon == std::string::npos) break;
        const auto a = std::from_chars(item.data(), item.data() + colon, pci);
        const auto b = std::from_chars(item.data() + colon + 1, item.data() + item.size(), rsrp);
        // PCI must be in 0–503 and RSRP in -1400..0 tenths of a dB. An entry without a colon, or
        // out of range, stops the parse; cells already added stay.
        if (a.ec != std::errc() || b.ec != std::errc() || pci < 0 || pci > 503 || rsrp < -1400 || rsrp > 0) break;
        auto& c = r.lte_intra.cells[r.lte_intra.cells_len++];
        c.pci = static_cast<uint16_t>(pci);
        c.rsrp = static_cast<int16_t>(rsrp);
      }
      return;
    }
    default:
      // Unknown message ids get a malformed-message error in the header. qmi_client_send_msg_sync
      // has already checked that resp holds a header.
      fail(*static_cast<qmi_response_type_v01*>(resp), QMI_ERR_MALFORMED_MSG_V01);
  }
}

// ---- WDS -------------------------------------------------------------------

int profile_index(const wds_profile_identifier_type_v01& id) {
  // Returns 0 for a non-3GPP profile or an index outside 1..24, such as 25. Callers treat 0 as an
  // invalid profile.
  if (id.profile_type != WDS_PROFILE_TYPE_3GPP_V01 || id.profile_index < 1 || id.profile_index > kProfiles) return 0;
  return id.profile_index;
}

// Copies only the fields marked valid in from. Strings are copied whole, with the last byte forced
// to NUL, so the stored text is always terminated.
void merge(wds_profile_settings_v01& into, const wds_profile_settings_v01& from) {
  if (from.pdp_context_number_valid) {
    into.pdp_context_number_valid = 1;
    into.pdp_context_number = from.pdp_context_number;
  }
  if (from.pdp_type_valid) {
    into.pdp_type_valid = 1;
    into.pdp_type = from.pdp_type;
  }
  if (from.apn_name_valid) {
    into.apn_name_valid = 1;
    std::memcpy(into.apn_name, from.apn_name, sizeof into.apn_name);
    into.apn_name[sizeof into.apn_name - 1] = '\0';
  }
  if (from.username_valid) {
    into.username_valid = 1;
    std::memcpy(into.username, from.username, sizeof into.username);
    into.username[sizeof into.username - 1] = '\0';
  }
  if (from.password_valid) {
    into.password_valid = 1;
    std::memcpy(into.password, from.password, sizeof into.password);
    into.password[sizeof into.password - 1] = '\0';
  }
}

// Holds the mutex for the whole answer, because the test controls read and write the same
// profiles. index goes to note_request: it stays -1 for a short buffer and is 0 for an unusable
// profile.
void wds_answer(unsigned msg_id, const void* req, unsigned req_len, void* resp, unsigned resp_len, int& index) {
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  switch (msg_id) {
    case QMI_WDS_GET_PROFILE_SETTINGS_REQ_V01: {
      if (!fits<wds_get_profile_settings_req_msg_v01>(req_len) || !fits<wds_get_profile_settings_resp_msg_v01>(resp_len)) return;
      auto& r = *static_cast<wds_get_profile_settings_resp_msg_v01*>(resp);
      index = profile_index(static_cast<const wds_get_profile_settings_req_msg_v01*>(req)->profile);
      if (index == 0 || !q.profiles[index]) return fail(r.resp, QMI_ERR_INVALID_PROFILE_V01);
      r.settings = *q.profiles[index];
      return;
    }
    case QMI_WDS_CREATE_PROFILE_REQ_V01: {
      if (!fits<wds_create_profile_req_msg_v01>(req_len) || !fits<wds_create_profile_resp_msg_v01>(resp_len)) return;
      auto& r = *static_cast<wds_create_profile_resp_msg_v01*>(resp);
      const auto& rq = *static_cast<const wds_create_profile_req_msg_v01*>(req);
      if (rq.profile_type != WDS_PROFILE_TYPE_3GPP_V01) return fail(r.resp, QMI_ERR_INVALID_ARG_V01);
      // Takes the first free slot from 1 upward. If profiles 1–5 exist and 3 is deleted, the next
      // create gets 3. A full table fails with an internal error.
      for (size_t i = 1; i <= kProfiles; ++i) {
        if (q.profiles[i]) continue;
        wds_profile_settings_v01 fresh{};
        // A new profile starts with empty, valid strings and a valid PDP type of zero. The context
        // number stays invalid unless the request gives one.
        fresh.apn_name_valid = fresh.username_valid = fresh.password_valid = 1;
        fresh.pdp_type_valid = 1;
        merge(fresh, rq.settings);
        q.profiles[i] = fresh;
        r.profile.profile_type = WDS_PROFILE_TYPE_3GPP_V01;
        r.profile.profile_index = static_cast<uint8_t>(i);
        index = static_cast<int>(i);
        return;
      }
      return fail(r.resp, QMI_ERR_INTERNAL_V01);
    }
    case QMI_WDS_DELETE_PROFILE_REQ_V01: {
      if (!fits<wds_delete_profile_req_msg_v01>(req_len) || !fits<wds_delete_profile_resp_msg_v01>(resp_len)) return;
      auto& r = *static_cast<wds_delete_profile_resp_msg_v01*>(resp);
      index = profile_index(static_cast<const wds_delete_profile_req_msg_v01*>(req)->profile);
      if (index == 0 || !q.profiles[index]) return fail(r.resp, QMI_ERR_INVALID_PROFILE_V01);
      // The slot becomes free for the next create. Profile 1 can be deleted like any other.
      q.profiles[index].reset();
      return;
    }
    case QMI_WDS_MODIFY_PROFILE_SETTINGS_REQ_V01: {
      if (!fits<wds_modify_profile_settings_req_msg_v01>(req_len) ||
          !fits<wds_modify_profile_settings_resp_msg_v01>(resp_len)) {
        return;
      }
      auto& r = *static_cast<wds_modify_profile_settings_resp_msg_v01*>(resp);
      const auto& rq = *static_cast<const wds_modify_profile_settings_req_msg_v01*>(req);
      index = profile_index(rq.profile);
      if (index == 0 || !q.profiles[index]) return fail(r.resp, QMI_ERR_INVALID_PROFILE_V01);
      // Fields the request does not mark valid keep their stored values.
      merge(*q.profiles[index], rq.settings);
      return;
    }
    default:
      fail(*static_cast<qmi_response_type_v01*>(resp), QMI_ERR_MALFORMED_MSG_V01);
  }
}

// ---- UIM -------------------------------------------------------------------

struct SimView {
  // The card as the file and the PIN changes describe it, rebuilt for each UIM request.
  int card_state;
  int pin_state;
  int pin_retries;
  int puk_retries;
  std::string pin;
  std::string puk;
};

// Under mutex.
std::optional<SimView> sim_view(const modem_ini::State& st, const PinChanges& changes) {
  // Without the file there is no card view, and every UIM request fails as not ready.
  if (!st.present()) return std::nullopt;
  SimView v{};
  // Without a Sim key the card is there when its ICCID is readable.
  const auto sim_key = st.text("Sim");
  // Without a Sim key there is a card only when Iccid is 1–20 digits.
  if (!sim_key && !st.digits("Iccid", 20)) return std::nullopt;
  const std::string sim = sim_key.value_or("present");
  // Any Sim value other than these four gives no card view.
  if (sim == "absent") v.card_state = UIM_CARD_STATE_ABSENT_V01;
  else if (sim == "busy") v.card_state = UIM_CARD_STATE_BUSY_V01;
  else if (sim == "error") v.card_state = UIM_CARD_STATE_ERROR_V01;
  else if (sim == "present") v.card_state = UIM_CARD_STATE_PRESENT_V01;
  else return std::nullopt;
  // Each value comes from the PIN changes first, then the file, then a default: PIN disabled, 3
  // PIN retries, 10 PUK retries, PIN "1234". Out-of-range file values also fall back to the
  // default.
  v.pin_state = changes.state.value_or(static_cast<int>(st.number("PinState", 0, 5).value_or(UIM_PIN_STATE_DISABLED_V01)));
  v.pin_retries = changes.pin_retries.value_or(static_cast<int>(st.number("PinRetries", 0, 3).value_or(3)));
  v.puk_retries = changes.puk_retries.value_or(static_cast<int>(st.number("PukRetries", 0, 10).value_or(10)));
  v.pin = changes.pin.value_or(st.text("Pin").value_or("1234"));
  // No operation changes the PUK, so it always comes from the file or the default.
  v.puk = st.text("Puk").value_or("12345678");
  return v;
}

std::string pin_text(const uim_pin_value_type_v01& p) {
  // The length is capped at QMI_UIM_PIN_MAX_V01, so a length beyond the array never reads past it.
  return std::string(p.pin_value, std::min<size_t>(p.pin_value_len, QMI_UIM_PIN_MAX_V01));
}

bool is_path(const uim_file_id_type_v01& f, std::initializer_list<uint16_t> dirs) {
  // Each directory is stored low byte first. {0x3F00, 0x7FFF} must arrive as bytes 00 3F FF 7F
  // with path_len 4. A different length, or one beyond the array, fails.
  if (f.path_len != dirs.size() * 2 || f.path_len > QMI_UIM_PATH_MAX_V01) return false;
  size_t i = 0;
  for (uint16_t d : dirs) {
    if (f.path[i] != (d & 0xFF) || f.path[i + 1] != (d >> 8)) return false;
    i += 2;
  }
  return true;
}

void uim_answer(unsigned msg_id, const void* req, unsigned req_len, void* resp, unsigned resp_len) {
  // The file is loaded before the lock is taken. The view is built under the lock because it reads
  // q.pin.
  const modem_ini::State st = modem_ini::load();
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  const auto sim = sim_view(st, q.pin);
  switch (msg_id) {
    case QMI_UIM_READ_TRANSPARENT_REQ_V01: {
      if (!fits<uim_read_transparent_req_msg_v01>(req_len) || !fits<uim_read_transparent_resp_msg_v01>(resp_len)) return;
      auto& r = *static_cast<uim_read_transparent_resp_msg_v01*>(resp);
      const auto& rq = *static_cast<const uim_read_transparent_req_msg_v01*>(req);
      // Reads need a card in the present state; busy, absent and error cards all answer not ready.
      if (!sim || sim->card_state != UIM_CARD_STATE_PRESENT_V01) return fail(r.resp, QMI_ERR_DEVICE_NOT_READY_V01);
      if (rq.session_information.session_type != UIM_SESSION_TYPE_PRIMARY_GW_V01) return fail(r.resp, QMI_ERR_INVALID_ARG_V01);
      std::optional<std::vector<uint8_t>> content;
      // EF ICCID (2FE2 under 3F00) and EF IMSI (6F07 under 3F00/7FFF) are the only files served.
      // Any other file or path, or a key that does not encode, gives file not found.
      if (rq.file_id.file_id == 0x2FE2 && is_path(rq.file_id, {0x3F00})) {
        content = modem_ini::iccid_file(st.text("Iccid").value_or(""));
      } else if (rq.file_id.file_id == 0x6F07 && is_path(rq.file_id, {0x3F00, 0x7FFF})) {
        content = modem_ini::imsi_file(st.text("Imsi").value_or(""));
      }
      if (!content) return fail(r.resp, QMI_ERR_SIM_FILE_NOT_FOUND_V01);
      r.card_result_valid = 1;
      // sw2 stays 0 from the memset, making the ISO 7816 success status 90 00.
      r.sw1 = 0x90;
      r.read_result_valid = 1;
      r.read_result.content_len = static_cast<uint32_t>(content->size());
      std::memcpy(r.read_result.content, content->data(), content->size());
      return;
    }
    case QMI_UIM_GET_CARD_STATUS_REQ_V01: {
      if (!fits<uim_get_card_status_resp_msg_v01>(resp_len)) return;
      auto& r = *static_cast<uim_get_card_status_resp_msg_v01*>(resp);
      if (!sim) return fail(r.resp, QMI_ERR_DEVICE_NOT_READY_V01);
      r.card_status_valid = 1;
      r.card.card_state = sim->card_state;
      // A card that is not present reports an unknown PIN state, but the retry counts are still
      // filled in.
      r.card.pin1.pin_state = sim->card_state == UIM_CARD_STATE_PRESENT_V01 ? sim->pin_state : UIM_PIN_STATE_UNKNOWN_V01;
      r.card.pin1.pin_retries = static_cast<uint8_t>(sim->pin_retries);
      r.card.pin1.puk_retries = static_cast<uint8_t>(sim->puk_retries);
      return;
    }
    case QMI_UIM_VERIFY_PIN_REQ_V01:
    case QMI_UIM_CHANGE_PIN_REQ_V01:
    case QMI_UIM_SET_PIN_PROTECTION_REQ_V01:
    case QMI_UIM_UNBLOCK_PIN_REQ_V01: {
      if (!fits<uim_pin_operation_resp_msg_v01>(resp_len)) return;
      auto& r = *static_cast<uim_pin_operation_resp_msg_v01*>(resp);
      if (!sim || sim->card_state != UIM_CARD_STATE_PRESENT_V01) return fail(r.resp, QMI_ERR_DEVICE_NOT_READY_V01);
      // Taken from the state before this operation, and used to choose the error code below.
      const bool blocked = sim->pin_state == UIM_PIN_STATE_BLOCKED_V01 ||
                           sim->pin_state == UIM_PIN_STATE_PERMANENTLY_BLOCKED_V01;
      bool ok = false;
      if (msg_id == QMI_UIM_UNBLOCK_PIN_REQ_V01) {
        if (!fits<uim_unblock_pin_req_msg_v01>(req_len)) return fail(r.resp, QMI_ERR_MALFORMED_MSG_V01);
        const auto& rq = *static_cast<const uim_unblock_pin_req_msg_v01*>(req);
        // The PUK must match, and the card must not be permanently blocked. Success sets the new
        // PIN and the verified state, and resets the counters to 3 and 10.
        ok = pin_text(rq.puk) == sim->puk && sim->pin_state != UIM_PIN_STATE_PERMANENTLY_BLOCKED_V01;
        if (ok) {
          q.pin.pin = pin_text(rq.new_pin);
          q.pin.state = UIM_PIN_STATE_ENABLED_VERIFIED_V01;
          q.pin.pin_retries = 3;
          q.pin.puk_retries = 10;
        } else {
          // Counts down from the current value and never goes below 0. With 1 PUK retry left, a
          // wrong PUK leaves 0 and the PIN permanently blocked. A permanently blocked card counts
          // even the right PUK as wrong.
          q.pin.puk_retries = std::max(0, sim->puk_retries - 1);
          if (*q.pin.puk_retries == 0) q.pin.state = UIM_PIN_STATE_PERMANENTLY_BLOCKED_V01;
        }
      } else {
        std::string given;
        // Each operation takes the PIN from its own request type. A request too short for that
        // type is answered as malformed.
        if (msg_id == QMI_UIM_VERIFY_PIN_REQ_V01 && fits<uim_verify_pin_req_msg_v01>(req_len)) {
          given = pin_text(static_cast<const uim_verify_pin_req_msg_v01*>(req)->pin);
        } else if (msg_id == QMI_UIM_CHANGE_PIN_REQ_V01 && fits<uim_change_pin_req_msg_v01>(req_len)) {
          given = pin_text(static_cast<const uim_change_pin_req_msg_v01*>(req)->old_pin);
        } else if (msg_id == QMI_UIM_SET_PIN_PROTECTION_REQ_V01 && fits<uim_set_pin_protection_req_msg_v01>(req_len)) {
          given = pin_text(static_cast<const uim_set_pin_protection_req_msg_v01*>(req)->pin);
        } else {
          return fail(r.resp, QMI_ERR_MALFORMED_MSG_V01);
        }
        // A blocked PIN rejects even the correct PIN, without counting down.
        ok = !blocked && given == sim->pin;
        if (ok) {
          // Any correct PIN restores the full 3 PIN retries.
          q.pin.pin_retries = 3;
          if (msg_id == QMI_UIM_CHANGE_PIN_REQ_V01) {
            q.pin.pin = pin_text(static_cast<const uim_change_pin_req_msg_v01*>(req)->new_pin);
          } else if (msg_id == QMI_UIM_SET_PIN_PROTECTION_REQ_V01) {
            q.pin.state = static_cast<const uim_set_pin_protection_req_msg_v01*>(req)->protection
                              ? UIM_PIN_STATE_ENABLED_VERIFIED_V01
                              : UIM_PIN_STATE_DISABLED_V01;
          } else if (sim->pin_state == UIM_PIN_STATE_ENABLED_NOT_VERIFIED_V01) {
            // Verifying moves only enabled-not-verified to verified; a disabled PIN stays
            // disabled.
            q.pin.state = UIM_PIN_STATE_ENABLED_VERIFIED_V01;
          }
        } else if (!blocked) {
          // Three wrong PINs from 3 retries leave 2, 1, then 0. At 0 the PIN is blocked and only
          // the PUK opens it.
          q.pin.pin_retries = std::max(0, sim->pin_retries - 1);
          if (*q.pin.pin_retries == 0) q.pin.state = UIM_PIN_STATE_BLOCKED_V01;
        }
      }
      // The code is PIN blocked only when the PIN was blocked before this call. The wrong PIN that
      // blocks it still reports an incorrect PIN.
      if (!ok) fail(r.resp, blocked ? QMI_ERR_PIN_BLOCKED_V01 : QMI_ERR_INCORRECT_PIN_V01);
      // Retry counts are returned on success and on failure. They come from changes made now, or
      // from the view when nothing changed.
      r.retries_left_valid = 1;
      r.verify_left = static_cast<uint8_t>(q.pin.pin_retries.value_or(sim->pin_retries));
      r.unblock_left = static_cast<uint8_t>(q.pin.puk_retries.value_or(sim->puk_retries));
      return;
    }
    default:
      fail(*static_cast<qmi_response_type_v01*>(resp), QMI_ERR_MALFORMED_MSG_V01);
  }
}

// ---- DMS -------------------------------------------------------------------

void dms_answer(unsigned msg_id, void* resp, unsigned resp_len) {
  // Needs no shared state, so no lock is taken.
  const modem_ini::State st = modem_ini::load();
  switch (msg_id) {
    case QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01: {
      if (!fits<dms_get_device_serial_numbers_resp_msg_v01>(resp_len)) return;
      auto& r = *static_cast<dms_get_device_serial_numbers_resp_msg_v01*>(resp);
      // Fails only when all three identifiers are missing. Each one present is marked valid and
      // copied.
      if (!st.text("Imei") && !st.text("Meid") && !st.text("Esn")) return fail(r.resp, QMI_ERR_INFO_UNAVAILABLE_V01);
      if (const auto v = st.text("Imei")) r.imei_valid = 1, copy_text(r.imei, *v);
      if (const auto v = st.text("Meid")) r.meid_valid = 1, copy_text(r.meid, *v);
      if (const auto v = st.text("Esn")) r.esn_valid = 1, copy_text(r.esn, *v);
      return;
    }
    case QMI_DMS_GET_SW_VERSION_REQ_V01: {
      if (!fits<dms_get_sw_version_resp_msg_v01>(resp_len)) return;
      auto& r = *static_cast<dms_get_sw_version_resp_msg_v01*>(resp);
      const auto v = st.text("FwVersion");
      if (!v) return fail(r.resp, QMI_ERR_INFO_UNAVAILABLE_V01);
      copy_text(r.sw_version, *v);
      return;
    }
    default:
      fail(*static_cast<qmi_response_type_v01*>(resp), QMI_ERR_MALFORMED_MSG_V01);
  }
}

// The indication of the serving system to one NAS client.
void indicate_serving_system(qmi_client_type handle, qmi_client_ind_cb cb, void* data, const modem_ini::State& st) {
  nas_serving_system_ind_msg_v01 ind{};
  // Uses the same record as the serving-system request. Without a usable RegState, nothing is
  // sent.
  if (!serving_system(st, ind.serving_system)) return;
  // The raw record is the indication's bytes, which qmi_client_message_decode copies back. The
  // task keeps its own copy, because the callback runs after this function has returned.
  std::vector<unsigned char> bytes(sizeof ind);
  std::memcpy(bytes.data(), &ind, sizeof ind);
  post([handle, cb, data, bytes]() mutable {
    cb(handle, QMI_NAS_SERVING_SYSTEM_IND_MSG_V01, bytes.data(), static_cast<unsigned>(bytes.size()), data);
  });
}

struct NasClient {
  // What a NAS client's indications need, copied out so that they can be posted without the mutex
  // held.
  qmi_client_type handle;
  qmi_client_ind_cb cb;
  void* data;
};

// Skips notifier handles, released clients and clients without an indication callback.
std::vector<NasClient> open_nas_clients() {
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  std::vector<NasClient> out;
  for (size_t i = 0; i < q.clients.size(); ++i) {
    const Client& c = q.clients[i];
    if (c.service == kNas && !c.notifier && !c.released && c.ind_cb != nullptr) {
      out.push_back({reinterpret_cast<qmi_client_type>(static_cast<uintptr_t>(i + 1)), c.ind_cb, c.ind_data});
    }
  }
  return out;
}

// Every rewrite of modem.ini is indicated to every NAS client; the SDK
// filters the repeats. Started with the first NAS client, so that loading
// the library starts no thread.
void watch_for_nas() {
  // call_once registers the watcher a single time, even when several NAS clients open at once.
  static std::once_flag once;
  std::call_once(once, [] {
    // Each file change goes to every open NAS client, even when the serving system is unchanged.
    on_file_changed([](const modem_ini::State& st) {
      for (const NasClient& c : open_nas_clients()) indicate_serving_system(c.handle, c.cb, c.data, st);
    });
  });
}

}  // namespace

// Clients and profiles stay. Clearing the PIN changes makes the file's PIN values apply again.
void qmi_reset() {
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  q.inits.clear();
  q.failing_inits.clear();
  q.pin = {};
}

void qmi_reset_profiles() {
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  q.reset_profiles();
}

void qmi_fail_next_inits(int service, int count) {
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  // Replaces any remaining count instead of adding to it.
  q.failing_inits[service] = count;
}

int qmi_client_inits(int service) {
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  // operator[] records a zero for a service never opened.
  return q.inits[service];
}

void qmi_raise_error(int service, qmi_client_error_type error) {
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  for (size_t i = 0; i < q.clients.size(); ++i) {
    const Client& c = q.clients[i];
    // Skips other services, notifier handles, released clients and clients without an error
    // callback. The callbacks are posted rather than called while the mutex is held.
    if (c.service != service || c.notifier || c.released || c.err_cb == nullptr) continue;
    const auto handle = reinterpret_cast<qmi_client_type>(static_cast<uintptr_t>(i + 1));
    post([cb = c.err_cb, data = c.err_data, handle, error] { cb(handle, error, data); });
  }
}

void qmi_deliver_indication(int service, unsigned msg_id, std::vector<unsigned char> bytes) {
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  for (size_t i = 0; i < q.clients.size(); ++i) {
    const Client& c = q.clients[i];
    if (c.service != service || c.notifier || c.released || c.ind_cb == nullptr) continue;
    const auto handle = reinterpret_cast<qmi_client_type>(static_cast<uintptr_t>(i + 1));
    // Each posted task owns its own copy of the bytes.
    post([cb = c.ind_cb, data = c.ind_data, handle, msg_id, bytes]() mutable {
      cb(handle, msg_id, bytes.data(), static_cast<unsigned>(bytes.size()), data);
    });
  }
}

void qmi_set_profile(int index, std::optional<int> pdp_context) {
  // Indexes outside 1..24 are ignored. An empty pdp_context empties the slot.
  if (index < 1 || index > static_cast<int>(kProfiles)) return;
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  if (!pdp_context) {
    q.profiles[index].reset();
    return;
  }
  // An existing profile keeps its APN and credentials and changes only its context. A new one
  // starts zeroed, with its strings and PDP type marked valid.
  wds_profile_settings_v01 p = q.profiles[index].value_or(wds_profile_settings_v01{});
  p.pdp_context_number_valid = 1;
  p.pdp_context_number = static_cast<uint8_t>(*pdp_context);
  p.apn_name_valid = p.username_valid = p.password_valid = p.pdp_type_valid = 1;
  q.profiles[index] = p;
}

std::optional<wds_profile_settings_v01> qmi_profile(int index) {
  if (index < 1 || index > static_cast<int>(kProfiles)) return std::nullopt;
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  return q.profiles[index];
}

}  // namespace telhub::platform::substitute

using namespace telhub::platform::substitute;

extern "C" {

// Each service's object is handed out only after lookup's version check.
qmi_idl_service_object_type wds_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t library) noexcept {
  return lookup(g_wds, major, minor, library);
}
qmi_idl_service_object_type nas_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t library) noexcept {
  return lookup(g_nas, major, minor, library);
}
qmi_idl_service_object_type uim_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t library) noexcept {
  return lookup(g_uim, major, minor, library);
}
qmi_idl_service_object_type dms_get_service_object_internal_v01(int32_t major, int32_t minor, int32_t library) noexcept {
  return lookup(g_dms, major, minor, library);
}

// Notifier handles share the numbering of ordinary clients, which is why find checks the notifier
// flag.
qmi_client_error_type qmi_client_notifier_init(qmi_idl_service_object_type service_obj, qmi_client_os_params*,
                                               qmi_client_type* user_handle) noexcept {
  if (service_obj == nullptr || user_handle == nullptr) return QMI_CLIENT_PARAM_ERR;
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  Client c;
  c.service = service_obj->service;
  c.notifier = true;
  *user_handle = q.add(c);
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_register_notify_cb(qmi_client_type user_handle, qmi_client_notify_cb notify_cb,
                                                    void* notify_cb_data) noexcept {
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  Client* c = q.find(user_handle);
  // Only notifier handles with a callback are accepted. Released notifiers are still accepted.
  if (c == nullptr || !c->notifier || notify_cb == nullptr) return QMI_CLIENT_PARAM_ERR;
  // The service is up: say so once, as the library does when it finds it.
  const int service = c->service;
  // Any service other than WDS, NAS or UIM is announced with the DMS object.
  qmi_idl_service_object* object = service == kWds ? &g_wds : service == kNas ? &g_nas : service == kUim ? &g_uim : &g_dms;
  // Each registration posts one service-count increase.
  post([notify_cb, notify_cb_data, user_handle, object] {
    notify_cb(user_handle, object, QMI_CLIENT_SERVICE_COUNT_INC, notify_cb_data);
  });
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type service_obj, uint32_t instance_id,
                                               qmi_client_ind_cb ind_cb, void* ind_cb_data, qmi_client_os_params*,
                                               uint32_t, qmi_client_type* user_handle) noexcept {
  if (service_obj == nullptr || user_handle == nullptr) return QMI_CLIENT_PARAM_ERR;
  // Only the default instance is served: QMI_CLIENT_INSTANCE_ANY or 0.
  if (instance_id != QMI_CLIENT_INSTANCE_ANY && instance_id != 0) return QMI_CLIENT_PARAM_ERR;
  Qmi& q = qmi();
  qmi_client_type handle;
  {
    std::lock_guard lock(q.mutex);
    // Each failed opening uses up one count. It adds no client and is not counted in inits.
    int& failing = q.failing_inits[service_obj->service];
    if (failing > 0) {
      --failing;
      return QMI_TIMEOUT_ERR;
    }
    Client c;
    c.service = service_obj->service;
    c.ind_cb = ind_cb;
    c.ind_data = ind_cb_data;
    handle = q.add(c);
    ++q.inits[service_obj->service];
  }
  *user_handle = handle;
  if (service_obj->service == kNas && ind_cb != nullptr) {
    watch_for_nas();
    indicate_serving_system(handle, ind_cb, ind_cb_data, telhub::platform::modem_ini::load());
  }
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_register_error_cb(qmi_client_type user_handle, qmi_client_error_cb err_cb,
                                                   void* err_cb_data) noexcept {
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  Client* c = q.find(user_handle);
  // A null err_cb is stored as given; qmi_raise_error later skips it.
  if (c == nullptr || c->notifier || c->released) return QMI_CLIENT_INVALID_CLNT;
  c->err_cb = err_cb;
  c->err_data = err_cb_data;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type user_handle, unsigned int msg_id, void* req,
                                               unsigned int req_len, void* resp, unsigned int resp_len,
                                               unsigned int timeout_msecs) noexcept {
  int service = 0;
  {
    Qmi& q = qmi();
    std::lock_guard lock(q.mutex);
    Client* c = q.find(user_handle);
    // Only the lookup happens under the lock. The WDS and UIM handlers take the lock themselves,
    // so it must not be held here.
    if (c == nullptr || c->notifier || c->released) return QMI_CLIENT_INVALID_CLNT;
    service = c->service;
  }
  // Every handler can write an error into the header, so resp must hold at least the header.
  if (resp == nullptr || resp_len < sizeof(qmi_response_type_v01) || (req == nullptr && req_len != 0)) {
    return QMI_CLIENT_PARAM_ERR;
  }
  // Every optional field reads as not valid, and every count as zero, unless a handler sets it.
  std::memset(resp, 0, resp_len);
  int index = -1;
  switch (service) {
    case kNas: nas_answer(msg_id, req, req_len, resp, resp_len); break;
    case kWds: wds_answer(msg_id, req, req_len, resp, resp_len, index); break;
    case kUim: uim_answer(msg_id, req, req_len, resp, resp_len); break;
    case kDms: dms_answer(msg_id, resp, resp_len); break;
    default: return QMI_SERVICE_ERR;
  }
  // Recorded only after an answer, including failed answers. index is -1 for services other than
  // WDS.
  note_request(service, msg_id, timeout_msecs, index);
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_release(qmi_client_type user_handle) noexcept {
  Qmi& q = qmi();
  std::lock_guard lock(q.mutex);
  Client* c = q.find(user_handle);
  // A second release of the same handle is refused. The entry stays so that the handle number
  // remains taken.
  if (c == nullptr || c->released) return QMI_CLIENT_INVALID_CLNT;
  c->released = true;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_message_decode(qmi_client_type user_handle, qmi_idl_type_of_message_type kind,
                                                unsigned int message_id, const void* msg_buf,
                                                unsigned int msg_buf_len, void* c_struct, unsigned int c_struct_len) noexcept {
  int service = 0;
  {
    Qmi& q = qmi();
    std::lock_guard lock(q.mutex);
    Client* c = q.find(user_handle);
    // Released clients may still decode, unlike sending.
    if (c == nullptr || c->notifier) return QMI_CLIENT_INVALID_CLNT;
    service = c->service;
  }
  if (msg_buf == nullptr || c_struct == nullptr) return QMI_CLIENT_PARAM_ERR;
  // The only indication the SDK decodes; its bytes are the record itself.
  if (kind != QMI_IDL_INDICATION || service != kNas || message_id != QMI_NAS_SERVING_SYSTEM_IND_MSG_V01 ||
      msg_buf_len != sizeof(nas_serving_system_ind_msg_v01) || c_struct_len < sizeof(nas_serving_system_ind_msg_v01)) {
    return QMI_EXTENDED_ERR;
  }
  // The whole record is copied, since the indication's bytes are the record itself.
  std::memcpy(c_struct, msg_buf, msg_buf_len);
  return QMI_NO_ERR;
}

}  // extern "C"
