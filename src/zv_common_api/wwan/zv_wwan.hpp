#pragma once
// Module SDK: the data call and its addresses.
#include <sys/socket.h>

#include <cstddef>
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

// Four 128-byte socket-address records per IP version. sockaddr_storage
// aligns like long, so each 16-bit flag is padded to 4 bytes on the module
// and to 8 on a 64-bit host.
static_assert(sizeof(sockaddr_storage) == 128);
static_assert(sizeof(ZV_wwan_ip_info_t) == 4 * 128);
static_assert(offsetof(ZV_wwan_ip_info_t, dnss_addr_s) == 3 * 128);
static_assert(alignof(sockaddr_storage) == alignof(long));
static_assert(offsetof(ZV_wwan_ip_addr_t, v4) == alignof(sockaddr_storage));
static_assert(sizeof(ZV_wwan_ip_addr_t) == 2 * alignof(sockaddr_storage) + 2 * sizeof(ZV_wwan_ip_info_t));

// 0 when the record was filled for a connected profile, non-zero otherwise.
int ZV_WWAN_GetIPAddr(int profile, ZV_wwan_ip_addr_t* info) noexcept;

}  // extern "C"
