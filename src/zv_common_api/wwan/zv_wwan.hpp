#pragma once
// Module SDK, data-call side: eight data profiles, APN and
// authentication settings, starting and stopping the call, addresses and the
// interface name, over the data-call library and the QMI WDS service.
#include <pthread.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "platform/dsi.hpp"

extern "C" {

typedef enum {
  E_ZV_WWAN_CALL_STATUS_IDLE = 0,
  E_ZV_WWAN_CALL_STATUS_CONNECTING = 1,
  E_ZV_WWAN_CALL_STATUS_CONNECTED = 2,
  E_ZV_WWAN_CALL_STATUS_DISCONNECTING = 3,
} E_ZV_WWAN_CALL_STATUS_T;

typedef enum {
  E_ZV_IP_VERSION_4 = 4,
  E_ZV_VERSION_6 = 6,
  E_ZV_IP_VERSION_4_6 = 10,
} E_ZV_IP_VERSION_T;

typedef enum {
  E_ZV_AUTH_PREF_PAP_CHAP_NOT_ALLOWED = 0,
  E_ZV_AUTH_PREF_PAP_ONLY_ALLOWED = 1,
  E_ZV_AUTH_PREF_CHAP_ONLY_ALLOWED = 2,
  E_ZV_AUTH_PREF_PAP_CHAP_BOTH_ALLOWED = 3,
} E_ZV_AUTH_PREF_T;

// Data bearer technologies as the data-call library reports them (returned
// unchanged, further values included).
typedef enum {
  E_ZV_DATA_BEARER_TECH_UNKNOWN = 0,
  E_ZV_DATA_BEARER_TECH_CDMA_1X = 1,
  E_ZV_DATA_BEARER_TECH_EVDO_REV0 = 2,
  E_ZV_DATA_BEARER_TECH_EVDO_REVA = 3,
  E_ZV_DATA_BEARER_TECH_EVDO_REVB = 4,
  E_ZV_DATA_BEARER_TECH_EHRPD = 5,
  E_ZV_DATA_BEARER_TECH_FMC = 6,
  E_ZV_DATA_BEARER_TECH_HRPD = 7,
  E_ZV_DATA_BEARER_TECH_3GPP2_WLAN = 8,
  E_ZV_DATA_BEARER_TECH_WCDMA = 9,
  E_ZV_DATA_BEARER_TECH_GPRS = 10,
  E_ZV_DATA_BEARER_TECH_HSDPA = 11,
  E_ZV_DATA_BEARER_TECH_HSUPA = 12,
  E_ZV_DATA_BEARER_TECH_EDGE = 13,
  E_ZV_DATA_BEARER_TECH_LTE = 14,
  E_ZV_DATA_BEARER_TECH_HSDPA_PLUS = 15,
  E_ZV_DATA_BEARER_TECH_DC_HSDPA_PLUS = 16,
  E_ZV_DATA_BEARER_TECH_HSPA = 17,
} E_ZV_DATA_BEARER_TECH_T;

// One data profile's call (profiles 1–8, index = profile - 1); zeroed by
// ZV_WWAN_Initialize. The event callback signals cond, under mutex, on every
// connect and disconnect.
typedef struct {
  dsi_hndl_t handle;      // 0 until the profile's first use
  char tech[16];          // "AUTOMATIC"
  char family[8];         // "IP", "IPV6" or "IPV4V6"
  int32_t profile;
  int32_t call_status;    // E_ZV_WWAN_CALL_STATUS_T
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  uint32_t qos_info;      // flow id of the last activated QoS flow
} zv_dsi_call_info_t;

// The data-call library has been initialised (1) or not (0).
typedef uint8_t zv_dsi_init_flag_t;
static_assert(sizeof(zv_dsi_init_flag_t) == 1);

// Called with (profile number, call state, context) when a profile's call
// connects (2) or goes idle (0).
typedef void (*ZV_WWAN_ConnStateHandler)(int profile, int state, void* context);

typedef struct {
  ZV_WWAN_ConnStateHandler callback;
  void* contextPtr;
} zv_call_status_cb_t;

struct ZV_wwan_ip_info_t {
  sockaddr_storage iface_addr_s;
  sockaddr_storage gtwy_addr_s;
  sockaddr_storage dnsp_addr_s;
  sockaddr_storage dnss_addr_s;
};

struct ZV_wwan_ip_addr_t {
  uint16_t v4_valid;
  ZV_wwan_ip_info_t v4;
  uint16_t v6_valid;
  ZV_wwan_ip_info_t v6;
};

// Four 128-byte socket-address records per IP version. sockaddr_storage
// aligns like long, so each 16-bit flag is padded to 4 bytes on the module
// and to 8 on a 64-bit host.
static_assert(sizeof(sockaddr_storage) == 128);
static_assert(sizeof(ZV_wwan_ip_info_t) == 4 * 128);
static_assert(offsetof(ZV_wwan_ip_info_t, dnss_addr_s) == 3 * 128);
static_assert(alignof(sockaddr_storage) == alignof(long));
static_assert(offsetof(ZV_wwan_ip_addr_t, v4) == alignof(sockaddr_storage));
static_assert(sizeof(ZV_wwan_ip_addr_t) == 2 * alignof(sockaddr_storage) + 2 * sizeof(ZV_wwan_ip_info_t));

// Every function returns 0 on success and -1 on failure unless noted.
int ZV_WWAN_Initialize(void) noexcept;
int ZV_WWAN_AddConnStateEventHandler(ZV_WWAN_ConnStateHandler handler, void* context) noexcept;
int ZV_WWAN_GetAPN(int profile, char* apn, int apn_len, char* user_name, int user_len, char* password,
                   int pwd_len) noexcept;
int ZV_WWAN_SetAPN(int profile, const char* apn, const char* user_name, const char* password) noexcept;
int ZV_WWAN_SetIPVersion(int profile, int version) noexcept;
int ZV_WWAN_SetAuthPref(int profile, int auth) noexcept;
int ZV_WWAN_StartDataCall(int profile) noexcept;
int ZV_WWAN_StopDataCall(int profile) noexcept;
int ZV_WWAN_GetDataState(int profile, int* state) noexcept;
int ZV_WWAN_GetDeviceName(int profile, char* buffer, int len) noexcept;
// 0 when the record was filled for a connected profile; both valid flags are
// cleared first.
int ZV_WWAN_GetIPAddr(int profile, ZV_wwan_ip_addr_t* info) noexcept;
// The bearer technology (E_ZV_DATA_BEARER_TECH_*), or -1.
int ZV_WWAN_GetCurrentData_BearerTech(int profile) noexcept;

// Inside the SDK: prepares a profile's data-service handle on its first use
// (profile check, handle, call parameters); 0 or -1.
int zv_dsi_srvc_hndl_init(int profile) noexcept;
// The data-call library's event callback (user data: the call record).
void zv_dsi_net_ev_cb(dsi_hndl_t hndl, void* user_data, dsi_net_evt_t evt, dsi_evt_payload_t* payload) noexcept;

}  // extern "C"
