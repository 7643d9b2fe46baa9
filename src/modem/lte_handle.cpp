#include "modem/lte_handle.hpp"

// Not built yet: LTE bring-up; no data call is requested and nothing is supervised.

extern "C" {

int init_lte_common(void) noexcept { return 0; }
int init_lte(void) noexcept { return 0; }
void check_lte_network(void) noexcept {}
int load_sn_info(void) noexcept { return 0; }
// Not built yet: the identity readers; nothing can be read.
int get_imei(char*) noexcept { return 0; }
int get_iccid(char*) noexcept { return 0; }

// Not built yet: the signal query; the value stays 0.
int get_lte_csq(char* out) noexcept {
  if (out != nullptr) *out = 0;
  return 1;
}
std::atomic<int> lte_dial_success{0};
void set_dial_mqtt_success(void) noexcept { lte_dial_success = 1; }

}  // extern "C"
