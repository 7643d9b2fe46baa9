#pragma once
// The cloud request router, command handlers, message formats and OTA worker.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <span>
#include <string>

extern "C" {

// ---- Request router ----------------------------------------------------------

// The last routed request: decoded frame length and request id.
struct cloud_recv_info_t {
  int32_t length;
  char id[32];
};
static_assert(sizeof(cloud_recv_info_t) == 36);
extern cloud_recv_info_t cloud_recv_info;
// The last routed frame, and the body copied out by get_request_cmdValue.
extern uint8_t recv_buffer_hex[10240];
extern uint8_t body_buffer[10240];

int init_torva_handle(void) noexcept;
// The cloud receive handler: routes one MQTT message to a worker.
int dev_yun_recv_handler(const char* topic, const char* payload, int length) noexcept;
// Copies length bytes of source into body_buffer under its lock; *body
// points at it afterwards. 1, or 0 for a length that does not fit.
int get_request_cmdValue(const uint8_t* source, int length, uint8_t** body, int* body_length) noexcept;

// Dispatch of a command frame (a whole 10240-byte frame buffer) by CmdId,
// and the handlers; each answers on the cmd response topic with the id.
void post_iot_cmd_diagnosis_message(const char* id, const uint8_t* frame) noexcept;
void handle_bike_control(const char* id, const uint8_t* frame) noexcept;
void handle_motor_lock(const char* id, const uint8_t* frame) noexcept;
void handle_light_control(const char* id, const uint8_t* frame) noexcept;
void handle_diagnosis_message(const char* id, const uint8_t* frame) noexcept;
// The device information answer on the extra_data response topic.
void post_iot_extra_message(const char* id, const uint8_t* frame) noexcept;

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

// A routed request as its worker owns it: id, decoded length, frame.
struct CloudRequest {
  std::string id;
  int length = 0;
  std::array<uint8_t, 10240> frame{};
};

// What a topic asks for: the kind (the level before "/request/") and the id
// after it, or why it is dropped.
enum class RequestKind { extra_data, cmd, ota, other };
enum class TopicVerdict { routed, no_request, no_id, id_too_long };
struct TopicRoute {
  TopicVerdict verdict;
  RequestKind kind;
  std::string id;
};
TopicRoute parse_request_topic(std::string_view topic);

// Decodes a payload into a request; nothing for one over 20480 characters.
std::optional<CloudRequest> decode_request(std::string_view id, std::string_view payload);

// Runs a command request to its answer on the calling thread.
void dispatch_cmd(const CloudRequest& request) noexcept;
void answer_extra(const CloudRequest& request) noexcept;

// The largest frame the cloud link sends; its hex text is twice as long.
inline constexpr size_t kMaxFrameSize = 10240;

// Publishes a frame as hex text on a topic through the device operations;
// a frame over kMaxFrameSize is refused, never sent cut. 1 when handed to
// the session, else 0.
int publish_frame(const std::string& topic, std::span<const uint8_t> frame) noexcept;

}  // namespace telhub::cloud
