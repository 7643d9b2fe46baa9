#pragma once
// Module SDK: the data call and its addresses.
#include <sys/socket.h>

#include <cstdint>

extern "C" {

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

// 0 when the record was filled for a connected profile, non-zero otherwise.
int ZV_WWAN_GetIPAddr(int profile, ZV_wwan_ip_addr_t* info);

}  // extern "C"
