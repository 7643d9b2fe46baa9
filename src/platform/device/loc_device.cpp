// Module platform: the location library's place. The vendor library is not
// part of this build, so the service reports itself unavailable and every
// start fails as on a module whose location service is down. Linking the
// vendor library instead of this file restores the real service.
#include "platform/loc.hpp"

extern "C" {

locClientStatusEnumType locClientOpen(locClientEventMaskType, const locClientCallbacksType*,
                                      locClientHandleType* handle, const void*) noexcept {
  if (handle != nullptr) *handle = 0;
  return eLOC_CLIENT_FAILURE_UNSUPPORTED;
}
bool locClientRegisterEventMask(locClientHandleType, locClientEventMaskType) noexcept { return false; }
locClientStatusEnumType locClientSendReq(locClientHandleType, uint32_t, locClientReqUnionType) noexcept {
  return eLOC_CLIENT_FAILURE_INVALID_HANDLE;
}
locClientStatusEnumType locClientClose(locClientHandleType* handle) noexcept {
  if (handle != nullptr) *handle = 0;
  return eLOC_CLIENT_FAILURE_INVALID_HANDLE;
}
void loc_sync_process_ind(locClientHandleType, uint32_t, const void*) noexcept {}

}  // extern "C"
