// The GPS record as the service's readers get it (telemetry, the bus
// handlers, the power code, the factory test).
#include "common/zavo_common.hpp"
#include "sensors/gps_handle.hpp"

extern "C" {

int iot_get_gps_info(iot_gps_info_t* info) noexcept {
  if (info == nullptr) return 0;
  uint8_t raw_satellites = 0, speed = 0;
  int32_t altitude = 0;
  uint32_t latitude = 0, longitude = 0, azimuth = 0;
  char lat_p = 0, longi_p = 0;
  const int satellites =
      get_gps_list(&raw_satellites, &altitude, &latitude, &lat_p, &longitude, &longi_p, &azimuth, &speed);
  info->azimuth = azimuth;
  info->snr = get_gps_snr();
  info->reserved0 = 0;
  info->speed = static_cast<float>(speed);
  info->altitude = static_cast<float>(altitude);
  info->longitude = (longi_p == 'W' ? -1.0 : 1.0) * (longitude / 1000000.0);
  info->latitude = (lat_p == 'S' ? -1.0 : 1.0) * (latitude / 1000000.0);
  info->reserved1 = 0;
  info->reserved2 = 0;
  info->satellites = static_cast<uint32_t>(satellites);
  if (satellites <= 2 || (latitude == 0 && longitude == 0)) {
    zavoe_log(0, "%d/%s gps_invalid .\n", __LINE__, __func__);
    gps_invalid();
  }
  return satellites > 2 ? 1 : 0;
}

}  // extern "C"
