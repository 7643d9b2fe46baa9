#pragma once
// Module SDK: the QMI NAS service (registration, signal, cells) and its
// serving-system indications.
#include "platform/qmi.hpp"

extern "C" {

typedef void (*zv_nas_reg_state_handler_t)(int state);

// Stores the registration-change handler (before the client opens, so that
// the state indicated at the opening reaches it).
void zv_qmi_nas_set_reg_state_handler(zv_nas_reg_state_handler_t handler) noexcept;
// The last registration state delivered to the handler; -1 before the first.
int zv_qmi_nas_last_reg_state(void) noexcept;

// Indication callback of the NAS client: decodes a serving-system
// indication and hands a state different from the last one delivered to the
// handler (registration states 1–4 as they are, others 0, registered while
// roaming 5).
void zv_qmi_nas_ind_cb(qmi_client_type handle, unsigned int msg_id, void* buf, unsigned int len, void* data) noexcept;

// The network requests; each 0 on success, -1 on failure.
int zv_qmi_nas_get_sys_info(nas_get_sys_info_resp_msg_v01* resp) noexcept;
int zv_qmi_nas_get_serving_system(nas_serving_system_type_v01* out) noexcept;
int zv_qmi_nas_get_signal_strength(nas_get_signal_strength_resp_msg_v01* resp) noexcept;
int zv_qmi_nas_get_cell_location_info(nas_get_cell_location_info_resp_msg_v01* resp) noexcept;

}  // extern "C"
