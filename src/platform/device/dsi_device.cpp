// Module platform: the data-call library's place. The vendor library is not
// part of this build, so the library reports itself unavailable and no call
// comes up. Linking the vendor library instead of this file restores it.
#include "platform/dsi.hpp"

extern "C" {

int dsi_init(int) noexcept { return DSI_ERROR; }
dsi_hndl_t dsi_get_data_srvc_hndl(dsi_net_ev_cb, void*) noexcept { return nullptr; }
int dsi_set_data_call_param(dsi_hndl_t, dsi_call_param_identifier_t, dsi_call_param_value_t*) noexcept { return DSI_ERROR; }
int dsi_start_data_call(dsi_hndl_t) noexcept { return DSI_ERROR; }
int dsi_stop_data_call(dsi_hndl_t) noexcept { return DSI_ERROR; }
int dsi_get_device_name(dsi_hndl_t, char*, int) noexcept { return DSI_ERROR; }
int dsi_get_ip_addr(dsi_hndl_t, dsi_addr_info_t*, int) noexcept { return DSI_ERROR; }
int dsi_get_current_data_bearer_tech(dsi_hndl_t) noexcept { return -1; }

}  // extern "C"
