/*
 * Reads the device serial numbers and the software version from the QMI DMS service through one
 * shared QmiClient built from kDmsSpec. Each public call zeroes the caller's response first.
 * request() then checks that the client can be opened and sends a request with no payload under
 * the 10000-ms DMS timeout. A transport or service failure becomes -1 with a log line. The
 * notifier callback only logs the service count going up or down.
 */
#include "zv_common_api/qmi/dms/src/zv_qmi_dms.hpp"

#include "zv_common_api/qmi/zv_qmi_client.hpp"
#include "zv_common_api/zv_sdk.hpp"

namespace {

using namespace telhub::zv;

constexpr const char* kFile = "../../qmi/dms/src/zv_qmi_dms";

// Three open attempts, the DMS retry and failure texts, no indication callback and this file's
// notifier. QmiClient keeps a reference to this spec, which has static storage and so lasts as
// long as the client.
constexpr QmiServiceSpec kDmsSpec{kFile, "zv_qmi_dms_init", "dms", dms_get_service_object_internal_v01,
                                  DMS_V01_IDL_MAJOR_VERS, DMS_V01_IDL_MINOR_VERS, 3, true, nullptr,
                                  zv_qmi_dms_notify_cb};

QmiClient& dms() {
  // Built on the first call, which C++ static initialisation makes thread-safe, and never deleted.
  static QmiClient* client = new QmiClient(kDmsSpec);
  return *client;
}

int request(unsigned msg_id, qmi_response_type_v01* resp, unsigned resp_len, const char* function) {
  // Checked first so that a client that cannot be opened gets its own log text. send() calls get()
  // again, which only returns the open handle.
  if (dms().get() == nullptr) {
    zv_ol_log(ZV_OL_LOG_ERROR, kFile, function, __LINE__, "[DMS]qmi_dms_init failed.");
    return -1;
  }
  const int rc = dms().send(msg_id, nullptr, 0, resp, resp_len, kDmsTimeoutMs);
  // When the transport fails, the transport code is logged in place of the service error.
  if (rc != QMI_NO_ERR || resp->result != QMI_RESULT_SUCCESS_V01) {
    zv_ol_log(ZV_OL_LOG_ERROR, kFile, function, __LINE__, "[DMS]qmi get sw_version error:%d",
              rc != QMI_NO_ERR ? rc : resp->error);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int zv_qmi_dms_get_serial_numbers(dms_get_device_serial_numbers_resp_msg_v01* resp) noexcept {
  if (resp == nullptr) return -1;
  *resp = {};
  return request(QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01, &resp->resp, sizeof *resp, __func__);
}

int zv_qmi_dms_get_sw_version(dms_get_sw_version_resp_msg_v01* resp) noexcept {
  if (resp == nullptr) return -1;
  *resp = {};
  return request(QMI_DMS_GET_SW_VERSION_REQ_V01, &resp->resp, sizeof *resp, __func__);
}

void zv_qmi_dms_notify_cb(qmi_client_type, qmi_idl_service_object_type, qmi_client_notify_event_type event,
                          void*) noexcept {
  if (event == QMI_CLIENT_SERVICE_COUNT_INC) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "QMI dms service is back up.");
  } else if (event == QMI_CLIENT_SERVICE_COUNT_DEC) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "QMI dms service is down.");
  }
}

}  // extern "C"
