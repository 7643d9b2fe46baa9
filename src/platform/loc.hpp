#pragma once
// The module's location service (Location API v02) as the positioning code
// calls it: open a client, register for events, send the start and stop
// requests of one periodic session, close. Only the calls, message ids and
// request fields the service relies on are given here; their layout is this
// project's own.
//
// Two implementations stand behind this header: the host's (platform/host/)
// replays NMEA sentences from <root>/sim/gnss.nmea while a session runs, the
// module's (platform/device/) reports the service unavailable until the
// vendor library is linked in its place.
#include <cstdint>

extern "C" {

typedef int32_t locClientHandleType;  // 0 is no client
typedef int locClientStatusEnumType;  // 0 is success
typedef uint64_t locClientEventMaskType;

enum : locClientStatusEnumType {
  eLOC_CLIENT_SUCCESS = 0,
  eLOC_CLIENT_FAILURE_GENERAL = 1,
  eLOC_CLIENT_FAILURE_UNSUPPORTED = 2,
  eLOC_CLIENT_FAILURE_INVALID_PARAMETER = 3,
  eLOC_CLIENT_FAILURE_ENGINE_BUSY = 4,
  eLOC_CLIENT_FAILURE_INVALID_HANDLE = 9,
};

// Message ids.
enum : uint32_t {
  LOC_START_REQ = 0x22,
  LOC_STOP_REQ = 0x23,
  LOC_EVENT_POSITION_REPORT_IND = 0x24,
  LOC_EVENT_NMEA_IND = 0x26,  // payload: the sentence text, NUL-terminated
};

// Events and responses arrive on the library's thread.
typedef void (*locClientEventIndCbType)(locClientHandleType handle, uint32_t event_id, const void* payload);
typedef void (*locClientRespIndCbType)(locClientHandleType handle, uint32_t response_id, const void* payload);
typedef void (*locClientErrorCbType)(locClientHandleType handle, int error);

struct locClientCallbacksType {
  uint32_t size;  // the module's library expects 16
  locClientEventIndCbType eventIndCb;
  locClientRespIndCbType respIndCb;
  locClientErrorCbType errorCb;
};

// Start request (0x22): every field is optional except the session id.
struct loc_start_request {
  uint8_t session_id;
  uint8_t fix_recurrence_valid;
  uint32_t fix_recurrence;  // 1: periodic fixes
  uint8_t horizontal_accuracy_valid;
  uint32_t horizontal_accuracy;
  uint8_t intermediate_reports_valid;
  uint32_t intermediate_reports;  // 1: on
  uint8_t min_interval_valid;
  uint32_t min_interval_ms;
  uint8_t altitude_assumed_valid;
  uint32_t altitude_assumed;
};

// Stop request (0x23).
struct loc_stop_request {
  uint8_t session_id;
};

union locClientReqUnionType {
  const loc_start_request* start;
  const loc_stop_request* stop;
  const void* any;
};

locClientStatusEnumType locClientOpen(locClientEventMaskType event_mask, const locClientCallbacksType* callbacks,
                                      locClientHandleType* handle, const void* cookie) noexcept;
// True when the mask was taken.
bool locClientRegisterEventMask(locClientHandleType handle, locClientEventMaskType event_mask) noexcept;
locClientStatusEnumType locClientSendReq(locClientHandleType handle, uint32_t request_id,
                                         locClientReqUnionType request) noexcept;
// Closes the client; no callback of it runs once this returns (unless it is
// called from that callback). The handle is cleared.
locClientStatusEnumType locClientClose(locClientHandleType* handle) noexcept;
// Completes a synchronous request that waits for this response, if any.
void loc_sync_process_ind(locClientHandleType handle, uint32_t response_id, const void* payload) noexcept;

}  // extern "C"
