// Module platform: the QMI client library's place. The vendor library is not
// part of this build, so every service reports itself unavailable: the SDK
// then fails its calls as it does on a module whose modem is not up. Linking
// the vendor library instead of this file restores the real services.
#include "platform/qmi.hpp"

struct qmi_idl_service_object {
  int service;
};

namespace {
qmi_idl_service_object g_wds{0x01}, g_dms{0x02}, g_nas{0x03}, g_uim{0x0B};
}  // namespace

extern "C" {

qmi_idl_service_object_type wds_get_service_object_internal_v01(int32_t, int32_t, int32_t) noexcept { return &g_wds; }
qmi_idl_service_object_type nas_get_service_object_internal_v01(int32_t, int32_t, int32_t) noexcept { return &g_nas; }
qmi_idl_service_object_type uim_get_service_object_internal_v01(int32_t, int32_t, int32_t) noexcept { return &g_uim; }
qmi_idl_service_object_type dms_get_service_object_internal_v01(int32_t, int32_t, int32_t) noexcept { return &g_dms; }

qmi_client_error_type qmi_client_notifier_init(qmi_idl_service_object_type, qmi_client_os_params*,
                                               qmi_client_type* user_handle) noexcept {
  if (user_handle != nullptr) *user_handle = nullptr;
  return QMI_SERVICE_ERR;
}
qmi_client_error_type qmi_client_register_notify_cb(qmi_client_type, qmi_client_notify_cb, void*) noexcept {
  return QMI_SERVICE_ERR;
}
qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type, uint32_t, qmi_client_ind_cb, void*,
                                               qmi_client_os_params*, uint32_t, qmi_client_type* user_handle) noexcept {
  if (user_handle != nullptr) *user_handle = nullptr;
  return QMI_SERVICE_ERR;
}
qmi_client_error_type qmi_client_register_error_cb(qmi_client_type, qmi_client_error_cb, void*) noexcept {
  return QMI_SERVICE_ERR;
}
qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type, unsigned int, void*, unsigned int, void*,
                                               unsigned int, unsigned int) noexcept {
  return QMI_SERVICE_ERR;
}
qmi_client_error_type qmi_client_release(qmi_client_type) noexcept { return QMI_SERVICE_ERR; }
qmi_client_error_type qmi_client_message_decode(qmi_client_type, qmi_idl_type_of_message_type, unsigned int,
                                                const void*, unsigned int, void*, unsigned int) noexcept {
  return QMI_SERVICE_ERR;
}

}  // extern "C"
