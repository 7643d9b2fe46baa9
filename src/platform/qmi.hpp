#pragma once
// The QMI client library (QCCI) as the module SDK calls it, and the messages
// of the four services it uses (WDS, NAS, UIM, DMS), written from Parts 5.3
// and 5.4 alone: the call shapes, message ids and the fields the SDK sends or
// relies on. Every other field, value and format is this project's choice.
//
// Two implementations stand behind this header: the host's (platform/host/)
// answers from <root>/sim/modem.ini, the module's (platform/device/) reports
// the services unavailable until the vendor library is linked in their place.
// Messages are plain records; "encoding" a message is its bytes.
#include <cstddef>
#include <cstdint>

extern "C" {

// ---- Client library -------------------------------------------------------

typedef struct qmi_client_struct* qmi_client_type;
typedef struct qmi_idl_service_object* qmi_idl_service_object_type;
typedef int qmi_client_error_type;

enum {
  QMI_NO_ERR = 0,
  QMI_INTERNAL_ERR = -1,
  QMI_SERVICE_ERR = -2,
  QMI_TIMEOUT_ERR = -3,
  QMI_EXTENDED_ERR = -4,
  QMI_PORT_NOT_OPEN_ERR = -5,
  QMI_MEMCOPY_ERROR = -13,
  QMI_INVALID_TXN = -14,
  QMI_CLIENT_ALLOC_FAILURE = -15,
  QMI_CLIENT_TRANSPORT_ERR = -16,
  QMI_CLIENT_PARAM_ERR = -17,
  QMI_CLIENT_INVALID_CLNT = -18,
  QMI_CLIENT_FW_NOT_UP = -19,
  QMI_CLIENT_INVALID_SIG = -20,
  QMI_XPORT_BUSY_ERR = -21,
};

// Any instance of a service.
inline constexpr uint32_t QMI_CLIENT_INSTANCE_ANY = 0xffff;

// Message kinds for qmi_client_message_decode.
typedef enum { QMI_IDL_REQUEST = 0, QMI_IDL_RESPONSE = 1, QMI_IDL_INDICATION = 2 } qmi_idl_type_of_message_type;

// Service notifier events.
typedef enum { QMI_CLIENT_SERVICE_COUNT_INC = 1, QMI_CLIENT_SERVICE_COUNT_DEC = 2 } qmi_client_notify_event_type;

typedef struct {
  int reserved;
} qmi_client_os_params;

typedef void (*qmi_client_ind_cb)(qmi_client_type user_handle, unsigned int msg_id, void* ind_buf,
                                  unsigned int ind_buf_len, void* ind_cb_data);
typedef void (*qmi_client_error_cb)(qmi_client_type user_handle, qmi_client_error_type error, void* err_cb_data);
typedef void (*qmi_client_notify_cb)(qmi_client_type user_handle, qmi_idl_service_object_type service_obj,
                                     qmi_client_notify_event_type service_event, void* notify_cb_data);

qmi_client_error_type qmi_client_notifier_init(qmi_idl_service_object_type service_obj,
                                               qmi_client_os_params* os_params, qmi_client_type* user_handle) noexcept;
qmi_client_error_type qmi_client_register_notify_cb(qmi_client_type user_handle, qmi_client_notify_cb notify_cb,
                                                    void* notify_cb_data) noexcept;
// Opens a client of the service; waits up to timeout_ms for the service.
qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type service_obj, uint32_t instance_id,
                                               qmi_client_ind_cb ind_cb, void* ind_cb_data,
                                               qmi_client_os_params* os_params, uint32_t timeout_ms,
                                               qmi_client_type* user_handle) noexcept;
qmi_client_error_type qmi_client_register_error_cb(qmi_client_type user_handle, qmi_client_error_cb err_cb,
                                                   void* err_cb_data) noexcept;
// Transport result; the response's own result record then says whether the
// service did what was asked.
qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type user_handle, unsigned int msg_id, void* req_c_struct,
                                               unsigned int req_c_struct_len, void* resp_c_struct,
                                               unsigned int resp_c_struct_len, unsigned int timeout_msecs) noexcept;
qmi_client_error_type qmi_client_release(qmi_client_type user_handle) noexcept;
qmi_client_error_type qmi_client_message_decode(qmi_client_type user_handle, qmi_idl_type_of_message_type req_resp_ind,
                                                unsigned int message_id, const void* msg_buf, unsigned int msg_buf_len,
                                                void* c_struct, unsigned int c_struct_len) noexcept;

// Service objects, looked up with the version numbers below.
qmi_idl_service_object_type wds_get_service_object_internal_v01(int32_t idl_maj_version, int32_t idl_min_version,
                                                                int32_t library_version) noexcept;
qmi_idl_service_object_type nas_get_service_object_internal_v01(int32_t idl_maj_version, int32_t idl_min_version,
                                                                int32_t library_version) noexcept;
qmi_idl_service_object_type uim_get_service_object_internal_v01(int32_t idl_maj_version, int32_t idl_min_version,
                                                                int32_t library_version) noexcept;
qmi_idl_service_object_type dms_get_service_object_internal_v01(int32_t idl_maj_version, int32_t idl_min_version,
                                                                int32_t library_version) noexcept;

inline constexpr int32_t QMI_IDL_LIB_ENCDEC_VERSION = 6;
inline constexpr int32_t WDS_V01_IDL_MAJOR_VERS = 1, WDS_V01_IDL_MINOR_VERS = 0x43;
inline constexpr int32_t NAS_V01_IDL_MAJOR_VERS = 1, NAS_V01_IDL_MINOR_VERS = 0x8C;
inline constexpr int32_t UIM_V01_IDL_MAJOR_VERS = 1, UIM_V01_IDL_MINOR_VERS = 0x2D;
inline constexpr int32_t DMS_V01_IDL_MAJOR_VERS = 1, DMS_V01_IDL_MINOR_VERS = 0x3A;

// ---- Common records -------------------------------------------------------

typedef enum { QMI_RESULT_SUCCESS_V01 = 0, QMI_RESULT_FAILURE_V01 = 1 } qmi_result_type_v01;
typedef enum {
  QMI_ERR_NONE_V01 = 0,
  QMI_ERR_MALFORMED_MSG_V01 = 1,
  QMI_ERR_INTERNAL_V01 = 3,
  QMI_ERR_INVALID_PROFILE_V01 = 0x0B,
  QMI_ERR_INCORRECT_PIN_V01 = 0x0C,
  QMI_ERR_NOT_PROVISIONED_V01 = 0x10,
  QMI_ERR_INVALID_ARG_V01 = 0x30,
  QMI_ERR_PIN_BLOCKED_V01 = 0x24,
  QMI_ERR_DEVICE_NOT_READY_V01 = 0x34,
  QMI_ERR_SIM_FILE_NOT_FOUND_V01 = 0x4B,
  QMI_ERR_INFO_UNAVAILABLE_V01 = 0x4A,
} qmi_error_type_v01;

typedef struct {
  int32_t result;  // qmi_result_type_v01
  int32_t error;   // qmi_error_type_v01
} qmi_response_type_v01;

// ---- WDS: profiles -------------------------------------------------------

enum : uint16_t {
  QMI_WDS_CREATE_PROFILE_REQ_V01 = 39,
  QMI_WDS_MODIFY_PROFILE_SETTINGS_REQ_V01 = 40,
  QMI_WDS_DELETE_PROFILE_REQ_V01 = 41,
  QMI_WDS_GET_PROFILE_SETTINGS_REQ_V01 = 43,
};

typedef enum { WDS_PROFILE_TYPE_3GPP_V01 = 0, WDS_PROFILE_TYPE_3GPP2_V01 = 1 } wds_profile_type_enum_v01;
// PDP types of a 3GPP profile.
typedef enum {
  WDS_PDP_TYPE_PDP_IPV4_V01 = 0,
  WDS_PDP_TYPE_PDP_PPP_V01 = 1,
  WDS_PDP_TYPE_PDP_IPV6_V01 = 2,
  WDS_PDP_TYPE_PDP_IPV4V6_V01 = 3,
} wds_pdp_type_enum_v01;

inline constexpr size_t QMI_WDS_APN_NAME_MAX_V01 = 150;
inline constexpr size_t QMI_WDS_USER_NAME_MAX_V01 = 127;
inline constexpr size_t QMI_WDS_PASSWORD_MAX_V01 = 127;

typedef struct {
  int32_t profile_type;  // wds_profile_type_enum_v01
  uint8_t profile_index;
} wds_profile_identifier_type_v01;

// The settings a profile carries; each with its valid flag.
typedef struct {
  uint8_t pdp_context_number_valid;
  uint8_t pdp_context_number;
  uint8_t pdp_type_valid;
  int32_t pdp_type;  // wds_pdp_type_enum_v01
  uint8_t apn_name_valid;
  char apn_name[QMI_WDS_APN_NAME_MAX_V01 + 1];
  uint8_t username_valid;
  char username[QMI_WDS_USER_NAME_MAX_V01 + 1];
  uint8_t password_valid;
  char password[QMI_WDS_PASSWORD_MAX_V01 + 1];
} wds_profile_settings_v01;

typedef struct {
  wds_profile_identifier_type_v01 profile;
} wds_get_profile_settings_req_msg_v01;
typedef struct {
  qmi_response_type_v01 resp;
  wds_profile_settings_v01 settings;
} wds_get_profile_settings_resp_msg_v01;

typedef struct {
  int32_t profile_type;
  wds_profile_settings_v01 settings;
} wds_create_profile_req_msg_v01;
typedef struct {
  qmi_response_type_v01 resp;
  wds_profile_identifier_type_v01 profile;
} wds_create_profile_resp_msg_v01;

typedef struct {
  wds_profile_identifier_type_v01 profile;
} wds_delete_profile_req_msg_v01;
typedef struct {
  qmi_response_type_v01 resp;
} wds_delete_profile_resp_msg_v01;

typedef struct {
  wds_profile_identifier_type_v01 profile;
  wds_profile_settings_v01 settings;
} wds_modify_profile_settings_req_msg_v01;
typedef struct {
  qmi_response_type_v01 resp;
} wds_modify_profile_settings_resp_msg_v01;

// ---- NAS: registration, signal, cells -------------------------------------

enum : uint16_t {
  QMI_NAS_GET_SIGNAL_STRENGTH_REQ_MSG_V01 = 32,
  QMI_NAS_GET_SERVING_SYSTEM_REQ_MSG_V01 = 36,
  QMI_NAS_SERVING_SYSTEM_IND_MSG_V01 = 36,
  QMI_NAS_GET_CELL_LOCATION_INFO_REQ_MSG_V01 = 67,
  QMI_NAS_GET_SYS_INFO_REQ_MSG_V01 = 77,
};

// Registration states as the serving system reports them.
typedef enum {
  NAS_NOT_REGISTERED_V01 = 0,
  NAS_REGISTERED_V01 = 1,
  NAS_NOT_REGISTERED_SEARCHING_V01 = 2,
  NAS_REGISTRATION_DENIED_V01 = 3,
  NAS_REGISTRATION_UNKNOWN_V01 = 4,
} nas_registration_state_enum_v01;

// Roaming indicator of the serving system.
typedef enum { NAS_ROAMING_IND_OFF_V01 = 0, NAS_ROAMING_IND_ON_V01 = 1 } nas_roaming_indicator_enum_v01;

inline constexpr size_t NAS_NETWORK_DESCRIPTION_MAX_V01 = 255;

typedef struct {
  uint16_t mobile_country_code;
  uint16_t mobile_network_code;
  char network_description[NAS_NETWORK_DESCRIPTION_MAX_V01 + 1];
} nas_plmn_type_v01;

// The serving system, as answered to message 36 and as indicated by it.
typedef struct {
  int32_t registration_state;  // nas_registration_state_enum_v01
  uint8_t current_plmn_valid;
  nas_plmn_type_v01 current_plmn;
  uint8_t roaming_indicator_valid;
  int32_t roaming_indicator;  // nas_roaming_indicator_enum_v01
  uint8_t mnc_includes_pcs_digit_valid;
  uint8_t mnc_includes_pcs_digit;
} nas_serving_system_type_v01;

typedef struct {
  qmi_response_type_v01 resp;
  nas_serving_system_type_v01 serving_system;
} nas_get_serving_system_resp_msg_v01;
typedef struct {
  nas_serving_system_type_v01 serving_system;
} nas_serving_system_ind_msg_v01;

// System information (message 77): one entry per radio system.
typedef enum {
  NAS_SYS_SRV_STATUS_NO_SRV_V01 = 0,
  NAS_SYS_SRV_STATUS_LIMITED_V01 = 1,
  NAS_SYS_SRV_STATUS_SRV_V01 = 2,
} nas_service_status_enum_v01;

typedef struct {
  uint8_t srv_status_valid;
  int32_t srv_status;  // nas_service_status_enum_v01
  uint8_t roam_status_valid;
  int32_t roam_status;  // 0 off, 1 on
} nas_sys_info_entry_v01;

typedef struct {
  qmi_response_type_v01 resp;
  nas_sys_info_entry_v01 cdma, hdr, gsm, wcdma, lte, tdscdma;
} nas_get_sys_info_resp_msg_v01;

// Signal strength (message 32).
inline constexpr uint16_t QMI_NAS_REQUEST_SIG_INFO_RSRP_MASK_V01 = 128;
typedef struct {
  uint8_t request_mask_valid;
  uint16_t request_mask;
} nas_get_signal_strength_req_msg_v01;
typedef struct {
  qmi_response_type_v01 resp;
  int8_t sig_strength;  // RSSI, dBm
  uint8_t error_rate_valid;
  uint16_t error_rate;
  uint8_t rsrp_valid;
  int16_t rsrp;  // LTE RSRP, dBm
} nas_get_signal_strength_resp_msg_v01;

// Cell location (message 67): the serving LTE cell and its intra-frequency
// neighbours.
inline constexpr size_t NAS_MAX_LTE_NGBR_NUM_V01 = 20;
typedef struct {
  uint16_t pci;
  int16_t rsrq;  // tenths of a dB
  int16_t rsrp;  // tenths of a dB
  int16_t rssi;  // tenths of a dB
  int16_t srxlev;
} nas_lte_ngbr_cell_type_v01;

typedef struct {
  uint8_t ue_in_idle;
  uint8_t plmn[3];  // 3GPP TS 24.008
  uint16_t tac;
  uint32_t global_cell_id;
  uint16_t earfcn;
  uint16_t serving_cell_id;
  uint32_t cells_len;
  nas_lte_ngbr_cell_type_v01 cells[NAS_MAX_LTE_NGBR_NUM_V01];
} nas_lte_intra_freq_type_v01;

typedef struct {
  qmi_response_type_v01 resp;
  uint8_t lte_intra_valid;
  nas_lte_intra_freq_type_v01 lte_intra;
} nas_get_cell_location_info_resp_msg_v01;

// ---- UIM: files, card status, PIN ------------------------------------------

enum : uint16_t {
  QMI_UIM_READ_TRANSPARENT_REQ_V01 = 32,
  QMI_UIM_SET_PIN_PROTECTION_REQ_V01 = 37,
  QMI_UIM_VERIFY_PIN_REQ_V01 = 38,
  QMI_UIM_UNBLOCK_PIN_REQ_V01 = 39,
  QMI_UIM_CHANGE_PIN_REQ_V01 = 40,
  QMI_UIM_GET_CARD_STATUS_REQ_V01 = 47,
};

typedef enum { UIM_SESSION_TYPE_PRIMARY_GW_V01 = 0 } uim_session_type_enum_v01;
typedef enum { UIM_PIN_ID_PIN_1_V01 = 1, UIM_PIN_ID_PIN_2_V01 = 2 } uim_pin_id_enum_v01;

inline constexpr size_t QMI_UIM_AID_MAX_V01 = 32;
inline constexpr size_t QMI_UIM_PATH_MAX_V01 = 10;
inline constexpr size_t QMI_UIM_CONTENT_TRANSPARENT_MAX_V01 = 4096;
inline constexpr size_t QMI_UIM_PIN_MAX_V01 = 8;

typedef struct {
  int32_t session_type;  // uim_session_type_enum_v01
  uint32_t aid_len;
  uint8_t aid[QMI_UIM_AID_MAX_V01];
} uim_session_information_type_v01;

// A file by its id and the path of its directory, each path entry a 16-bit
// file id stored low byte first (3F00 is 0x00, 0x3F).
typedef struct {
  uint16_t file_id;
  uint32_t path_len;
  uint8_t path[QMI_UIM_PATH_MAX_V01];
} uim_file_id_type_v01;

typedef struct {
  uim_session_information_type_v01 session_information;
  uim_file_id_type_v01 file_id;
  uint16_t offset;
  uint16_t length;  // 0: the whole file
} uim_read_transparent_req_msg_v01;

typedef struct {
  uint32_t content_len;
  uint8_t content[QMI_UIM_CONTENT_TRANSPARENT_MAX_V01];
} uim_read_transparent_result_type_v01;

typedef struct {
  qmi_response_type_v01 resp;
  uint8_t card_result_valid;
  uint8_t sw1, sw2;
  uint8_t read_result_valid;
  uim_read_transparent_result_type_v01 read_result;
} uim_read_transparent_resp_msg_v01;

typedef enum {
  UIM_CARD_STATE_ABSENT_V01 = 0,
  UIM_CARD_STATE_PRESENT_V01 = 1,
  UIM_CARD_STATE_ERROR_V01 = 2,
  UIM_CARD_STATE_BUSY_V01 = 3,
} uim_card_state_enum_v01;

typedef enum {
  UIM_PIN_STATE_UNKNOWN_V01 = 0,
  UIM_PIN_STATE_ENABLED_NOT_VERIFIED_V01 = 1,
  UIM_PIN_STATE_ENABLED_VERIFIED_V01 = 2,
  UIM_PIN_STATE_DISABLED_V01 = 3,
  UIM_PIN_STATE_BLOCKED_V01 = 4,
  UIM_PIN_STATE_PERMANENTLY_BLOCKED_V01 = 5,
} uim_pin_state_enum_v01;

typedef struct {
  int32_t pin_state;  // uim_pin_state_enum_v01
  uint8_t pin_retries;
  uint8_t puk_retries;
} uim_pin_info_type_v01;

typedef struct {
  int32_t card_state;  // uim_card_state_enum_v01
  uim_pin_info_type_v01 pin1;
} uim_card_info_type_v01;

typedef struct {
  qmi_response_type_v01 resp;
  uint8_t card_status_valid;
  uim_card_info_type_v01 card;
} uim_get_card_status_resp_msg_v01;

typedef struct {
  uint32_t pin_value_len;
  char pin_value[QMI_UIM_PIN_MAX_V01];
} uim_pin_value_type_v01;

typedef struct {
  uim_session_information_type_v01 session_information;
  int32_t pin_id;  // uim_pin_id_enum_v01
  uim_pin_value_type_v01 pin;
} uim_verify_pin_req_msg_v01;

typedef struct {
  uim_session_information_type_v01 session_information;
  int32_t pin_id;
  uim_pin_value_type_v01 old_pin;
  uim_pin_value_type_v01 new_pin;
} uim_change_pin_req_msg_v01;

typedef struct {
  uim_session_information_type_v01 session_information;
  int32_t pin_id;
  uint8_t protection;  // 1 on, 0 off
  uim_pin_value_type_v01 pin;
} uim_set_pin_protection_req_msg_v01;

typedef struct {
  uim_session_information_type_v01 session_information;
  int32_t pin_id;
  uim_pin_value_type_v01 puk;
  uim_pin_value_type_v01 new_pin;
} uim_unblock_pin_req_msg_v01;

// The answer of every PIN operation.
typedef struct {
  qmi_response_type_v01 resp;
  uint8_t retries_left_valid;
  uint8_t verify_left;
  uint8_t unblock_left;
} uim_pin_operation_resp_msg_v01;

// ---- DMS: identities and software version ---------------------------------

enum : uint16_t {
  QMI_DMS_GET_DEVICE_SERIAL_NUMBERS_REQ_V01 = 37,
  QMI_DMS_GET_SW_VERSION_REQ_V01 = 81,
};

inline constexpr size_t QMI_DMS_ESN_MAX_V01 = 32;
inline constexpr size_t QMI_DMS_IMEI_MAX_V01 = 32;
inline constexpr size_t QMI_DMS_MEID_MAX_V01 = 32;
inline constexpr size_t QMI_DMS_SW_VERSION_MAX_V01 = 64;

typedef struct {
  qmi_response_type_v01 resp;
  uint8_t esn_valid;
  char esn[QMI_DMS_ESN_MAX_V01 + 1];
  uint8_t imei_valid;
  char imei[QMI_DMS_IMEI_MAX_V01 + 1];
  uint8_t meid_valid;
  char meid[QMI_DMS_MEID_MAX_V01 + 1];
} dms_get_device_serial_numbers_resp_msg_v01;

typedef struct {
  qmi_response_type_v01 resp;
  char sw_version[QMI_DMS_SW_VERSION_MAX_V01 + 1];
} dms_get_sw_version_resp_msg_v01;

}  // extern "C"
