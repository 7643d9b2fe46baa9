#pragma once
// The data-call library (DSI) as the module SDK calls it, written from Part
// 5.3 alone: the eight calls, the call parameters and the events. Events come
// from the library's own thread, never under a lock the callback could need.
//
// The host implementation (platform/host/) brings calls up and down from
// <root>/sim/modem.ini; the module's (platform/device/) reports the library
// unavailable until the vendor library is linked in its place.
#include <sys/socket.h>

#include <cstdint>

extern "C" {

typedef struct dsi_hndl_struct* dsi_hndl_t;

enum { DSI_SUCCESS = 0, DSI_ERROR = -1 };

// Event numbers as the library defines them.
typedef enum {
  DSI_EVT_INVALID = 0,
  DSI_EVT_NET_IS_CONN = 1,
  DSI_EVT_NET_NO_NET = 2,
  DSI_EVT_PHYSLINK_DOWN_STATE = 3,
  DSI_EVT_PHYSLINK_UP_STATE = 4,
  DSI_EVT_NET_RECONFIGURED = 5,
  DSI_EVT_QOS_STATUS_IND = 6,
  DSI_EVT_NET_NEWADDR = 7,
  DSI_EVT_NET_DELADDR = 8,
  DSI_EVT_NET_PARTIAL_CONN = 9,
  DSI_NET_TMGI_ACTIVATED = 10,
  DSI_NET_TMGI_DEACTIVATED = 11,
  DSI_NET_TMGI_ACTIVATED_DEACTIVATED = 12,
  DSI_NET_TMGI_LIST_CHANGED = 13,
  DSI_NET_SAI_LIST_CHANGED = 14,
  DSI_EVT_MAX
} dsi_net_evt_t;

// QoS flow statuses of DSI_EVT_QOS_STATUS_IND.
typedef enum {
  DSI_QOS_ACTIVATED_EV = 1,
  DSI_QOS_SUSPENDED_EV = 2,
  DSI_QOS_GONE_EV = 3,
  DSI_QOS_MODIFY_ACCEPTED_EV = 4,
  DSI_QOS_MODIFY_REJECTED_EV = 5,
  DSI_QOS_INFO_CODE_UPDATED_EV = 6,
  DSI_QOS_FLOW_ENABLED_EV = 16,
  DSI_QOS_FLOW_DISABLED_EV = 17,
} dsi_qos_status_event_t;

typedef struct {
  uint32_t flow_id;
  int32_t status_evt;  // dsi_qos_status_event_t
} dsi_qos_info_t;

typedef union {
  dsi_qos_info_t qos_info;
} dsi_evt_payload_t;

typedef void (*dsi_net_ev_cb)(dsi_hndl_t hndl, void* user_data, dsi_net_evt_t evt, dsi_evt_payload_t* payload_ptr);

// Call parameters (dsi_set_data_call_param's identifier).
typedef enum {
  DSI_CALL_INFO_UMTS_PROFILE_IDX = 1,
  DSI_CALL_INFO_APN_NAME = 2,
  DSI_CALL_INFO_USERNAME = 3,
  DSI_CALL_INFO_PASSWORD = 4,
  DSI_CALL_INFO_AUTH_PREF = 5,
  DSI_CALL_INFO_TECH_PREF = 9,
  DSI_CALL_INFO_IP_VERSION = 11,
} dsi_call_param_identifier_t;

inline constexpr int DSI_RADIO_TECH_UNKNOWN = 0;  // technology preference "automatic"
inline constexpr int DSI_IP_VERSION_4 = 4;
inline constexpr int DSI_IP_VERSION_6 = 6;
inline constexpr int DSI_IP_VERSION_4_6 = 10;

typedef struct {
  char* buf_val;  // text parameters
  int num_val;    // number parameters
} dsi_call_param_value_t;

typedef struct {
  char valid_addr;
  struct sockaddr_storage addr;
} dsi_addr_t;

typedef struct {
  dsi_addr_t iface_addr_s;
  unsigned int iface_mask;
  dsi_addr_t gtwy_addr_s;
  unsigned int gtwy_mask;
  dsi_addr_t dnsp_addr_s;
  dsi_addr_t dnss_addr_s;
} dsi_addr_info_t;

// Bearer technologies as the library reports them (the SDK passes them on).
typedef enum {
  DSI_DATA_BEARER_TECH_UNKNOWN = 0,
  DSI_DATA_BEARER_TECH_LTE = 14,
} dsi_data_bearer_tech_t;

int dsi_init(int mode) noexcept;
dsi_hndl_t dsi_get_data_srvc_hndl(dsi_net_ev_cb user_cb_fn, void* user_data) noexcept;
int dsi_set_data_call_param(dsi_hndl_t hndl, dsi_call_param_identifier_t identifier, dsi_call_param_value_t* info) noexcept;
int dsi_start_data_call(dsi_hndl_t hndl) noexcept;
int dsi_stop_data_call(dsi_hndl_t hndl) noexcept;
int dsi_get_device_name(dsi_hndl_t hndl, char* buf, int len) noexcept;
// Fills up to num_entries address entries (IPv4 first, then IPv6).
int dsi_get_ip_addr(dsi_hndl_t hndl, dsi_addr_info_t* info_ptr, int num_entries) noexcept;
// The technology of the call, or -1 for an unknown handle.
int dsi_get_current_data_bearer_tech(dsi_hndl_t hndl) noexcept;

}  // extern "C"
