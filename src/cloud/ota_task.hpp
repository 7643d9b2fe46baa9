#pragma once
// The OTA worker: one detached thread per cloud "ota" request downloads the
// firmware the request names and installs it in a bike node or, for target
// 6, in the other library slot, then answers with the result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/iot_common.hpp"

extern "C" {

// Thread body over the shared request slot and frame buffer (the router
// hands its workers their own copies instead); returns 0.
int ota_handle_loop(void) noexcept;
// Runs the task of the request's target on a whole 10240-byte frame buffer.
int iot_ota_task_handle(const char* id, const uint8_t* request, int ignored) noexcept;
// The tasks: download, install, answer; the publish result (0 when nothing
// was published).
int handle_MC_ota_task(const char* id, const uint8_t* request) noexcept;
int handle_Display_ota_task(const char* id, const uint8_t* request) noexcept;
int handle_GD32_ota_task(const char* id, const uint8_t* request) noexcept;
int handle_openCPU_ota_task(const char* id, const uint8_t* request) noexcept;
// Reverses n bytes in place.
void ReverseTab(uint8_t* buffer, int n) noexcept;

}  // extern "C"

namespace telhub::cloud {

// Where a download URL points.
struct OtaUrl {
  std::string host;
  uint16_t port = 0;
  std::string path;
};

// "http://HOST:PORT/PATH" found in text (logging each step); nothing when
// the URL has no host, no port, no path, or one that is out of bounds
// (host over 63 characters, path over 127, port 0 or over 65535).
std::optional<OtaUrl> parse_ota_url(std::string_view text);

// The library slot a self-update downloads into: the one not running.
std::string self_update_file();

// Starts the worker for a routed "ota" request (the router's thread). While
// an update runs, a further update request is answered at once with 0.
void start_ota(CloudRequest&& request) noexcept;

// Runs the task of a request to its end on the calling thread.
int run_ota(const CloudRequest& request) noexcept;

}  // namespace telhub::cloud
