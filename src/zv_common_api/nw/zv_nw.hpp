#pragma once
// Module SDK, network side: registration state and its changes,
// operator MCC/MNC, serving and neighbour cells, radio technology.
#include <cstddef>
#include <cstdint>

extern "C" {

typedef enum {
  E_ZV_WWAN_REG_NOT_REGISTERED = 0,
  E_ZV_WWAN_REG_REGISTERED_HOME_NETWORK = 1,
  E_ZV_WWAN_REG_NOT_REGISTERED_SEARCHING_NOW = 2,
  E_ZV_WWAN_REG_DENIED = 3,
  E_ZV_WWAN_REG_UNKNOWN = 4,
  E_ZV_WWAN_REG_ROAMING = 5,
} E_ZV_WWAN_REG_STATE_T;

typedef enum {
  E_ZV_NW_RAT_NO_SVC = 0,
  E_ZV_NW_RAT_GSM = 1,
  E_ZV_NW_RAT_UTRAN = 2,
  E_ZV_NW_RAT_GSMW_EGPRS = 3,
  E_ZV_NW_RAT_UTRANW_HSDPA = 4,
  E_ZV_NW_RAT_UTRANW_HSUPA = 5,
  E_ZV_NW_RAT_UTRANW_HSDPA_AND_HSUPA = 6,
  E_ZV_NW_RAT_E_UTRAN = 7,
} E_ZV_NW_RAT_T;

// A cell: MCC and MNC digits, cell id, area code and signal.
typedef struct {
  char mcc[4];
  char mnc[4];
  int32_t cell_id;
  int32_t lac_id;
  int32_t csq_rssi;
} zv_cellinfo_s_type;
static_assert(sizeof(zv_cellinfo_s_type) == 20);
static_assert(offsetof(zv_cellinfo_s_type, cell_id) == 8);
static_assert(offsetof(zv_cellinfo_s_type, csq_rssi) == 16);

// Called with the new registration state whenever the modem reports a
// different one (the first report always counts).
typedef void (*ZV_NW_RegStateHandler)(int state);

// Stores the handler, then opens the network service by querying the
// registration state once; 0, or -1 when the service could not be reached
// (the handler stays stored).
int ZV_NW_AddRegStateEventHandler(ZV_NW_RegStateHandler handler) noexcept;

// Registration state (E_ZV_WWAN_REG_*), radio technology (E_ZV_NW_RAT_*),
// signal (RSSI, or RSRP in LTE) and error rate; 0 or -1.
int ZV_NW_GetRegState(int* technology, int* state, int* signal, int* error_rate) noexcept;

// Operator name, MCC ("%d") and MNC ("%03d" when the network reports three
// digits, else "%02d"), each copied with its terminator; any of the three may
// be null, not all. 0 or -1.
int ZV_NW_GetNetworkNameMccMnc(char* name, int name_len, char* mcc, int mcc_len, char* mnc, int mnc_len) noexcept;

// The serving LTE cell; without LTE information the record is left as it is
// and the call succeeds. 0 or -1.
int ZV_NW_GetCurrCellInfo(zv_cellinfo_s_type* cell) noexcept;

// Up to count intra-frequency LTE neighbours (cell id = physical cell id,
// signal = RSRP); the number filled, or -1.
int ZV_NW_GetNgbrCellInfo(zv_cellinfo_s_type* cells, int count) noexcept;

}  // extern "C"
