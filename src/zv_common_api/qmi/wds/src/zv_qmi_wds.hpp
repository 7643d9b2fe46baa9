#pragma once
// Module SDK: the modem's data profiles through the QMI WDS service.
#include <cstddef>

extern "C" {

// Checks the modem's profiles 1–8 once per process: a missing profile is
// created, one whose PDP context number differs from its number is deleted
// and created anew. 0, or -1 (the next call checks again).
int zv_qmi_wds_profile_init(void) noexcept;

// APN, user name and password of a 3GPP profile, each copied with its
// terminator into its buffer; 0 or -1.
int zv_qmi_wds_get_profile(int profile, char* apn, size_t apn_len, char* user, size_t user_len, char* password,
                           size_t password_len) noexcept;

// Writes the APN and, when user is given, user name and password (an absent
// password as "") to the profile; 0 or -1.
int zv_qmi_wds_set_apn(int profile, const char* apn, const char* user, const char* password) noexcept;

// Writes the PDP type (0 IPv4, 2 IPv6, 3 IPv4v6); 0 or -1.
int zv_qmi_wds_set_pdp_type(int profile, int pdp_type) noexcept;

}  // extern "C"
