/*
 * Builds the device's binary frames and turns any frame into readable text. Each built frame
 * starts with kDeviceHead and holds little-endian fields at fixed offsets. The builders fill
 * zeroed arrays or vectors, copy message and command ids from the request they answer, and pick
 * fields out of the motor, battery and display records by offset. describe_frame sorts a frame by
 * direction, exact size and embedded length field, then prints each entry of the matching field
 * table through show; the tables must keep the builders' offsets. The hex helpers serve both the
 * text output and outside callers.
 */
#include "cloud/cloud_frames.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/float_to_int.hpp"

namespace telhub::cloud {
namespace {

using common::float_to_int;
using common::FloatPolicy;

// Accepts both letter cases; -1 marks any other character, which decode_hex treats as failure.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <typename Int>
void put_le(uint8_t* at, Int value) {
  using U = std::make_unsigned_t<Int>;
  // Converting to the unsigned type first keeps the shifts defined for negative values: an int16_t
  // of -2 becomes FE FF.
  const U bits = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(Int); ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// A floating value as an integer field, or all 0xFF bytes when it has none
// (a GPS record that was never filled holds NaNs).
template <typename Int>
void put_float(uint8_t* at, double value) {
  // With the reject policy, any input float_to_int declines to convert yields no value, and that
  // field is written as all 0xFF.
  if (const std::optional<Int> n = float_to_int<Int>(value, FloatPolicy::reject)) {
    put_le(at, *n);
  } else {
    std::memset(at, 0xFF, sizeof(Int));
  }
}

// Reads size bytes (at most 8) little-endian; the caller must keep at + size inside bytes.
uint64_t get_le(std::span<const uint8_t> bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
  return value;
}

std::string hex_of(std::span<const uint8_t> bytes) {
  std::string text(bytes.size() * 2, '\0');
  encode_hex(bytes, text);
  return text;
}

// One field description of a frame: name, offset, size and how to show it.
enum class Show { unsigned_int, signed_int, micro_degrees, hex, text, reversed_text };
struct Field {
  const char* name;
  size_t offset;
  size_t size;  // 0: to the end of the frame
  Show show;
};

std::string show(std::span<const uint8_t> frame, const Field& f) {
  // A size of 0 means the rest of the frame. An offset past the end also gives size 0, and the
  // next check then reports "(missing)".
  const size_t size = f.size != 0 ? f.size : frame.size() - std::min(frame.size(), f.offset);
  if (f.offset + size > frame.size()) return "(missing)";
  const std::span<const uint8_t> bytes = frame.subspan(f.offset, size);
  char text[64];
  switch (f.show) {
    case Show::unsigned_int:
      std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(get_le(frame, f.offset, size)));
      return text;
    case Show::signed_int: {
      const uint64_t raw = get_le(frame, f.offset, size);
      // Sign extension by shifting: a 2-byte 0xFFFE is shifted left by 48 and arithmetically back,
      // giving -2.
      const unsigned shift = static_cast<unsigned>(64 - 8 * size);
      const auto value = static_cast<int64_t>(raw << shift) >> shift;
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
      return text;
    }
    case Show::micro_degrees: {
      // Always reads four bytes. All-0xFF bytes, as put_float writes for a missing value, read as
      // -1; otherwise 31230000 prints as 31.230000.
      const auto value = static_cast<int32_t>(get_le(frame, f.offset, 4));
      if (value == -1) return "ffffffff (none)";
      std::snprintf(text, sizeof text, "%.6f", value / 1e6);
      return text;
    }
    case Show::hex:
      return hex_of(bytes);
    case Show::text:
      return std::string(bytes.begin(), bytes.end());
    case Show::reversed_text:
      return std::string(bytes.rbegin(), bytes.rend());
  }
  return {};
}

// Offsets mirror build_telemetry; fixed_42 and fixed_44 are the two fields it always sets to 1.
constexpr Field kTelemetryFields[] = {
    {"head", 0, 4, Show::hex},
    {"message_id", 4, 4, Show::hex},
    {"length", 8, 2, Show::unsigned_int},
    {"latitude", 10, 4, Show::micro_degrees},
    {"longitude", 14, 4, Show::micro_degrees},
    {"altitude", 18, 2, Show::signed_int},
    {"snr", 20, 2, Show::unsigned_int},
    {"csq", 22, 1, Show::unsigned_int},
    {"odo", 23, 4, Show::unsigned_int},
    {"odorange", 27, 2, Show::unsigned_int},
    {"ErrorStatus", 29, 4, Show::hex},
    {"MotorPowerOut", 33, 2, Show::unsigned_int},
    {"HumanPower", 35, 2, Show::unsigned_int},
    {"BikeSpeed", 37, 2, Show::unsigned_int},
    {"Candence", 39, 2, Show::unsigned_int},
    {"CurrentSupportLevel", 41, 1, Show::unsigned_int},
    {"fixed_42", 42, 2, Show::unsigned_int},
    {"fixed_44", 44, 2, Show::unsigned_int},
    {"BatteryVoltage", 46, 2, Show::unsigned_int},
    {"BatterySoC", 48, 1, Show::unsigned_int},
    {"BatteryPackageVoltage", 49, 2, Show::unsigned_int},
    {"BatteryCurrent", 51, 2, Show::unsigned_int},
    {"BatteryTemperature", 53, 1, Show::unsigned_int},
    {"BatteryCapacity", 54, 4, Show::signed_int},
    {"Field8", 58, 1, Show::hex},
    {"gyro_alarm", 59, 1, Show::hex},
};

// Offsets mirror build_extra_response; each motor_ name gives the motor record byte range copied
// there.
constexpr Field kExtraFields[] = {
    {"head", 0, 4, Show::hex},
    {"message_id", 4, 4, Show::hex},
    {"length", 8, 2, Show::unsigned_int},
    {"motor_58_65", 10, 8, Show::hex},
    {"iccid", 18, 10, Show::hex},
    {"motor_34_57", 28, 24, Show::hex},
    {"model", 52, 6, Show::text},
    {"display", 58, 54, Show::hex},
    {"motor_66_115", 112, 50, Show::hex},
};

constexpr Field kOtaResponseFields[] = {
    {"head", 0, 4, Show::hex},
    {"message_id", 4, 4, Show::hex},
    {"target", 8, 1, Show::unsigned_int},
    {"result", 9, 1, Show::unsigned_int},
    {"reserved", 10, 1, Show::unsigned_int},
};

constexpr Field kCmdFields[] = {
    {"head", 0, 4, Show::hex},
    {"message_id", 4, 4, Show::hex},
    {"target", 8, 1, Show::unsigned_int},
    {"CmdId", 9, 2, Show::unsigned_int},
    {"data_length", 11, 2, Show::unsigned_int},
    {"data", 13, 0, Show::hex},
};

// Unlike the other tables, the first four bytes are shown as a version.
constexpr Field kOtaRequestFields[] = {
    {"version", 0, 4, Show::hex},
    {"message_id", 4, 4, Show::hex},
    {"target", 8, 1, Show::unsigned_int},
    {"data_length", 9, 2, Show::unsigned_int},
    {"url", 11, 0, Show::reversed_text},
};

std::string describe(std::span<const uint8_t> frame, const char* kind, std::span<const Field> fields) {
  std::string out = std::string("frame = ") + kind + " (" + std::to_string(frame.size()) + " bytes)\n";
  for (const Field& f : fields) out += std::string(f.name) + " = " + show(frame, f) + "\n";
  return out;
}

// Consulted only when describe_frame is given an empty direction.
bool device_head(std::span<const uint8_t> frame) {
  return frame.size() >= 4 && std::equal(kDeviceHead.begin(), kDeviceHead.end(), frame.begin());
}

}  // namespace

size_t encode_hex(std::span<const uint8_t> bytes, std::span<char> text) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  // Output is cut to the whole bytes that fit text, with no terminator added; the return value is
  // the number of characters written.
  const size_t count = std::min(bytes.size(), text.size() / 2);
  for (size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return count * 2;
}

size_t decode_hex(std::string_view text, std::span<uint8_t> out) {
  // An odd length returns 0 before anything is written. A bad digit returns 0 after the earlier
  // bytes are already stored in out. Example: "0aFF" gives 0A FF and returns 2.
  if (text.size() % 2 != 0) return 0;
  const size_t count = std::min(text.size() / 2, out.size());
  for (size_t i = 0; i < count; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return 0;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return count;
}

std::array<uint8_t, kTelemetrySize> build_telemetry(const TelemetryValues& v) {
  std::array<uint8_t, kTelemetrySize> f{};
  std::copy(kDeviceHead.begin(), kDeviceHead.end(), f.begin());
  // The length field counts the bytes after the first ten (head, id and length). Bytes 4..7 stay
  // zero.
  put_le<uint16_t>(&f[8], kTelemetrySize - 10);
  // Degrees scaled to millionths: 31.23 becomes 31230000.
  put_float<int32_t>(&f[10], v.latitude * 1e6);
  put_float<int32_t>(&f[14], v.longitude * 1e6);
  put_float<int16_t>(&f[18], v.altitude);
  put_le<uint16_t>(&f[20], static_cast<uint16_t>(v.snr & 0xFFFF));
  f[22] = v.csq;
  const auto& m = v.motor;
  const auto copy = [&](size_t to, size_t from, size_t n) { std::copy_n(m.begin() + from, n, f.begin() + to); };
  copy(23, 0, 4);   // odo
  copy(27, 4, 2);   // odorange
  copy(29, 6, 4);   // ErrorStatus
  copy(33, 10, 2);  // MotorPowerOut
  copy(35, 12, 2);  // HumanPower
  copy(37, 14, 2);  // BikeSpeed
  copy(39, 16, 2);  // Candence
  copy(41, 18, 1);  // CurrentSupportLevel
  put_le<uint16_t>(&f[42], 1);
  put_le<uint16_t>(&f[44], 1);
  std::copy_n(v.battery.begin(), 2, f.begin() + 46);  // the battery record's first field
  copy(48, 25, 1);  // BatterySoC
  copy(49, 26, 2);  // BatteryPackageVoltage
  copy(51, 28, 2);  // BatteryCurrent
  copy(53, 30, 1);  // BatteryTemperature
  // BatteryCapacity: a signed 16-bit value widened with its sign.
  put_le<int32_t>(&f[54], static_cast<int16_t>(m[31] | m[32] << 8));
  f[58] = v.field8;
  f[59] = v.alarm;
  return f;
}

std::vector<uint8_t> build_cmd_response(std::span<const uint8_t, kCmdHeadSize> request, std::span<const uint8_t> data) {
  // The data follows the head directly, and the head echoes the request's message id, target and
  // CmdId.
  std::vector<uint8_t> f(kCmdHeadSize + data.size());
  std::copy(kDeviceHead.begin(), kDeviceHead.end(), f.begin());
  std::copy_n(request.begin() + 4, 7, f.begin() + 4);  // message id, target, CmdId
  put_le<uint16_t>(&f[11], static_cast<uint16_t>(data.size()));
  std::copy(data.begin(), data.end(), f.begin() + kCmdHeadSize);
  return f;
}

std::array<uint8_t, kExtraResponseSize> build_extra_response(std::span<const uint8_t, 8> request,
                                                             std::span<const uint8_t, kIccidPackedSize> iccid,
                                                             std::span<const uint8_t, kMotorRecordSize> motor,
                                                             std::span<const uint8_t, kDisplayRecordSize> display) {
  static constexpr char kModel[] = "Hzen20";
  std::array<uint8_t, kExtraResponseSize> f{};
  std::copy(kDeviceHead.begin(), kDeviceHead.end(), f.begin());
  // The message id, bytes 4..7, is echoed from the request.
  std::copy_n(request.begin() + 4, 4, f.begin() + 4);
  put_le<uint16_t>(&f[8], kExtraResponseSize - 10);
  std::copy_n(motor.begin() + 58, 8, f.begin() + 10);
  std::copy(iccid.begin(), iccid.end(), f.begin() + 18);
  std::copy_n(motor.begin() + 34, 24, f.begin() + 28);
  // Six bytes, leaving out the literal's terminator.
  std::copy_n(kModel, 6, f.begin() + 52);
  std::copy(display.begin(), display.end(), f.begin() + 58);
  std::copy_n(motor.begin() + 66, 50, f.begin() + 112);
  return f;
}

std::array<uint8_t, kOtaResponseSize> build_ota_response(std::span<const uint8_t, 9> request, uint8_t result) {
  std::array<uint8_t, kOtaResponseSize> f{};
  std::copy(kDeviceHead.begin(), kDeviceHead.end(), f.begin());
  // The reserved byte 10 stays zero.
  std::copy_n(request.begin() + 4, 5, f.begin() + 4);  // message id, target
  f[9] = result;
  return f;
}

std::string describe_frame(std::span<const uint8_t> frame, std::string_view direction) {
  // An empty direction guesses from the head; "request" parses the frame as a request, and any
  // other string as a device frame.
  const bool from_device = direction.empty() ? device_head(frame) : direction != "request";
  if (from_device) {
    // The order matters. Telemetry and extra responses need their exact size and a matching length
    // field, an OTA response needs only its size, and anything else with a consistent data length
    // is a cmd response.
    if (frame.size() == kTelemetrySize && get_le(frame, 8, 2) == kTelemetrySize - 10) {
      return describe(frame, "telemetry", kTelemetryFields);
    }
    if (frame.size() == kExtraResponseSize && get_le(frame, 8, 2) == kExtraResponseSize - 10) {
      return describe(frame, "extra_data response", kExtraFields);
    }
    if (frame.size() == kOtaResponseSize) return describe(frame, "ota response", kOtaResponseFields);
    if (frame.size() >= kCmdHeadSize && get_le(frame, 11, 2) == frame.size() - kCmdHeadSize) {
      return describe(frame, "cmd response", kCmdFields);
    }
  } else {
    // The cmd layout is tried first, so a frame that fits both layouts is shown as a cmd request.
    if (frame.size() >= kCmdHeadSize && get_le(frame, 11, 2) == frame.size() - kCmdHeadSize) {
      return describe(frame, "cmd request", kCmdFields);
    }
    if (frame.size() >= kOtaRequestHeadSize && get_le(frame, 9, 2) == frame.size() - kOtaRequestHeadSize) {
      return describe(frame, "ota request", kOtaRequestFields);
    }
  }
  // Frames matching no layout are dumped whole as hex.
  return "frame = unknown (" + std::to_string(frame.size()) + " bytes)\nbytes = " + hex_of(frame) + "\n";
}

}  // namespace telhub::cloud
