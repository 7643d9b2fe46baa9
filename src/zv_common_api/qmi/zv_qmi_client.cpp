/*
 * Opens a QMI service client on demand and keeps it until the service reports an error. get() runs
 * under the mutex: it looks up the service object, creates the notifier once and keeps it across
 * reopenings, and tries client creation up to spec_.attempts times, one second apart. On success
 * it registers on_error. send() goes through get() for every request. on_error clears the stored
 * handle under the lock before releasing it, so the next get() opens a new client.
 */
#include "zv_common_api/qmi/zv_qmi_client.hpp"

#include <chrono>

#include "common/zv_ol_log.hpp"
#include "platform/clock.hpp"

namespace telhub::zv {

qmi_client_type QmiClient::get() {
  std::lock_guard lock(mutex_);
  // The lock makes concurrent first calls create a single client; later calls return the stored
  // handle at once.
  if (client_ != nullptr) return client_;
  const char* file = spec_.source_file;
  const char* fn = spec_.init_function;

  qmi_idl_service_object_type service = spec_.service_object(spec_.major, spec_.minor, QMI_IDL_LIB_ENCDEC_VERSION);
  if (service == nullptr) {
    zv_ol_log(ZV_OL_LOG_ERROR, file, fn, __LINE__, "%s get_service_object failed.", spec_.name);
    return nullptr;
  }
  // The notifier survives client reopenings. When its init fails it is reset to null, so a later
  // call tries again.
  if (notifier_ == nullptr) {
    qmi_client_os_params os_params{};
    const qmi_client_error_type rc = qmi_client_notifier_init(service, &os_params, &notifier_);
    if (rc != QMI_NO_ERR) {
      notifier_ = nullptr;
      zv_ol_log(ZV_OL_LOG_ERROR, file, fn, __LINE__, "qmi_client_notifier_init error: %d", rc);
      return nullptr;
    }
    if (spec_.notify_cb != nullptr) qmi_client_register_notify_cb(notifier_, spec_.notify_cb, nullptr);
  }

  qmi_client_error_type rc = QMI_INTERNAL_ERR;
  for (int attempt = 1; attempt <= spec_.attempts; ++attempt) {
    qmi_client_os_params os_params{};
    qmi_client_type client = nullptr;
    // this is passed as the user data of the indication callback.
    rc = qmi_client_init_instance(service, QMI_CLIENT_INSTANCE_ANY, spec_.ind_cb, this, &os_params, kClientWaitMs,
                                  &client);
    if (rc == QMI_NO_ERR && client != nullptr) {
      client_ = client;
      break;
    }
    // No sleep after the last attempt.
    if (attempt == spec_.attempts) break;
    if (spec_.dms_texts) zv_ol_log(ZV_OL_LOG_WARNING, file, fn, __LINE__, "[DMS]-Init_instance Again : %d", attempt);
    platform::sleep_for(std::chrono::seconds(1));
  }
  if (client_ == nullptr) {
    if (spec_.dms_texts) {
      zv_ol_log(ZV_OL_LOG_ERROR, file, fn, __LINE__, "Init_instance failed. client_err:%d", rc);
    } else {
      zv_ol_log(ZV_OL_LOG_ERROR, file, fn, __LINE__, "qmi_client_init_instance error.");
    }
    return nullptr;
  }
  qmi_client_register_error_cb(client_, &QmiClient::on_error, this);
  return client_;
}

qmi_client_error_type QmiClient::send(unsigned msg_id, void* req, unsigned req_len, void* resp, unsigned resp_len,
                                      unsigned timeout_ms) {
  qmi_client_type client = get();
  if (client == nullptr) return QMI_CLIENT_INVALID_CLNT;
  return qmi_client_send_msg_sync(client, msg_id, req, req_len, resp, resp_len, timeout_ms);
}

bool QmiClient::is_open() {
  std::lock_guard lock(mutex_);
  return client_ != nullptr;
}

void QmiClient::on_error(qmi_client_type handle, qmi_client_error_type error, void* self) {
  auto* me = static_cast<QmiClient*>(self);
  {
    std::lock_guard lock(me->mutex_);
    // A handle that was already replaced or cleared is ignored, so one client is never released
    // twice.
    if (me->client_ != handle) return;
    me->client_ = nullptr;
  }
  qmi_client_release(handle);
  zv_ol_log(ZV_OL_LOG_WARNING, me->spec_.source_file, "client_error_cb", __LINE__,
            "QMI %s client released with err code: %d\n", me->spec_.name, error);
}

}  // namespace telhub::zv
