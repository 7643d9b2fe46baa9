#include "sensors/rq410_gps.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/zavo_common.hpp"
#include "sensors/gps_handle.hpp"

namespace {

struct Session {
  locClientHandleType handle;
  rq410_nmea_info_t slots;
};

// The running session, or nullptr; read and written under gps_nmea_mut.
Session* g_session = nullptr;
// Set at the first start; the lock itself is statically initialised, so that
// a copy or a callback before any start finds a usable lock.
uint8_t g_nmea_lock_ready = 0;
// Start and stop run one at a time (the GPS loop and the SDK power switch).
std::mutex g_session_control;

constexpr locClientEventMaskType kAllEvents = ~locClientEventMaskType{0};

using telhub::sensors::NmeaLock;

// The first marker found decides the slot, in the slots' order: "$GPGGA"
// before "$GPGSV", so a text holding both is a GGA.
constexpr const char* kMarkers[] = {"$GPGGA", "$GPVTG", "$GPRMC", "$GPGSA", "$GPGSV", "$GPGLL"};

char* slot_of(rq410_nmea_info_t& info, size_t kind) {
  switch (kind) {
    case 0: return info.gga;
    case 1: return info.vtg;
    case 2: return info.rmc;
    case 3: return info.gsa;
    case 4: return info.gsv;
    default: return info.gll;
  }
}

constexpr uint32_t kExpectedResponses[] = {0x4A, 0x4C, 0x4D, 0x4E, 0x4F, 0x56, 0x57,
                                           0x58, 0x59, 0x5A, 0x5B, 0x68, 0x6F};

void close_client(Session* session) {
  if (locClientClose(&session->handle) != eLOC_CLIENT_SUCCESS) {
    zavoe_log(0, "%d/%s locClientClose error.\n", __LINE__, "rq410_gps_close");
  }
}

}  // namespace

extern "C" {

uint8_t gps_start_flag = 0;
pthread_mutex_t gps_nmea_mut = PTHREAD_MUTEX_INITIALIZER;
const locClientCallbacksType rq410_loc_api_callbacks = {16, rq410_loc_api_event_ind_callback,
                                                        rq410_loc_api_resp_ind_callback, nullptr};

int rq410_loc_start_navigation(void) noexcept {
  std::lock_guard control(g_session_control);
  if (gps_start_flag == 1) {
    zavoe_log(0, "%d/%s gps has been started.\n", __LINE__, "rq410_gps_start");
    return -1;
  }
  g_nmea_lock_ready = 1;

  auto* session = static_cast<Session*>(std::calloc(1, sizeof(Session)));
  if (session == nullptr) {
    zavoe_log(0, "%d/%s malloc error.\n", __LINE__, "rq410_gps_open");
    zavoe_log(0, "%d/%s rq410_gps_open failed.\n", __LINE__, "rq410_gps_start");
    return -1;
  }
  if (locClientOpen(kAllEvents, &rq410_loc_api_callbacks, &session->handle, nullptr) != eLOC_CLIENT_SUCCESS) {
    session->handle = 0;
    zavoe_log(0, "%d/%s Could not initialize Loc Api Client.\n", __LINE__, "rq410_gps_open");
    zavoe_log(0, "%d/%s rq410_gps_open failed.\n", __LINE__, "rq410_gps_start");
    std::free(session);  // nothing else holds it: the next start begins afresh
    return -1;
  }
  if (!locClientRegisterEventMask(session->handle, kAllEvents)) {
    zavoe_log(0, "%d/%s locClientRegisterEventMask failed.\n", __LINE__, "rq410_gps_open");
  }

  loc_start_request request{};
  request.session_id = 1;
  request.fix_recurrence_valid = 1;
  request.fix_recurrence = 1;  // periodic
  request.intermediate_reports_valid = 1;
  request.intermediate_reports = 1;
  request.min_interval_valid = 1;
  request.min_interval_ms = 0;
  request.altitude_assumed_valid = 1;
  request.altitude_assumed = 1;
  locClientReqUnionType message{};
  message.start = &request;
  if (locClientSendReq(session->handle, LOC_START_REQ, message) != eLOC_CLIENT_SUCCESS) {
    zavoe_log(0, "%d/%s locClientSendReq error.\n", __LINE__, "rq410_gps_start");
    // A refused start leaves no client behind: the next start opens a new one.
    close_client(session);
    std::free(session);
    return -1;
  }

  {
    NmeaLock lock;
    g_session = session;
    gps_start_flag = 1;
  }
  zavoe_log(2, "%d/%s success.\n", __LINE__, "rq410_gps_start");
  return 0;
}

int rq410_loc_stop_navigation(void) noexcept {
  std::lock_guard control(g_session_control);
  if (gps_start_flag == 0) {
    zavoe_log(0, "%d/%s gps not start.\n", __LINE__, "rq410_gps_stop");
    return -1;
  }
  Session* session = g_session;  // only start and stop write it, and they hold the control lock

  loc_stop_request request{};
  request.session_id = 1;
  locClientReqUnionType message{};
  message.stop = &request;
  if (locClientSendReq(session->handle, LOC_STOP_REQ, message) != eLOC_CLIENT_SUCCESS) {
    zavoe_log(0, "%d/%s locClientSendReq error.\n", __LINE__, "rq410_gps_stop");
  }
  close_client(session);

  // A callback that was already past the library may still be waiting for the
  // lock: it finds no session once we release it, so the record can go.
  {
    NmeaLock lock;
    g_session = nullptr;
    gps_start_flag = 0;
  }
  std::free(session);
  zavoe_log(2, "%d/%s success.\n", __LINE__, "rq410_gps_stop");
  return 0;
}

int rq410_loc_get_nmea_info(rq410_nmea_info_t* out) noexcept {
  if (out == nullptr) return -1;
  NmeaLock lock;
  if (gps_start_flag == 0 || g_session == nullptr) return -1;
  *out = g_session->slots;
  return 0;
}

void rq410_loc_api_event_ind_callback(locClientHandleType, uint32_t event_id, const void* payload) noexcept {
  NmeaLock lock;
  if (gps_start_flag == 0 || g_session == nullptr) return;
  if (event_id == LOC_EVENT_POSITION_REPORT_IND) {
    // Positions come only from the NMEA text.
    if (payload == nullptr) {
      zavoe_log(0, "%d/%s PositionReportEvent is NULL when it shouldn't be.\n", __LINE__, __func__);
    }
    return;
  }
  if (event_id != LOC_EVENT_NMEA_IND || payload == nullptr) return;
  const auto* text = static_cast<const char*>(payload);
  for (size_t kind = 0; kind < std::size(kMarkers); ++kind) {
    if (std::strstr(text, kMarkers[kind]) == nullptr) continue;
    char* slot = slot_of(g_session->slots, kind);
    // At most 200 characters, always terminated: a short sentence is not
    // read past, a long one does not run into the next slot.
    const size_t length = ::strnlen(text, kNmeaSlotSize - 1);
    std::memset(slot, 0, kNmeaSlotSize);
    std::memcpy(slot, text, length);
    if (slot == g_session->slots.gsv) rq410_get_all_gpgsv_data(slot);
    return;
  }
  // Other talkers (GN, GL, ...) are not used.
}

void rq410_loc_api_resp_ind_callback(locClientHandleType handle, uint32_t response_id, const void* payload) noexcept {
  loc_sync_process_ind(handle, response_id, payload);
  uint32_t status = 0;
  if (payload != nullptr) std::memcpy(&status, payload, sizeof status);
  if (status != 0) return;
  if (std::find(std::begin(kExpectedResponses), std::end(kExpectedResponses), response_id) ==
      std::end(kExpectedResponses)) {
    std::printf("%d/%s Error - invalid msg type in cb: %u.\n", __LINE__, __func__, response_id);
  }
}

}  // extern "C"
