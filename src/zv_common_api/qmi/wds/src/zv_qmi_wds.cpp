/*
 * Manages the modem's 3GPP data profiles over the QMI WDS service with one lazily opened client.
 * zv_qmi_wds_profile_init walks profiles 1 to 8 under a mutex and a flag, recreating any profile
 * that is missing or whose PDP context number is wrong. The get and set calls use id_of to name
 * one profile, then query or modify it. Text fields are copied in with length checks and copied
 * out bounded. Every request uses the 6000-ms timeout and logs its failure.
 */
#include "zv_common_api/qmi/wds/src/zv_qmi_wds.hpp"

#include <atomic>
#include <cstring>
#include <mutex>

#include "zv_common_api/qmi/zv_qmi_client.hpp"
#include "zv_common_api/zv_sdk.hpp"

namespace {

using namespace telhub::zv;

constexpr const char* kFile = "../../qmi/wds/src/zv_qmi_wds";

constexpr QmiServiceSpec kWdsSpec{kFile, "zv_qmi_wds_init", "wds", wds_get_service_object_internal_v01,
                                  WDS_V01_IDL_MAJOR_VERS, WDS_V01_IDL_MINOR_VERS, 2, false, nullptr, nullptr};

QmiClient& wds() {
  static QmiClient* client = new QmiClient(kWdsSpec);
  return *client;
}

// Held for the whole check, so a second caller waits and then sees the flag set by the first.
std::mutex g_profile_check_mutex;
std::atomic<bool> g_profiles_checked{false};

wds_profile_identifier_type_v01 id_of(int profile) {
  // The number is cut to 8 bits, so a value above 255 wraps.
  return {WDS_PROFILE_TYPE_3GPP_V01, static_cast<uint8_t>(profile)};
}

template <size_t N>
bool put_text(char (&dst)[N], const char* src) {
  // Rejects null and any text that would not fit with its terminator; a 32-byte field, for
  // example, takes at most 31 characters.
  if (src == nullptr || std::strlen(src) > N - 1) return false;
  std::strcpy(dst, src);
  return true;
}

// The query of one profile: 1 found, 0 missing, -1 no answer.
int query_profile(int profile, wds_get_profile_settings_resp_msg_v01& resp) {
  wds_get_profile_settings_req_msg_v01 req{};
  req.profile = id_of(profile);
  // Reset first so that resp holds only this query's answer, even when the caller reuses the
  // buffer.
  resp = {};
  const int rc = wds().send(QMI_WDS_GET_PROFILE_SETTINGS_REQ_V01, &req, sizeof req, &resp, sizeof resp, kQmiTimeoutMs);
  if (rc != QMI_NO_ERR) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "qmi_wds_get_pro_info error: qmi_error is %d", rc);
    return -1;
  }
  // Any service error counts as missing, not only a not-found error, and resp still carries that
  // error for the caller to log.
  return resp.resp.result == QMI_RESULT_SUCCESS_V01 ? 1 : 0;
}

bool create_profile(int profile) {
  wds_create_profile_req_msg_v01 req{};
  req.profile_type = WDS_PROFILE_TYPE_3GPP_V01;
  req.settings.pdp_context_number_valid = 1;
  // The new profile is asked for a PDP context number equal to the index being checked; the index
  // the modem assigns is not read back.
  req.settings.pdp_context_number = static_cast<uint8_t>(profile);
  wds_create_profile_resp_msg_v01 resp{};
  const int rc = wds().send(QMI_WDS_CREATE_PROFILE_REQ_V01, &req, sizeof req, &resp, sizeof resp, kQmiTimeoutMs);
  if (rc != QMI_NO_ERR || resp.resp.result != QMI_RESULT_SUCCESS_V01) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "create profile:%d failed.", profile);
    return false;
  }
  return true;
}

bool delete_profile(int profile) {
  // Names the profile being checked (the Part's request named index 0).
  wds_delete_profile_req_msg_v01 req{};
  req.profile = id_of(profile);
  wds_delete_profile_resp_msg_v01 resp{};
  const int rc = wds().send(QMI_WDS_DELETE_PROFILE_REQ_V01, &req, sizeof req, &resp, sizeof resp, kQmiTimeoutMs);
  if (rc != QMI_NO_ERR || resp.resp.result != QMI_RESULT_SUCCESS_V01) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "delete profile:%d failed.", profile);
    return false;
  }
  return true;
}

int modify(int profile, const wds_profile_settings_v01& settings) {
  wds_modify_profile_settings_req_msg_v01 req{};
  req.profile = id_of(profile);
  req.settings = settings;
  wds_modify_profile_settings_resp_msg_v01 resp{};
  const int rc =
      wds().send(QMI_WDS_MODIFY_PROFILE_SETTINGS_REQ_V01, &req, sizeof req, &resp, sizeof resp, kQmiTimeoutMs);
  if (rc != QMI_NO_ERR) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "qmi_wds_mod_pro_info error: qmi_error is %d", rc);
    return -1;
  }
  if (resp.resp.result != QMI_RESULT_SUCCESS_V01) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "qmi_wds_sw_resp result=%d, qmi_wds_sw_resp error=%d\n", resp.resp.result,
           resp.resp.error);
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int zv_qmi_wds_profile_init(void) noexcept {
  std::lock_guard lock(g_profile_check_mutex);
  if (g_profiles_checked.load()) return 0;
  for (int profile = 1; profile <= 8; ++profile) {
    // Left uninitialised here; query_profile resets it before the send.
    wds_get_profile_settings_resp_msg_v01 resp;
    const int found = query_profile(profile, resp);
    if (found < 0) return -1;
    if (found == 1) {
      const auto& s = resp.settings;
      // A found profile with no PDP context number, or with the matching one, is kept as it is.
      if (!s.pdp_context_number_valid || s.pdp_context_number == profile) continue;
      if (!delete_profile(profile)) return -1;
    }
    // Reached both for a missing profile and after a mismatched one was deleted.
    if (!create_profile(profile)) return -1;
  }
  g_profiles_checked.store(true);
  return 0;
}

int zv_qmi_wds_get_profile(int profile, char* apn, size_t apn_len, char* user, size_t user_len, char* password,
                           size_t password_len) noexcept {
  wds_get_profile_settings_resp_msg_v01 resp;
  const int found = query_profile(profile, resp);
  if (found < 0) return -1;
  if (found == 0) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "qmi_wds_get_resp result=%d, qmi_wds_sw_resp error=%d\n", resp.resp.result,
           resp.resp.error);
    return -1;
  }
  const auto& s = resp.settings;
  // strnlen bounds each field by its array size, since the modem's text need not be terminated. A
  // field not marked valid is copied out as an empty string.
  copy_out(apn, apn_len, s.apn_name_valid ? std::string_view(s.apn_name, ::strnlen(s.apn_name, sizeof s.apn_name)) : "");
  copy_out(user, user_len, s.username_valid ? std::string_view(s.username, ::strnlen(s.username, sizeof s.username)) : "");
  copy_out(password, password_len,
           s.password_valid ? std::string_view(s.password, ::strnlen(s.password, sizeof s.password)) : "");
  return 0;
}

int zv_qmi_wds_set_apn(int profile, const char* apn, const char* user, const char* password) noexcept {
  wds_profile_settings_v01 settings{};
  if (!put_text(settings.apn_name, apn)) return -1;
  settings.apn_name_valid = 1;
  if (user != nullptr) {
    // With a user, both user name and password are written and marked valid; without one, only the
    // APN is marked valid in the modify request.
    if (!put_text(settings.username, user) || !put_text(settings.password, password != nullptr ? password : "")) {
      return -1;
    }
    settings.username_valid = 1;
    settings.password_valid = 1;
  }
  return modify(profile, settings);
}

int zv_qmi_wds_set_pdp_type(int profile, int pdp_type) noexcept {
  wds_profile_settings_v01 settings{};
  settings.pdp_type_valid = 1;
  // Passed through unchecked; the service result decides whether the value is accepted.
  settings.pdp_type = pdp_type;
  return modify(profile, settings);
}

}  // extern "C"
