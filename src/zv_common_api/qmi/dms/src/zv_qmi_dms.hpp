#pragma once
// Module SDK: identities and software version through the QMI DMS service
// (10000-ms requests; the client is tried three times, 1 s apart).
#include "platform/qmi.hpp"

extern "C" {

// 0 on success; -1 when the client could not be opened ("[DMS]qmi_dms_init
// failed.") or the request failed ("[DMS]qmi get sw_version error:%d").
int zv_qmi_dms_get_serial_numbers(dms_get_device_serial_numbers_resp_msg_v01* resp) noexcept;
int zv_qmi_dms_get_sw_version(dms_get_sw_version_resp_msg_v01* resp) noexcept;

// The service notifier: only logs the service coming and going.
void zv_qmi_dms_notify_cb(qmi_client_type handle, qmi_idl_service_object_type service,
                          qmi_client_notify_event_type event, void* data) noexcept;

}  // extern "C"
