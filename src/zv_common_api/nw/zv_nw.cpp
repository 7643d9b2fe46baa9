/*
 * Answers network-state queries for C callers from QMI NAS requests and one AT exchange.
 * ZV_NW_GetRegState gathers four sources in order: system info for the serving mode and roaming,
 * AT+PSRAT for the cell service, the serving system for the registration state, and signal
 * strength. If any one of them fails it returns -1 and writes no output. The two cell functions
 * read only the lte_intra part of the cell location info; without it they return 0 and write
 * nothing.
 */
#include "zv_common_api/nw/zv_nw.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "zv_common_api/at/zv_at.hpp"
#include "zv_common_api/at/zv_at_reply.hpp"
#include "zv_common_api/qmi/nas/src/zv_qmi_nas.hpp"
#include "zv_common_api/zv_sdk.hpp"

namespace {

using namespace telhub::zv;

constexpr const char* kFile = "nw/zv_nw";

// NAS system modes of the systems in the order the Part checks them.
constexpr int kModeCdma = 2, kModeHdr = 4, kModeGsm = 3, kModeWcdma = 5, kModeLte = 9, kModeTdscdma = 11;

// The mode of the first system in full service (WCDMA, GSM, TD-SCDMA, LTE,
// CDMA, HDR) and its roaming flag; -1 and 0 when none.
void service_mode(const nas_get_sys_info_resp_msg_v01& info, int& mode, int& roaming) {
  // The first entry in full service decides. With both WCDMA and LTE in service, mode is 5
  // (kModeWcdma), not 9.
  const struct {
    const nas_sys_info_entry_v01* entry;
    int mode;
  } order[] = {{&info.wcdma, kModeWcdma}, {&info.gsm, kModeGsm}, {&info.tdscdma, kModeTdscdma},
               {&info.lte, kModeLte},     {&info.cdma, kModeCdma}, {&info.hdr, kModeHdr}};
  mode = -1;
  roaming = 0;
  for (const auto& o : order) {
    if (o.entry->srv_status_valid && o.entry->srv_status == NAS_SYS_SRV_STATUS_SRV_V01) {
      mode = o.mode;
      // Roaming is 1 only when the roaming status is valid and equals 1.
      roaming = o.entry->roam_status_valid && o.entry->roam_status == 1 ? 1 : 0;
      return;
    }
  }
}

// A zero or negative length gives no room.
size_t room(int len) { return len > 0 ? static_cast<size_t>(len) : 0; }

}  // namespace

extern "C" {

int ZV_NW_AddRegStateEventHandler(ZV_NW_RegStateHandler handler) noexcept {
  // The handler first: the state indicated when the client opens reaches it.
  zv_qmi_nas_set_reg_state_handler(handler);
  nas_serving_system_type_v01 serving{};
  // Only the query's success matters; the result is discarded. The handler stays set even when
  // this fails.
  if (zv_qmi_nas_get_serving_system(&serving) != 0) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get reg_state error.");
    return -1;
  }
  return 0;
}

int ZV_NW_GetRegState(int* technology, int* state, int* signal, int* error_rate) noexcept try {
  if (technology == nullptr || state == nullptr || signal == nullptr || error_rate == nullptr) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "param error.");
    return -1;
  }
  // 1. The system in full service decides the mode and the roaming flag.
  auto info = std::make_unique<nas_get_sys_info_resp_msg_v01>();
  if (zv_qmi_nas_get_sys_info(info.get()) != 0) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get sys_mode error.");
    return -1;
  }
  int mode = -1, roaming = 0;
  service_mode(*info, mode, roaming);

  // 2. The cell service by AT.
  const auto reply = at::exchange("AT+PSRAT", {"OK", "ERROR"});
  if (!reply) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get cell_service error.");
    return -1;
  }
  const int cell_service = at::psrat_index(*reply);

  // 3. The registration state.
  nas_serving_system_type_v01 serving{};
  if (zv_qmi_nas_get_serving_system(&serving) != 0) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get reg_state error.");
    return -1;
  }
  // States outside 1–4 become 0, and roaming overrides any state. For example, state 1 with
  // roaming gives E_ZV_WWAN_REG_ROAMING.
  int reg = serving.registration_state >= 1 && serving.registration_state <= 4 ? serving.registration_state : 0;
  if (roaming == 1) reg = E_ZV_WWAN_REG_ROAMING;

  // 4. The signal: RSSI, or the RSRP in LTE; the error rate.
  nas_get_signal_strength_resp_msg_v01 sig{};
  if (zv_qmi_nas_get_signal_strength(&sig) != 0) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get signal_strength error.");
    return -1;
  }

  // 5. The radio technology of the cell service.
  *technology = at::psrat_radio_technology(cell_service);
  *state = reg;
  *signal = mode == kModeLte && sig.rsrp_valid ? sig.rsrp : sig.sig_strength;
  *error_rate = sig.error_rate_valid ? sig.error_rate : 0;
  return 0;
} catch (...) {
  return -1;
}

int ZV_NW_GetNetworkNameMccMnc(char* name, int name_len, char* mcc, int mcc_len, char* mnc, int mnc_len) noexcept {
  // Fails only when all three outputs are null; each null output is simply skipped.
  if (name == nullptr && mcc == nullptr && mnc == nullptr) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "param error.");
    return -1;
  }
  nas_serving_system_type_v01 serving{};
  // Without a current PLMN, no output is written.
  if (zv_qmi_nas_get_serving_system(&serving) != 0 || !serving.current_plmn_valid) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get serving system error.");
    return -1;
  }
  const auto& plmn = serving.current_plmn;
  char text[16];
  if (mcc != nullptr) {
    std::snprintf(text, sizeof text, "%d", plmn.mobile_country_code);
    copy_out(mcc, room(mcc_len), text);
  }
  if (mnc != nullptr) {
    const bool three = serving.mnc_includes_pcs_digit_valid && serving.mnc_includes_pcs_digit == 1;
    // Zero-padded to 3 digits when the PCS-digit flag is set and valid, otherwise to 2. MNC 1
    // gives "001" or "01".
    std::snprintf(text, sizeof text, three ? "%03d" : "%02d", plmn.mobile_network_code);
    copy_out(mnc, room(mnc_len), text);
  }
  if (name != nullptr) {
    copy_out(name, room(name_len),
             std::string_view(plmn.network_description,
                              ::strnlen(plmn.network_description, sizeof plmn.network_description)));
  }
  return 0;
}

int ZV_NW_GetCurrCellInfo(zv_cellinfo_s_type* cell) noexcept try {
  if (cell == nullptr) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "param error.");
    return -1;
  }
  auto location = std::make_unique<nas_get_cell_location_info_resp_msg_v01>();
  if (zv_qmi_nas_get_cell_location_info(location.get()) != 0) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get cell location info error.");
    return -1;
  }
  // Not an error: success is returned with *cell left untouched.
  if (!location->lte_intra_valid) return 0;
  nas_get_signal_strength_resp_msg_v01 sig{};
  if (zv_qmi_nas_get_signal_strength(&sig) != 0) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get signal_strength error.");
    return -1;
  }
  const auto& lte = location->lte_intra;
  const Plmn plmn = decode_plmn(lte.plmn);
  copy_out(cell->mcc, sizeof cell->mcc, plmn.mcc);
  copy_out(cell->mnc, sizeof cell->mnc, plmn.mnc);
  cell->csq_rssi = sig.rsrp_valid ? sig.rsrp : sig.sig_strength;
  cell->lac_id = lte.tac;
  // global_cell_id is narrowed to int32_t for the C struct.
  cell->cell_id = static_cast<int32_t>(lte.global_cell_id);
  return 0;
} catch (...) {
  return -1;
}

int ZV_NW_GetNgbrCellInfo(zv_cellinfo_s_type* cells, int count) noexcept try {
  if (cells == nullptr || count < 0) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "param error.");
    return -1;
  }
  auto location = std::make_unique<nas_get_cell_location_info_resp_msg_v01>();
  if (zv_qmi_nas_get_cell_location_info(location.get()) != 0) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "get cell location info error.");
    return -1;
  }
  if (!location->lte_intra_valid) return 0;
  const auto& lte = location->lte_intra;
  // Clamped to the array's capacity, so an oversized cells_len cannot index past lte.cells.
  const uint32_t available = std::min<uint32_t>(lte.cells_len, NAS_MAX_LTE_NGBR_NUM_V01);
  int filled = 0;
  // Stops at whichever runs out first. With 5 neighbours and count 3, three entries are filled and
  // 3 is returned; a count of 0 returns 0.
  for (uint32_t i = 0; i < available && filled < count; ++i, ++filled) {
    cells[filled].cell_id = lte.cells[i].pci;
    cells[filled].csq_rssi = neighbour_rsrp(lte.cells[i].rsrp);
  }
  return filled;
} catch (...) {
  return -1;
}

}  // extern "C"
