#pragma once
// The location session: one client of the module's location service, one
// periodic GNSS session, and the latest NMEA sentence of six kinds for the
// GPS loop to copy. GSV sentences also go to the satellite collector as they
// arrive.
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "platform/loc.hpp"

extern "C" {

// 200 characters and a terminating NUL.
inline constexpr size_t kNmeaSlotSize = 201;

// The six sentence slots, in this order; the session keeps them and a copy
// hands them out.
struct rq410_nmea_info_t {
  char gga[kNmeaSlotSize];
  char vtg[kNmeaSlotSize];
  char rmc[kNmeaSlotSize];
  char gsa[kNmeaSlotSize];
  char gsv[kNmeaSlotSize];
  char gll[kNmeaSlotSize];
};
static_assert(sizeof(rq410_nmea_info_t) == 6 * 201 && alignof(rq410_nmea_info_t) == 1);

// 1 while a session runs. Written under both the start/stop serialisation and
// gps_nmea_mut; read under either.
extern uint8_t gps_start_flag;
// Guards the session's slots, the session itself as the callbacks see it, and
// the GSV collection. Never destroyed.
extern pthread_mutex_t gps_nmea_mut;
extern const locClientCallbacksType rq410_loc_api_callbacks;

// 0 when the session runs, -1 on any failure (logged).
int rq410_loc_start_navigation(void) noexcept;
// 0 after the session was closed, -1 when none was running.
int rq410_loc_stop_navigation(void) noexcept;
// 0 after copying the six slots; -1 (destination untouched) when it is NULL
// or no session runs.
int rq410_loc_get_nmea_info(rq410_nmea_info_t* out) noexcept;

void rq410_loc_api_event_ind_callback(locClientHandleType handle, uint32_t event_id, const void* payload) noexcept;
void rq410_loc_api_resp_ind_callback(locClientHandleType handle, uint32_t response_id, const void* payload) noexcept;

}  // extern "C"

namespace telhub::sensors {

// Holds gps_nmea_mut for a scope.
class NmeaLock {
 public:
  NmeaLock() { pthread_mutex_lock(&gps_nmea_mut); }
  ~NmeaLock() { pthread_mutex_unlock(&gps_nmea_mut); }
  NmeaLock(const NmeaLock&) = delete;
  NmeaLock& operator=(const NmeaLock&) = delete;
};

}  // namespace telhub::sensors
