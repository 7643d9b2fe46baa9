#pragma once
// The cloud request router, command handlers, message formats and OTA worker.
#include <cstdint>
#include <span>
#include <string>

extern "C" {

int init_torva_handle(void) noexcept;
int dev_yun_recv_handler(const char* topic, const char* payload, int length) noexcept;

// ---- Frame formats ---------------------------------------------------------

// Bytes -> upper-case hex text, as many whole bytes as size / 2 allows; the
// number of characters written, no terminator.
int at_hex_to_chars(const uint8_t* bytes, int count, char* text, int size) noexcept;
// Hex text (either case) -> length / 2 bytes into out; 0 for an odd length or
// at the first character that is not a hex digit (pairs before it stay).
int at_chars_to_hex(const char* text, uint8_t* out, int length) noexcept;

// The command response (13 + n bytes into out) to a request frame of at
// least 13 bytes; 1, or 0 for a missing argument.
int build_cmd_response(const uint8_t* request, const uint8_t* data, int n, uint8_t* out, int* out_length) noexcept;
// The 162-byte device information response to a request (its message id)
// with the packed ICCID (count bytes, at most 10) and the lock controller
// link's identity blocks of the motor controller and the display.
int build_extra_response(const uint8_t* request, const uint8_t* iccid, int count, uint8_t* out,
                         int* out_length) noexcept;
// The 11-byte OTA response to a request (message id, target) with a result.
int build_ota_response(const uint8_t* request, uint8_t result, uint8_t* out, int* out_length) noexcept;

// Builds and publishes one telemetry frame; 1 when it was handed to the
// session, 0 when it was not sent.
int post_iot_common_data_message(void) noexcept;

}  // extern "C"

namespace telhub::cloud {

// The largest frame the cloud link sends; its hex text is twice as long.
inline constexpr size_t kMaxFrameSize = 10240;

// Publishes a frame as hex text on a topic through the device operations;
// a frame over kMaxFrameSize is refused, never sent cut. 1 when handed to
// the session, else 0.
int publish_frame(const std::string& topic, std::span<const uint8_t> frame) noexcept;

}  // namespace telhub::cloud
