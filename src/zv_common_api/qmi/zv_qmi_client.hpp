#pragma once
// One QMI service client of the module SDK, opened on first use and kept
// (Parts 5.3 and 5.4): the service object looked up, a notifier created, the
// client created for any instance (0xffff) with a 4-second wait, tried again
// after 1 s (DMS: three attempts), and an error callback registered that
// releases the client, so that the next call opens a new one.
#include <mutex>

#include "platform/qmi.hpp"

namespace telhub::zv {

struct QmiServiceSpec {
  const char* source_file;  // the Part's source-file text for zv_ol_log
  const char* init_function;  // the function name its open messages carry
  const char* name;         // "nas", "wds", "uim", "dms"
  qmi_idl_service_object_type (*service_object)(int32_t, int32_t, int32_t);
  int32_t major;
  int32_t minor;
  int attempts;                     // 2, or 3 for DMS
  bool dms_texts;                   // DMS's own retry and failure texts
  qmi_client_ind_cb ind_cb;         // indications, or nullptr
  qmi_client_notify_cb notify_cb;   // service up/down, or nullptr
};

inline constexpr unsigned kQmiTimeoutMs = 6000;
inline constexpr unsigned kDmsTimeoutMs = 10000;
inline constexpr unsigned kClientWaitMs = 4000;

class QmiClient {
 public:
  explicit constexpr QmiClient(const QmiServiceSpec& service) : spec_(service) {}
  QmiClient(const QmiClient&) = delete;
  QmiClient& operator=(const QmiClient&) = delete;

  // The open client, opened now when there is none; nullptr when it cannot be.
  qmi_client_type get();
  // Sends one request on the client (opened first when needed): the
  // transport result, QMI_CLIENT_INVALID_CLNT when no client could be opened.
  qmi_client_error_type send(unsigned msg_id, void* req, unsigned req_len, void* resp, unsigned resp_len,
                             unsigned timeout_ms);
  // True when a client is open (tests).
  bool is_open();

 private:
  static void on_error(qmi_client_type handle, qmi_client_error_type error, void* self);
  const QmiServiceSpec& spec_;
  std::mutex mutex_;
  qmi_client_type client_ = nullptr;
  qmi_client_type notifier_ = nullptr;
};

}  // namespace telhub::zv
