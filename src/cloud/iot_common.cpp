/*
 * Routes requests arriving over MQTT and publishes the device's answers. dev_yun_recv_handler
 * takes cloud_cmd_mutex, sorts the topic with parse_request_topic and hex-decodes the payload with
 * decode_request. It then copies the request into the process-wide slots and hands it to a
 * detached worker (extra_data, cmd) or to start_ota. The workers take a command's body with
 * command_body, call the device controls, and publish the hex answer under the IMEI's response
 * topic. C entry points run the same steps on callers' raw frames, and
 * post_iot_common_data_message gathers GPS, LTE, motor and battery data into one telemetry frame.
 */
#include "cloud/iot_common.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "bikebus/iotsdk_ecu.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "cloud/cloud_frames.hpp"
#include "cloud/ota_task.hpp"
#include "common/zavo_common.hpp"
#include "core/dev_ops.hpp"
#include "modem/lte_handle.hpp"
#include "power/lpm_handle.hpp"
#include "sensors/gps_handle.hpp"
#include "sensors/sensor_handle.hpp"
#include "platform/clock.hpp"

namespace {

using namespace telhub::cloud;

// The handler sleeps this long after routing a cmd while still holding cloud_cmd_mutex, so the
// next message waits.
constexpr auto kCmdHold = std::chrono::seconds(1);
constexpr size_t kCmdHead = kCmdHeadSize;

// Held for the whole routing of one message, and a second longer after a
// bike command; the body lock guards body_buffer.
std::mutex cloud_cmd_mutex;
std::mutex body_get_mutex;

// Reads a 16-bit little-endian value. Example: {0xE9, 0x03} gives 1001, the diagnosis command id.
uint16_t le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// The last routed request, in the process-wide slot.
void keep_last_request(const CloudRequest& request) {
  cloud_recv_info.length = request.length;
  // snprintf truncates to fit and always terminates; parse_request_topic has already refused ids
  // that would not fit.
  std::snprintf(cloud_recv_info.id, sizeof cloud_recv_info.id, "%s", request.id.c_str());
  std::memcpy(recv_buffer_hex, request.frame.data(), sizeof recv_buffer_hex);
}

// A worker thread with its own copy of the request; one that cannot start
// drops the request.
void start_worker(const char* name, CloudRequest&& request, void (*body)(const CloudRequest&) noexcept) {
  try {
    // The request moves into a unique_ptr that the thread's lambda owns, so it is freed when the
    // detached thread's body returns.
    auto owned = std::make_unique<CloudRequest>(std::move(request));
    std::thread([name, body, owned = std::move(owned)] {
      pthread_setname_np(pthread_self(), name);
      body(*owned);
    }).detach();
  } catch (const std::exception&) {
    mlog(0, "%d/%s %s not started: request dropped\n", __LINE__, "start_worker", name);
  }
}

// A request over a caller's whole frame buffer (the C entries).
std::optional<CloudRequest> whole_frame_request(const char* id, const uint8_t* frame) noexcept try {
  if (id == nullptr || frame == nullptr) return std::nullopt;
  CloudRequest request;
  request.id = id;
  // The C callers pass no length, so the whole buffer counts as decoded; they must supply at least
  // frame.size() bytes.
  request.length = static_cast<int>(request.frame.size());
  std::memcpy(request.frame.data(), frame, request.frame.size());
  return request;
} catch (...) {
  return std::nullopt;
}

// The body of a command, copied out; nothing (and why printed) when it is
// empty or its length runs past the decoded frame.
std::optional<std::vector<uint8_t>> command_body(const CloudRequest& request) {
  // The body length sits in bytes 11 and 12 of the head, and the body starts right after the
  // 13-byte head.
  const size_t n = le16(&request.frame[11]);
  if (n == 0) {
    std::printf(" ## body_len = 0 \r");
    return std::nullopt;
  }
  // Example: with 40 bytes decoded and a length of 30, 13 + 30 = 43 > 40, so the body is refused.
  if (kCmdHead + n > static_cast<size_t>(request.length)) {
    mlog(0, "%d/%s body of %zu bytes past the %d decoded: refused\n", __LINE__, __func__, n, request.length);
    return std::nullopt;
  }
  return std::vector<uint8_t>(request.frame.begin() + kCmdHead, request.frame.begin() + kCmdHead + n);
}

// Publishes an answer on "tv/ebike/devices/<IMEI>/<kind>/response/<id>".
void respond(const std::string& id, const char* kind, std::span<const uint8_t> frame) {
  char imei[32] = {};
  // An IMEI shorter than 10 characters sends no answer at all.
  if (get_imei(imei) < 10) {
    std::printf("IMEI get failed \r");
    return;
  }
  std::printf(" id: %s \r\n", id.c_str());
  const std::string topic = std::string("tv/ebike/devices/") + imei + "/" + kind + "/response/" + id;
  std::printf(" %d /%s : pub topic:%s\n", __LINE__, "respond", topic.c_str());
  // Two characters per byte; encode_hex fills exactly that many, and the count is passed as the
  // payload length.
  std::string text(frame.size() * 2, '\0');
  const size_t count = encode_hex(frame, text);
  std::printf("str_len = %zu\r\n", count);
  std::printf(" send_buffer_str: %s \r\n", text.c_str());
  // A frame over kMaxFrameSize is printed but not posted.
  if (frame.size() > kMaxFrameSize) return;
  dev_mqtt_post(topic.c_str(), text.c_str(), static_cast<int>(count));
}

enum class Control { bike, lock, light };

void control_command(const CloudRequest& request, Control control) noexcept try {
  const std::optional<std::vector<uint8_t>> body = command_body(request);
  if (!body) return;
  std::printf("body_len = %zu\r\n", body->size());
  dhex("--->>> body <<<---", body->data(), static_cast<int>(body->size()));
  // The device call reads a 2-byte command.
  uint8_t command[2] = {(*body)[0], body->size() > 1 ? (*body)[1] : uint8_t{0}};
  uint16_t result = 0;
  switch (control) {
    case Control::bike:
      get_ctrl_ecu_info(command, &result);
      break;
    case Control::lock:
      get_ctrl_lock_info(command, &result);
      break;
    case Control::light:
      get_ctrl_light_info(command, &result);
      break;
  }
  if (control != Control::lock) std::printf("result = %d \r\n", result);
  // The result goes out little-endian. Example: 0x0102 becomes {0x02, 0x01}, making a 15-byte
  // answer.
  const uint8_t result_bytes[2] = {static_cast<uint8_t>(result), static_cast<uint8_t>(result >> 8)};
  dhex("--->>> result_buf <<<---", result_bytes, 2);
  const std::vector<uint8_t> response =
      build_cmd_response(std::span<const uint8_t, kCmdHeadSize>(request.frame.data(), kCmdHeadSize), result_bytes);
  std::printf("hex_len = %zu\r\n", response.size());
  respond(request.id, "cmd", response);
} catch (...) {
}

void diagnosis(const CloudRequest& request) noexcept try {
  const std::optional<std::vector<uint8_t>> body = command_body(request);
  if (!body) return;
  std::printf("body_len = %zu\r\n", body->size());
  // The body is echoed back after the request's head, so the answer is 13 + n bytes.
  const std::vector<uint8_t> response =
      build_cmd_response(std::span<const uint8_t, kCmdHeadSize>(request.frame.data(), kCmdHeadSize), *body);
  std::printf("hex_len = %zu\r\n", response.size());
  respond(request.id, "cmd", response);
} catch (...) {
}

// A label line of the telemetry print-out.
void print_value(const char* label, long long value) { std::printf("%-22s--  %lld   --- \r\n", label, value); }

uint32_t le(const uint8_t* at, size_t size) {
  uint32_t value = 0;
  // Example: {0x10, 0x27} with size 2 gives 10000. Sizes are at most 4 here.
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
  return value;
}

}  // namespace

namespace telhub::cloud {

TopicRoute parse_request_topic(std::string_view topic) {
  // Only the first occurrence of "request" counts. Example: for ".../123/cmd/request/abc" the id
  // is "abc" and the kind is cmd.
  const size_t at = topic.find("request");
  if (at == std::string_view::npos) return {TopicVerdict::no_request, RequestKind::other, {}};
  // The id: after "request/", from the first non-blank up to the next blank.
  std::string_view rest = topic.substr(at + 7);
  // "request" must be followed by '/', so a topic like ".../requests/x" has no id.
  if (!rest.starts_with('/')) return {TopicVerdict::no_id, RequestKind::other, {}};
  rest.remove_prefix(1);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !blank(rest[end])) ++end;
  const std::string_view id = rest.substr(0, end);
  if (id.empty()) return {TopicVerdict::no_id, RequestKind::other, {}};
  // The id must leave room for the terminator in cloud_recv_info.id.
  if (id.size() > sizeof cloud_recv_info.id - 1) return {TopicVerdict::id_too_long, RequestKind::other, {}};
  // The kind is the whole topic level before "/request/", never a part of
  // the id or of another level.
  RequestKind kind = RequestKind::other;
  // Without a '/' right before "request", the kind stays other.
  if (at > 0 && topic[at - 1] == '/') {
    const std::string_view before = topic.substr(0, at - 1);
    const size_t slash = before.rfind('/');
    const std::string_view level = slash == std::string_view::npos ? before : before.substr(slash + 1);
    if (level == "extra_data") kind = RequestKind::extra_data;
    if (level == "cmd") kind = RequestKind::cmd;
    if (level == "ota") kind = RequestKind::ota;
  }
  return {TopicVerdict::routed, kind, std::string(id)};
}

std::optional<CloudRequest> decode_request(std::string_view id, std::string_view payload) {
  CloudRequest request;
  // A payload longer than twice the frame is refused. Otherwise a request is always returned, even
  // with length 0.
  if (payload.size() > 2 * request.frame.size()) return std::nullopt;
  request.id = id;
  // The pairs before a character that is not hex stay; the length is then 0.
  request.length = static_cast<int>(decode_hex(payload, request.frame));
  return request;
}

void dispatch_cmd(const CloudRequest& request) noexcept {
  // The command id is in bytes 9 and 10 of the head.
  const uint16_t cmd_id = le16(&request.frame[9]);
  std::printf(" ## data = %s \r\n", request.id.c_str());
  std::printf(" ## info->CmdId = %d \r\n", cmd_id);
  switch (cmd_id) {
    case 1:
      std::printf(" ## BIKE_CONTROL \r");
      control_command(request, Control::bike);
      break;
    case 2:
      std::printf(" ## MOTOR_LOCK \r");
      control_command(request, Control::lock);
      break;
    case 3:
      std::printf(" ## FLASH_LIGHT_CONTROL \r");
      control_command(request, Control::light);
      break;
    // Speaker commands are only printed; no answer is sent.
    case 4:
      std::printf(" ## SPEAKER_CONTROL \r");
      break;
    case 1001:
      diagnosis(request);
      break;
    // Unknown ids get no answer.
    default:
      break;
  }
}

void answer_extra(const CloudRequest& request) noexcept {
  char iccid[32] = {};
  const int length = get_iccid(iccid);
  // An ICCID of 4 characters or fewer gets no answer.
  if (length <= 4) return;
  std::printf("## iccid %s \r\n", iccid);
  std::printf("## iccid_len %d \r\n", length);
  // A 19-character ICCID is padded with '0' to fill all ten packed bytes; the 32-byte buffer has
  // room.
  if (length == 19) {
    std::strcat(iccid, "0");
    std::printf("## iccid_20 %s \r\n", iccid);
  }
  // Twenty characters, two a byte; a missing or non-hex character packs as 0.
  uint8_t packed[kIccidPackedSize] = {};
  for (size_t i = 0; i < 2 * sizeof packed; ++i) {
    const char c = iccid[i];
    const int digit = c >= '0' && c <= '9' ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 0;
    // Even positions fill the high half. Example: "89..." packs its first byte as 0x89.
    packed[i / 2] = static_cast<uint8_t>(packed[i / 2] | digit << (i % 2 == 0 ? 4 : 0));
    // The terminator packs as 0 and stops the loop, leaving the later bytes 0.
    if (c == '\0') break;
  }
  dhex("--->>> ccid_buf <<<---", packed, sizeof packed);
  uint8_t frame[kExtraResponseSize];
  int frame_length = 0;
  ::build_extra_response(request.frame.data(), packed, sizeof packed, frame, &frame_length);
  respond(request.id, "extra_data", {frame, static_cast<size_t>(frame_length)});
}

int publish_frame(const std::string& topic, std::span<const uint8_t> frame) noexcept try {
  if (frame.size() > kMaxFrameSize) {
    std::printf("%d/%s frame of %zu bytes refused\n", __LINE__, __func__, frame.size());
    return 0;
  }
  std::string text(frame.size() * 2, '\0');
  const size_t count = encode_hex(frame, text);
  // Only a post that returns 1 counts as sent.
  return dev_mqtt_post(topic.c_str(), text.c_str(), static_cast<int>(count)) == 1 ? 1 : 0;
} catch (...) {
  return 0;
}

}  // namespace telhub::cloud

extern "C" {

cloud_recv_info_t cloud_recv_info{};
uint8_t recv_buffer_hex[10240];
uint8_t body_buffer[10240];

// Nothing to set up: always 1.
int init_torva_handle(void) noexcept { return 1; }

int dev_yun_recv_handler(const char* topic, const char* payload, int length) noexcept try {
  if (topic == nullptr || payload == nullptr || length < 0) return 0;
  // The lock is held through routing and, for a cmd, through the one-second hold, so messages are
  // handled one at a time.
  std::lock_guard lock(cloud_cmd_mutex);
  // The payload carries no terminator of its own.
  std::printf(" topic: %s \r\n", topic);
  // %.*s prints exactly length characters because the payload has no terminator.
  std::printf(" mqtt recv: %.*s \r\n", length, payload);
  const TopicRoute route = parse_request_topic(topic);
  switch (route.verdict) {
    case TopicVerdict::no_request:
      std::printf("!pos \r");
      return 0;
    case TopicVerdict::no_id:
      std::printf("!ret \r");
      std::printf("id: %s\r\n", "");
      return 0;
    case TopicVerdict::id_too_long:
      mlog(0, "%d/%s request id over %zu characters refused\n", __LINE__, __func__, sizeof cloud_recv_info.id - 1);
      return 0;
    case TopicVerdict::routed:
      break;
  }
  // strstr cannot return null here, since routed means "request" was found.
  std::printf("pos :%s \r\n", std::strstr(topic, "request"));
  if (route.kind == RequestKind::other) return 0;  // "adv": nothing to do
  std::printf(route.kind == RequestKind::extra_data ? " ## extra_data \r"
              : route.kind == RequestKind::cmd      ? " ## cmd \r"
                                                    : " ## ota \r");
  std::optional<CloudRequest> request = decode_request(route.id, {payload, static_cast<size_t>(length)});
  if (!request) {
    mlog(0, "%d/%s payload of %d characters refused\n", __LINE__, __func__, length);
    return 0;
  }
  // The shared slots are filled before the worker starts, using the decoded copy.
  keep_last_request(*request);
  switch (route.kind) {
    case RequestKind::extra_data:
      start_worker("extra_handle", std::move(*request), answer_extra);
      break;
    case RequestKind::cmd:
      start_worker("cmd_handle", std::move(*request), dispatch_cmd);
      // Bike commands are paced: nothing else is routed for a second.
      telhub::platform::sleep_for(kCmdHold);
      break;
    case RequestKind::ota:
      telhub::cloud::start_ota(std::move(*request));
      break;
    case RequestKind::other:
      break;
  }
  // 1 means the request was handed off, not that a worker started or answered.
  return 1;
} catch (...) {
  return 0;
}

int get_request_cmdValue(const uint8_t* source, int length, uint8_t** body, int* body_length) noexcept {
  // At most sizeof body_buffer bytes are accepted; larger input returns 0.
  if (source == nullptr || length < 0 || static_cast<size_t>(length) > sizeof body_buffer) return 0;
  std::lock_guard lock(body_get_mutex);
  // The buffer is cleared first so that nothing of a longer earlier body stays behind.
  std::memset(body_buffer, 0, sizeof body_buffer);
  std::memcpy(body_buffer, source, static_cast<size_t>(length));
  // The pointer names the shared buffer. The lock covers only the copy, and the next call
  // overwrites it.
  if (body != nullptr) *body = body_buffer;
  if (body_length != nullptr) *body_length = length;
  return 1;
}

void post_iot_cmd_diagnosis_message(const char* id, const uint8_t* frame) noexcept {
  // These entries run on the caller's thread, with neither cloud_cmd_mutex nor the one-second
  // hold.
  if (const auto request = whole_frame_request(id, frame)) dispatch_cmd(*request);
}
void handle_bike_control(const char* id, const uint8_t* frame) noexcept {
  if (const auto request = whole_frame_request(id, frame)) control_command(*request, Control::bike);
}
void handle_motor_lock(const char* id, const uint8_t* frame) noexcept {
  if (const auto request = whole_frame_request(id, frame)) control_command(*request, Control::lock);
}
void handle_light_control(const char* id, const uint8_t* frame) noexcept {
  if (const auto request = whole_frame_request(id, frame)) control_command(*request, Control::light);
}
void handle_diagnosis_message(const char* id, const uint8_t* frame) noexcept {
  if (const auto request = whole_frame_request(id, frame)) diagnosis(*request);
}
void post_iot_extra_message(const char* id, const uint8_t* frame) noexcept {
  if (const auto request = whole_frame_request(id, frame)) answer_extra(*request);
}

int at_hex_to_chars(const uint8_t* bytes, int count, char* text, int size) noexcept {
  if (bytes == nullptr || text == nullptr || count <= 0 || size <= 0) return 0;
  // Returns the characters written, two per byte that fits, with no terminator.
  return static_cast<int>(encode_hex({bytes, static_cast<size_t>(count)}, {text, static_cast<size_t>(size)}));
}

int at_chars_to_hex(const char* text, uint8_t* out, int length) noexcept {
  if (text == nullptr || out == nullptr || length <= 0) return 0;
  const size_t n = static_cast<size_t>(length);
  // out must hold length / 2 bytes. An odd length, such as 7, decodes nothing and returns 0.
  return static_cast<int>(decode_hex({text, n}, {out, n / 2}));
}

int build_cmd_response(const uint8_t* request, const uint8_t* data, int n, uint8_t* out, int* out_length) noexcept try {
  // data may be null only when n is 0, and out must hold 13 + n bytes.
  if (request == nullptr || out == nullptr || out_length == nullptr || n < 0 || (n > 0 && data == nullptr)) return 0;
  const std::vector<uint8_t> frame = telhub::cloud::build_cmd_response(
      std::span<const uint8_t, kCmdHeadSize>(request, kCmdHeadSize), {data, static_cast<size_t>(n)});
  std::copy(frame.begin(), frame.end(), out);
  *out_length = static_cast<int>(frame.size());
  std::printf("dataValidLength = %d\r\n", n);
  return 1;
} catch (...) {
  return 0;
}

int build_extra_response(const uint8_t* request, const uint8_t* iccid, int count, uint8_t* out,
                         int* out_length) noexcept {
  if (request == nullptr || out == nullptr || out_length == nullptr) return 0;
  std::array<uint8_t, kIccidPackedSize> packed{};
  // Up to 10 packed ICCID bytes are copied; the rest stay 0.
  if (iccid != nullptr && count > 0) std::copy_n(iccid, std::min<size_t>(count, packed.size()), packed.begin());
  // Bytes the lock controller link never received go out as 0xFF.
  extra_motor_info_t motor_record;
  extra_display_info_t display_record;
  std::memset(&motor_record, 0xFF, sizeof motor_record);
  std::memset(&display_record, 0xFF, sizeof display_record);
  // The getters write into records pre-filled with 0xFF, so anything left unfilled goes out as
  // 0xFF.
  get_extra_motor_info_t(&motor_record);
  get_extra_display_info_t(&display_record);
  std::array<uint8_t, kMotorRecordSize> motor;
  std::array<uint8_t, kDisplayRecordSize> display;
  static_assert(sizeof motor_record == kMotorRecordSize && sizeof display_record == kDisplayRecordSize);
  std::memcpy(motor.data(), &motor_record, motor.size());
  std::memcpy(display.data(), &display_record, display.size());
  // Reads the first 8 bytes of the request and writes 162 bytes to out.
  const auto frame = telhub::cloud::build_extra_response(std::span<const uint8_t, 8>(request, 8), packed, motor, display);
  std::copy(frame.begin(), frame.end(), out);
  *out_length = static_cast<int>(frame.size());
  return 1;
}

int build_ota_response(const uint8_t* request, uint8_t result, uint8_t* out, int* out_length) noexcept {
  if (request == nullptr || out == nullptr || out_length == nullptr) return 0;
  // Reads 9 bytes of the request and writes the 11-byte frame.
  const auto frame = telhub::cloud::build_ota_response(std::span<const uint8_t, 9>(request, 9), result);
  std::copy(frame.begin(), frame.end(), out);
  *out_length = static_cast<int>(frame.size());
  return 1;
}

int post_iot_common_data_message(void) noexcept try {
  TelemetryValues values;
  // Records the sources do not fill keep the 0xFF they start with.
  iot_gps_info_t gps;
  std::memset(&gps, 0xFF, sizeof gps);
  // The GPS values are used even without a fix, and fix is later passed to telemetry_published.
  const bool fix = iot_get_gps_info(&gps) == 1;
  if (!fix) std::printf("gps_info failed \r");
  values.latitude = gps.latitude;
  values.longitude = gps.longitude;
  values.altitude = gps.altitude;
  values.snr = gps.snr;
  // The CSQ comes back as a char and is sent as its byte value.
  char csq = 0;
  get_lte_csq(&csq);
  values.csq = static_cast<uint8_t>(csq);
  std::printf("LTE: 4GCSQ   --  %d   --- \r\n", values.csq);
  mc_info_t motor;
  std::memset(&motor, 0xFF, sizeof motor);
  get_mc_info_t(&motor);
  static_assert(sizeof motor == kMotorRecordSize);
  std::memcpy(values.motor.data(), &motor, sizeof motor);
  values.battery.fill(0xFF);
  get_battery_info_t(values.battery.data());

  const uint8_t* m = values.motor.data();
  // The offsets are those of the motor record, except BatteryVoltage, which comes from the battery
  // record.
  print_value("odo", le(m + 0, 4));
  print_value("odorange", le(m + 4, 2));
  print_value("ErrorStatus", le(m + 6, 4));
  print_value("MotorPowerOut", le(m + 10, 2));
  print_value("HumanPower", le(m + 12, 2));
  print_value("BikeSpeed", le(m + 14, 2));
  print_value("Candence", le(m + 16, 2));
  print_value("CurrentSupportLevel", m[18]);
  print_value("BatteryVoltage", le(values.battery.data(), 2));
  print_value("BatterySoC", m[25]);
  print_value("BatteryPackageVoltage", le(m + 26, 2));
  print_value("BatteryCurrent", le(m + 28, 2));
  print_value("BatteryTemperature", m[30]);
  // The capacity is printed as a signed 16-bit value.
  std::printf("BatteryCapacity       --  %d   --- \r\n", static_cast<int16_t>(m[31] | m[32] << 8));

  // The alarm and field8 bits read here are the ones cleared after a successful publish.
  get_alarm_info_t(&values.alarm);
  get_Bits_Field8_t(&values.field8);
  std::printf("gyro_alarm                   --  %d   --- \r\n", values.alarm);
  std::printf("Field8                   --  %d   --- \r\n", values.field8);

  char imei[32] = {};
  if (get_imei(imei) < 10) {
    // Nothing left: the bits stay for the next frame.
    std::printf("IMEI get failed \r");
    return 0;
  }
  const std::string topic = std::string("tv/ebike/devices/") + imei + "/common/data/";
  std::printf(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic.c_str());
  const auto frame = build_telemetry(values);
  // A failed publish returns before clearing, so the same bits are sent again in the next frame.
  if (publish_frame(topic, frame) != 1) return 0;
  telhub::power::telemetry_published(fix);
  // Each bit is reported once: exactly the ones this frame carried are
  // cleared, and only now that it is on its way.
  telhub::sensors::clear_alarm_bits(values.alarm);
  telhub::bikebus::clear_field8_bits(values.field8);
  return 1;
} catch (...) {
  return 0;
}

}  // extern "C"
