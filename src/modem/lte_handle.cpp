#include "modem/lte_handle.hpp"

#include <cstring>

#include "zv_common_api/dev/zv_dev.hpp"
#include "zv_common_api/sim/zv_sim.hpp"

// Not built yet: LTE bring-up; no data call is requested and nothing is supervised.

extern "C" {

int init_lte_common(void) noexcept { return 0; }
int init_lte(void) noexcept { return 0; }
void check_lte_network(void) noexcept {}
int load_sn_info(void) noexcept { return 0; }
int get_imei(char* dst) noexcept {
  char imei[20] = {};
  if (dst == nullptr || ZV_DEV_GetImei(imei, sizeof imei) != 0) return 0;
  const size_t length = strnlen(imei, sizeof imei - 1);
  if (length <= 10) return 0;
  std::memcpy(dst, imei, length + 1);
  return static_cast<int>(length);
}

int get_iccid(char* dst) noexcept {
  char iccid[32] = {};
  if (dst == nullptr || ZV_SIM_GetICCID(iccid, sizeof iccid) != 0) return 0;
  const size_t length = strnlen(iccid, sizeof iccid - 1);
  if (length < 11 || length > 29) return 0;
  std::memcpy(dst, iccid, length + 1);
  return static_cast<int>(length);
}

// Not built yet: the signal query; the value stays 0.
int get_lte_csq(char* out) noexcept {
  if (out != nullptr) *out = 0;
  return 1;
}
std::atomic<int> lte_dial_success{0};
void set_dial_mqtt_success(void) noexcept { lte_dial_success = 1; }

}  // extern "C"
