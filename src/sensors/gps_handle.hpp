#pragma once
// NMEA evaluation, fix quality and the GPS loop.
#include <cstddef>
#include <cstdint>

extern "C" {

// The current fix as the service's readers see it.
struct iot_gps_info_t {
  uint32_t azimuth;     // course over ground, whole degrees
  uint32_t snr;         // sum of the four strongest SNRs above 20 dB-Hz
  uint32_t reserved0;   // always 0
  float speed;          // km/h
  float altitude;       // metres
  double longitude;     // degrees, negative west
  double latitude;      // degrees, negative south
  char text[32];        // left as the caller filled it
  uint32_t reserved1;   // always 0
  uint32_t reserved2;   // always 0
  uint32_t satellites;  // in use; 0 when navigation is off or fewer than 3
};

// Strong-satellite list: PRN and SNR texts as received.
struct gps_snr_entry_t {
  char prn[16];
  char snr[16];
};
struct gps_snr_list_t {
  int32_t count;
  gps_snr_entry_t entries[32];
};

// A double is 8-aligned on both ARM EABI and x86-64 (not on i386), so the
// padding after the two floats sits at the same place on the module and a host.
static_assert(alignof(double) == 8);
static_assert(sizeof(iot_gps_info_t) == 88);
static_assert(offsetof(iot_gps_info_t, snr) == 4 && offsetof(iot_gps_info_t, speed) == 12 &&
              offsetof(iot_gps_info_t, altitude) == 16 && offsetof(iot_gps_info_t, longitude) == 24 &&
              offsetof(iot_gps_info_t, latitude) == 32 && offsetof(iot_gps_info_t, text) == 40 &&
              offsetof(iot_gps_info_t, reserved1) == 72 && offsetof(iot_gps_info_t, satellites) == 80);
static_assert(sizeof(gps_snr_entry_t) == 32);
static_assert(sizeof(gps_snr_list_t) == 4 + 32 * 32 && offsetof(gps_snr_list_t, entries) == 4);

int init_gps(void) noexcept;
int gps_module_ctl(int flag) noexcept;
int iot_get_gps_info(iot_gps_info_t* info) noexcept;
int rq410_get_excellent_gpgsv_data(gps_snr_list_t* out) noexcept;

}  // extern "C"
