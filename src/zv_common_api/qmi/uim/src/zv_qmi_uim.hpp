#pragma once
// Module SDK: the SIM card through the QMI UIM service.
#include <cstddef>
#include <cstdint>

#include "platform/qmi.hpp"

extern "C" {

// Reads a transparent file of the primary GW provisioning session: file id
// and its directory path (file ids, outermost first). The content (at most
// size bytes) and its length; -1 on failure (logged).
int zv_qmi_uim_read_transparent(uint16_t file_id, const uint16_t* path, size_t path_len, uint8_t* content,
                                size_t size) noexcept;

// Card status; 0 or -1.
int zv_qmi_uim_get_card_status(uim_get_card_status_resp_msg_v01* resp) noexcept;

// PIN1 operations (texts of 4–8 characters, checked by the caller); 0 when
// the card accepted, -1 otherwise.
int zv_qmi_uim_verify_pin(const char* pin) noexcept;
int zv_qmi_uim_change_pin(const char* old_pin, const char* new_pin) noexcept;
int zv_qmi_uim_set_pin_protection(const char* pin, int on) noexcept;
int zv_qmi_uim_unblock_pin(const char* puk, const char* new_pin) noexcept;

}  // extern "C"
