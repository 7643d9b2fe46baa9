/*
 * Wraps the QMI NAS service with one lazily opened client. That client serves the sys-info,
 * serving-system, signal-strength and cell-location requests, and its indication callback turns
 * serving-system indications into registration-change events. The handler and the last delivered
 * state are atomics shared between the caller's thread and the thread that runs indications. Each
 * request sends with the 6000-ms timeout and fails with -1 when either the transport or the
 * service result is not success.
 */
#include "zv_common_api/qmi/nas/src/zv_qmi_nas.hpp"

#include <atomic>
#include <memory>

#include "zv_common_api/qmi/zv_qmi_client.hpp"
#include "zv_common_api/zv_sdk.hpp"

namespace {

using namespace telhub::zv;

constexpr const char* kFile = "../../qmi/nas/src/zv_qmi_nas";

// Two open attempts, zv_qmi_nas_ind_cb for indications, no service notifier.
constexpr QmiServiceSpec kNasSpec{kFile, "zv_qmi_nas_init", "nas", nas_get_service_object_internal_v01,
                                  NAS_V01_IDL_MAJOR_VERS, NAS_V01_IDL_MINOR_VERS, 2, false, zv_qmi_nas_ind_cb,
                                  nullptr};

QmiClient& nas() {
  static QmiClient* client = new QmiClient(kNasSpec);
  return *client;
}

std::atomic<zv_nas_reg_state_handler_t> g_handler{nullptr};
// -1 is never a mapped state, so the first decoded state always differs from it and reaches the
// handler.
std::atomic<int> g_last_state{-1};

int reg_state_of(const nas_serving_system_type_v01& s) {
  // Values 1 to 4 pass through and anything else, for example 7, becomes 0. A registered state
  // whose roaming indicator is valid and on becomes 5.
  int state = s.registration_state >= 1 && s.registration_state <= 4 ? s.registration_state : 0;
  if (state == NAS_REGISTERED_V01 && s.roaming_indicator_valid && s.roaming_indicator == NAS_ROAMING_IND_ON_V01) {
    state = 5;
  }
  return state;
}

// One request: 0 when the transport and the service said yes.
int request(const char* what, unsigned msg_id, void* req, unsigned req_len, qmi_response_type_v01* resp,
            unsigned resp_len) {
  const int rc = nas().send(msg_id, req, req_len, resp, resp_len, kQmiTimeoutMs);
  if (rc != QMI_NO_ERR) {
    zv_ol_log(ZV_OL_LOG_ERROR, kFile, what, __LINE__, "qmi_client_send_msg_sync error: %d", rc);
    return -1;
  }
  if (resp->result != QMI_RESULT_SUCCESS_V01) {
    zv_ol_log(ZV_OL_LOG_ERROR, kFile, what, __LINE__, "result=%d, error=%d", resp->result, resp->error);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

void zv_qmi_nas_set_reg_state_handler(zv_nas_reg_state_handler_t handler) noexcept { g_handler.store(handler); }

int zv_qmi_nas_last_reg_state(void) noexcept { return g_last_state.load(); }

void zv_qmi_nas_ind_cb(qmi_client_type handle, unsigned int msg_id, void* buf, unsigned int len, void*) noexcept {
  if (msg_id != QMI_NAS_SERVING_SYSTEM_IND_MSG_V01) return;
  nas_serving_system_ind_msg_v01 ind{};
  const int rc = qmi_client_message_decode(handle, QMI_IDL_INDICATION, msg_id, buf, len, &ind, sizeof ind);
  if (rc != QMI_NO_ERR) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "Decode of Indication message returned error: %d\n", rc);
    return;
  }
  const zv_nas_reg_state_handler_t handler = g_handler.load();
  // Only what reaches a handler counts as delivered.
  if (handler == nullptr) return;
  const int state = reg_state_of(ind.serving_system);
  // exchange stores the new state and returns the old one in a single step. The same state
  // arriving twice in a row is therefore delivered once, even from two threads.
  if (g_last_state.exchange(state) == state) return;
  handler(state);
}

int zv_qmi_nas_get_sys_info(nas_get_sys_info_resp_msg_v01* resp) noexcept {
  if (resp == nullptr) return -1;
  *resp = {};
  return request("zv_qmi_nas_get_sys_info", QMI_NAS_GET_SYS_INFO_REQ_MSG_V01, nullptr, 0, &resp->resp, sizeof *resp);
}

int zv_qmi_nas_get_serving_system(nas_serving_system_type_v01* out) noexcept {
  if (out == nullptr) return -1;
  nas_get_serving_system_resp_msg_v01 resp{};
  // The full response stays local and only its serving-system record is copied out, and only on
  // success, so out is untouched on failure.
  if (request("zv_qmi_nas_get_serving_system", QMI_NAS_GET_SERVING_SYSTEM_REQ_MSG_V01, nullptr, 0, &resp.resp,
              sizeof resp) != 0) {
    return -1;
  }
  *out = resp.serving_system;
  return 0;
}

int zv_qmi_nas_get_signal_strength(nas_get_signal_strength_resp_msg_v01* resp) noexcept {
  if (resp == nullptr) return -1;
  *resp = {};
  nas_get_signal_strength_req_msg_v01 req{};
  // The mask asks the modem to include RSRP in the signal-strength answer.
  req.request_mask_valid = 1;
  req.request_mask = QMI_NAS_REQUEST_SIG_INFO_RSRP_MASK_V01;
  return request("zv_qmi_nas_get_signal_strength", QMI_NAS_GET_SIGNAL_STRENGTH_REQ_MSG_V01, &req, sizeof req,
                 &resp->resp, sizeof *resp);
}

int zv_qmi_nas_get_cell_location_info(nas_get_cell_location_info_resp_msg_v01* resp) noexcept {
  if (resp == nullptr) return -1;
  *resp = {};
  return request("zv_qmi_nas_get_cell_location_info", QMI_NAS_GET_CELL_LOCATION_INFO_REQ_MSG_V01, nullptr, 0,
                 &resp->resp, sizeof *resp);
}

}  // extern "C"
