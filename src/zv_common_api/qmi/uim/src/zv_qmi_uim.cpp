/*
 * Carries SIM card operations over the QMI UIM service: transparent file reads, card status, and
 * the PIN1 verify, change, protection and unblock requests, all on the primary GW provisioning
 * session. One lazily opened client serves every call with the 6000-ms timeout. pin_value packs
 * PIN texts into the service's length-plus-bytes form. pin_operation sends any PIN request and
 * reads the shared PIN response, logging the retries left when the card refuses.
 */
#include "zv_common_api/qmi/uim/src/zv_qmi_uim.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "zv_common_api/qmi/zv_qmi_client.hpp"
#include "zv_common_api/zv_sdk.hpp"

namespace {

using namespace telhub::zv;

constexpr const char* kFile = "../../qmi/uim/src/zv_qmi_uim";

// Two open attempts, no indication or notifier callbacks.
constexpr QmiServiceSpec kUimSpec{kFile, "zv_qmi_uim_init", "uim", uim_get_service_object_internal_v01,
                                  UIM_V01_IDL_MAJOR_VERS, UIM_V01_IDL_MINOR_VERS, 2, false, nullptr, nullptr};

QmiClient& uim() {
  static QmiClient* client = new QmiClient(kUimSpec);
  return *client;
}

uim_session_information_type_v01 primary_gw() {
  uim_session_information_type_v01 s{};
  s.session_type = UIM_SESSION_TYPE_PRIMARY_GW_V01;
  return s;
}

// text must not be null, as strnlen is called on it unchecked. Text longer than
// QMI_UIM_PIN_MAX_V01 is cut to that many bytes, and no terminator is copied.
uim_pin_value_type_v01 pin_value(const char* text) {
  uim_pin_value_type_v01 v{};
  v.pin_value_len = static_cast<uint32_t>(::strnlen(text, QMI_UIM_PIN_MAX_V01));
  std::memcpy(v.pin_value, text, v.pin_value_len);
  return v;
}

// Serves every request type whose answer is uim_pin_operation_resp_msg_v01; req is sent with its
// full struct size.
template <typename Request>
int pin_operation(unsigned msg_id, Request& req, const char* function) {
  uim_pin_operation_resp_msg_v01 resp{};
  const int rc = uim().send(msg_id, &req, sizeof req, &resp, sizeof resp, kQmiTimeoutMs);
  if (rc != QMI_NO_ERR) {
    zv_ol_log(ZV_OL_LOG_ERROR, kFile, function, __LINE__, "qmi_client_send_msg_sync error: %d", rc);
    return -1;
  }
  if (resp.resp.result != QMI_RESULT_SUCCESS_V01) {
    zv_ol_log(ZV_OL_LOG_ERROR, kFile, function, __LINE__, "result=%d, error=%d, verify_left=%d, unblock_left=%d",
              resp.resp.result, resp.resp.error, resp.verify_left, resp.unblock_left);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int zv_qmi_uim_read_transparent(uint16_t file_id, const uint16_t* path, size_t path_len, uint8_t* content,
                                size_t size) noexcept try {
  // path_len counts 16-bit file ids, and each takes two bytes of the request path, so it may be at
  // most half of QMI_UIM_PATH_MAX_V01. A null path is accepted only with length zero.
  if (content == nullptr || (path == nullptr && path_len != 0) || path_len * 2 > QMI_UIM_PATH_MAX_V01) return -1;
  uim_read_transparent_req_msg_v01 req{};
  req.session_information = primary_gw();
  req.file_id.file_id = file_id;
  req.file_id.path_len = static_cast<uint32_t>(path_len * 2);
  for (size_t i = 0; i < path_len; ++i) {
    // Each id is stored low byte first, so 0x3F00 becomes the bytes 0x00, 0x3F.
    req.file_id.path[2 * i] = static_cast<uint8_t>(path[i] & 0xFF);
    req.file_id.path[2 * i + 1] = static_cast<uint8_t>(path[i] >> 8);
  }
  // Heap-allocated and value-initialised, so zeroed. A bad_alloc here is caught by the
  // function-try-block and returns -1.
  auto resp = std::make_unique<uim_read_transparent_resp_msg_v01>();
  const int rc = uim().send(QMI_UIM_READ_TRANSPARENT_REQ_V01, &req, sizeof req, resp.get(), sizeof *resp, kQmiTimeoutMs);
  if (rc != QMI_NO_ERR || resp->resp.result != QMI_RESULT_SUCCESS_V01) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "qmi_uim_get_rssi error: qmi_error is %d\n", rc != QMI_NO_ERR ? rc : resp->resp.error);
    return -1;
  }
  // A read that returns no bytes counts as a failure.
  if (!resp->read_result_valid || resp->read_result.content_len == 0) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "eap_proxy: IMSI read failure read_result_valid = %d\n", resp->read_result_valid);
    return -1;
  }
  // The copy is bounded by the reported length, the response buffer and the caller's size. For
  // example, 10 reported bytes into a 64-byte buffer copy 10. The return is the copied count, not
  // the file length.
  const size_t n = std::min<size_t>({resp->read_result.content_len, QMI_UIM_CONTENT_TRANSPARENT_MAX_V01, size});
  std::memcpy(content, resp->read_result.content, n);
  return static_cast<int>(n);
} catch (...) {
  return -1;
}

int zv_qmi_uim_get_card_status(uim_get_card_status_resp_msg_v01* resp) noexcept {
  if (resp == nullptr) return -1;
  *resp = {};
  const int rc = uim().send(QMI_UIM_GET_CARD_STATUS_REQ_V01, nullptr, 0, resp, sizeof *resp, kQmiTimeoutMs);
  // A success without a valid card_status also fails, so after a 0 return the caller may read
  // resp->card.
  if (rc != QMI_NO_ERR || resp->resp.result != QMI_RESULT_SUCCESS_V01 || !resp->card_status_valid) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get card status error: %d", rc != QMI_NO_ERR ? rc : resp->resp.error);
    return -1;
  }
  return 0;
}

int zv_qmi_uim_verify_pin(const char* pin) noexcept {
  uim_verify_pin_req_msg_v01 req{};
  req.session_information = primary_gw();
  req.pin_id = UIM_PIN_ID_PIN_1_V01;
  req.pin = pin_value(pin);
  return pin_operation(QMI_UIM_VERIFY_PIN_REQ_V01, req, __func__);
}

int zv_qmi_uim_change_pin(const char* old_pin, const char* new_pin) noexcept {
  uim_change_pin_req_msg_v01 req{};
  req.session_information = primary_gw();
  req.pin_id = UIM_PIN_ID_PIN_1_V01;
  req.old_pin = pin_value(old_pin);
  req.new_pin = pin_value(new_pin);
  return pin_operation(QMI_UIM_CHANGE_PIN_REQ_V01, req, __func__);
}

int zv_qmi_uim_set_pin_protection(const char* pin, int on) noexcept {
  uim_set_pin_protection_req_msg_v01 req{};
  req.session_information = primary_gw();
  req.pin_id = UIM_PIN_ID_PIN_1_V01;
  // Any non-zero on enables protection.
  req.protection = on ? 1 : 0;
  req.pin = pin_value(pin);
  return pin_operation(QMI_UIM_SET_PIN_PROTECTION_REQ_V01, req, __func__);
}

int zv_qmi_uim_unblock_pin(const char* puk, const char* new_pin) noexcept {
  uim_unblock_pin_req_msg_v01 req{};
  req.session_information = primary_gw();
  req.pin_id = UIM_PIN_ID_PIN_1_V01;
  req.puk = pin_value(puk);
  req.new_pin = pin_value(new_pin);
  return pin_operation(QMI_UIM_UNBLOCK_PIN_REQ_V01, req, __func__);
}

}  // extern "C"
