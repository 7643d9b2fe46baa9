#pragma once
// The binary frames of the cloud link: their hex text, the device's response
// and telemetry frames, and a reader that names every field of any of them
// (for telhub-cloud and the tests). Multi-byte integers are little-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace telhub::cloud {

// Every frame the device sends begins with these four bytes.
inline constexpr std::array<uint8_t, 4> kDeviceHead{0x01, 0x01, 0x02, 0x00};

inline constexpr size_t kCmdHeadSize = 13;           // command request and response, before the data
inline constexpr size_t kOtaRequestHeadSize = 11;    // OTA request, before the URL
inline constexpr size_t kOtaResponseSize = 11;
inline constexpr size_t kExtraResponseSize = 162;
inline constexpr size_t kTelemetrySize = 60;
inline constexpr size_t kMotorRecordSize = 116;
inline constexpr size_t kDisplayRecordSize = 54;
inline constexpr size_t kBatteryRecordSize = 15;
inline constexpr size_t kIccidPackedSize = 10;

// Hex text, two upper-case digits a byte, high half first. Encodes as many
// whole bytes as the text has room for; returns the characters written (no
// terminator).
size_t encode_hex(std::span<const uint8_t> bytes, std::span<char> text);
// Decodes text.size() / 2 bytes; 0 for an odd length, and 0 at the first
// character that is not a hex digit (the pairs before it stay in out).
size_t decode_hex(std::string_view text, std::span<uint8_t> out);

// What a telemetry frame carries, as read from its sources.
struct TelemetryValues {
  double latitude = 0;   // degrees, south negative
  double longitude = 0;  // degrees, west negative
  double altitude = 0;   // metres
  uint32_t snr = 0;      // sum of the strongest satellites' SNRs
  uint8_t csq = 0;
  std::array<uint8_t, kMotorRecordSize> motor{};     // the motor controller record
  std::array<uint8_t, kBatteryRecordSize> battery{};  // the battery record
  uint8_t field8 = 0;  // bike status bits
  uint8_t alarm = 0;   // motion alarm bits
};

std::array<uint8_t, kTelemetrySize> build_telemetry(const TelemetryValues& values);

// The command response to a request frame (at least its 13-byte head) with
// n data bytes: 13 + n bytes.
std::vector<uint8_t> build_cmd_response(std::span<const uint8_t, kCmdHeadSize> request,
                                        std::span<const uint8_t> data);

// The device information response: the records as the lock controller link
// filled them (0xFF where it received nothing) and the packed ICCID.
std::array<uint8_t, kExtraResponseSize> build_extra_response(
    std::span<const uint8_t, 8> request, std::span<const uint8_t, kIccidPackedSize> iccid,
    std::span<const uint8_t, kMotorRecordSize> motor, std::span<const uint8_t, kDisplayRecordSize> display);

std::array<uint8_t, kOtaResponseSize> build_ota_response(std::span<const uint8_t, 9> request, uint8_t result);

// One line per field, "name = value", of whichever frame this is (telemetry,
// responses, command or OTA requests); a frame of no known shape is named so
// and dumped. direction: "request" for frames the cloud sends, "response" or
// "data" for the device's; empty to guess from the bytes.
std::string describe_frame(std::span<const uint8_t> frame, std::string_view direction = {});

}  // namespace telhub::cloud
