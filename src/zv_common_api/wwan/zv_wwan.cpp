#include "zv_common_api/wwan/zv_wwan.hpp"

// Not built yet: the data-call substitute; no profile is ever connected.

extern "C" {

int ZV_WWAN_GetIPAddr(int, ZV_wwan_ip_addr_t*) noexcept { return -1; }

}  // extern "C"
