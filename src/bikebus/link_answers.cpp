/*
 * Builds the answers both links give to information requests, each sent through the caller's
 * ReplyFn, plus the checks that keep every handler inside the bytes it was handed. Texts from the
 * modem and the settings pass through read_text, which zeroes a buffer and forces a terminator, so
 * a source that writes nothing gives an empty text. Numeric answers are packed little-endian with
 * put_le32 after float_to_int saturates them. Every answer returns 0 only for a missing or
 * headless frame; a value too short or unavailable is logged or skipped and still counts as
 * handled (1).
 */
#include "bikebus/link_answers.hpp"

#include <algorithm>
#include <cstring>

#include "bikebus/bus_frame.hpp"
#include "common/float_to_int.hpp"
#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "modem/lte_handle.hpp"
#include "modem/nv_handle.hpp"
#include "core/iotsdk_main.hpp"
#include "sensors/gps_handle.hpp"
#include "sensors/sensor_handle.hpp"

namespace telhub::bikebus {
namespace {

// Texts the modem and the settings hand over (IMEI, serial number, ICCID)
// are read into a buffer of this size; an answer carries at most its
// terminated length.
constexpr size_t kTextCap = 64;

// A text from a source that writes a terminated string, cut to the buffer;
// its length.
size_t read_text(int (*source)(char*) noexcept, char (&text)[kTextCap]) {
  // Zeroing first means a source that fails without writing leaves an empty text of length 0,
  // which the callers' minimum-length checks reject.
  std::memset(text, 0, sizeof text);
  source(text);
  // The forced terminator caps any over-long text at 63 characters, so strnlen never runs past the
  // buffer.
  text[kTextCap - 1] = '\0';
  return ::strnlen(text, kTextCap - 1);
}

void put_le32(uint8_t* at, uint32_t value) {
  // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void reply_text(ReplyFn reply, const uint8_t* frame, const char* text, size_t count) {
  reply(frame, {reinterpret_cast<const uint8_t*>(text), count});
}

}  // namespace

bool is_frame(const uint8_t* frame, int length) {
  return frame != nullptr && length >= static_cast<int>(kFrameOverhead);
}

size_t data_held(const uint8_t* frame, int length) {
  if (!is_frame(frame, length)) return 0;
  // The smaller of the declared data length and what the buffer really holds after head and tail:
  // a frame declaring 8 data bytes but handed with only 3 beyond its overhead gives 3.
  return std::min(frame_data_length(frame), static_cast<size_t>(length) - kFrameOverhead);
}

const uint8_t* data_for(const uint8_t* frame, int length, size_t need, const char* who) {
  const size_t held = data_held(frame, length);
  if (held < need) {
    mlog(1, "%d/%s key %04x with %zu data bytes, %zu needed: ignored\n", __LINE__, who,
         is_frame(frame, length) ? frame_key(frame) : 0u, held, need);
    return nullptr;
  }
  // The data starts 7 bytes into the frame.
  return frame + 7;
}

int answer_imei(const uint8_t* frame, int length, ReplyFn reply) {
  if (!is_frame(frame, length)) return 0;
  char text[kTextCap];
  const size_t count = read_text(get_imei, text);
  // An IMEI shorter than 10 characters is logged and not answered; the request still counts as
  // handled.
  if (count < 10) {
    mlog(1, "IMEI get failed \r");
    return 1;
  }
  reply_text(reply, frame, text, count);
  return 1;
}

int answer_sn(const uint8_t* frame, int length, ReplyFn reply) {
  if (!is_frame(frame, length)) return 0;
  char text[kTextCap];
  const size_t count = read_text(get_sn, text);
  mlog(2, "SN_buf %s\r\n", text);
  if (count < 5) {
    mlog(1, "SN get failed \r");
    return 1;
  }
  reply_text(reply, frame, text, count);
  return 1;
}

int answer_iccid(const uint8_t* frame, int length, ReplyFn reply) {
  if (!is_frame(frame, length)) return 0;
  char text[kTextCap];
  const size_t count = read_text(get_iccid, text);
  // Unlike IMEI and SN, a short ICCID is dropped without a log line.
  if (count >= 5) reply_text(reply, frame, text, count);
  return 1;
}

int answer_working_mode(const uint8_t* frame, int length, ReplyFn reply) {
  if (!is_frame(frame, length)) return 0;
  mlog(2, "## handle_ctal_hzen_activation  \r");
  uint8_t mode = 0;
  if (frame_data_length(frame) != 0) {
    const uint8_t* d = data_for(frame, length, 1, "handle_ctal_hzen_activation");
    if (d == nullptr) return 1;
    // The stored mode is normalised to 0 or 1, but the reply echoes the raw byte: data 05 stores 1
    // and answers 05 00.
    set_workingMode(d[0] != 0 ? 1 : 0);
    mode = d[0];
  } else {
    // Without data the stored mode is read back; the cast keeps only its low byte.
    mode = static_cast<uint8_t>(get_workingMode());
  }
  const uint8_t data[2] = {mode, 0x00};
  reply(frame, std::span<const uint8_t>(data));
  return 1;
}

int answer_csq(const uint8_t* frame, int length, ReplyFn reply) {
  if (!is_frame(frame, length)) return 0;
  char csq = 0;
  // csq starts at 0, so the answer is 00 if get_lte_csq leaves it untouched.
  get_lte_csq(&csq);
  const uint8_t value[1] = {static_cast<uint8_t>(csq)};
  mlog(2, "4g_signal   --  %d   --- \r\n", value[0]);
  reply(frame, std::span<const uint8_t>(value));
  return 1;
}

int answer_on(const uint8_t* frame, int length, ReplyFn reply) {
  if (!is_frame(frame, length)) return 0;
  static constexpr uint8_t kOn[1] = {0x01};
  reply(frame, std::span<const uint8_t>(kOn));
  return 1;
}

int answer_position(const uint8_t* frame, int length, ReplyFn reply) {
  using common::float_to_int;
  using common::FloatPolicy;
  if (!is_frame(frame, length)) return 0;
  iot_gps_info_t gps{};
  // A failed fix read clears the record, so the answer is position 0,0 rather than stale values.
  if (iot_get_gps_info(&gps) != 1) gps = iot_gps_info_t{};
  uint8_t value[8];
  // Degrees × 10^6: longitude 12.5 gives 12500000 = 0x00BEBC20, sent as 20 BC BE 00.
  put_le32(value, static_cast<uint32_t>(*float_to_int<int32_t>(gps.longitude * 1e6, FloatPolicy::saturate)));
  put_le32(value + 4, static_cast<uint32_t>(*float_to_int<int32_t>(gps.latitude * 1e6, FloatPolicy::saturate)));
  reply(frame, std::span<const uint8_t>(value));
  return 1;
}

int answer_acceleration(const uint8_t* frame, int length, ReplyFn reply, bool is_signed) {
  using common::float_to_int;
  using common::FloatPolicy;
  if (!is_frame(frame, length)) return 0;
  gsensor_info_t sensor{};
  const int result = iot_get_gsensor_info(&sensor);
  if (result != 1) sensor = gsensor_info_t{};
  mlog(2, "%d.g_sensor:%d:%.5f/%.5f/%.5f-%.5f\n", __LINE__, result, static_cast<double>(sensor.x),
       static_cast<double>(sensor.y), static_cast<double>(sensor.z), static_cast<double>(sensor.temperature));
  uint8_t value[12];
  const float axes[3] = {sensor.x, sensor.y, sensor.z};
  for (int i = 0; i < 3; ++i) {
    // The product is taken in double; x = 0.5 gives 5000 = 0x1388, sent as 88 13 00 00, and y =
    // -0.981 gives -9810 when signed.
    const double product = static_cast<double>(axes[i]) * 10000.0;
    put_le32(value + 4 * i, is_signed
                                ? static_cast<uint32_t>(*float_to_int<int32_t>(product, FloatPolicy::saturate))
                                : *float_to_int<uint32_t>(product, FloatPolicy::saturate));
  }
  reply(frame, std::span<const uint8_t>(value));
  return 1;
}

}  // namespace telhub::bikebus
