// The cloud link's frames: hex text both ways, the response frames, the
// telemetry frame (with the records as they are without a bike or a fix)
// and the field reader behind telhub-cloud.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cloud/cloud_frames.hpp"
#include "cloud/iot_common.hpp"
#include "common/float_to_int.hpp"

namespace {

using namespace telhub::cloud;
using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string& text) {
  Bytes out(text.size() / 2);
  EXPECT_EQ(decode_hex(text, out), out.size()) << text;
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  std::string text(bytes.size() * 2, '\0');
  encode_hex(bytes, text);
  return text;
}

TEST(CloudFrames, HexTextToText) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  char text[8];
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(at_hex_to_chars(bytes, 3, text, sizeof text), 6);
  EXPECT_EQ(std::string(text, 7), "00AB7F#");  // no terminator written
  // Room for two and a half bytes: two are encoded.
  std::memset(text, '#', sizeof text);
  EXPECT_EQ(at_hex_to_chars(bytes, 3, text, 5), 4);
  EXPECT_EQ(std::string(text, 5), "00AB#");
  EXPECT_EQ(at_hex_to_chars(bytes, 0, text, sizeof text), 0);
  EXPECT_EQ(at_hex_to_chars(nullptr, 3, text, sizeof text), 0);
}

TEST(CloudFrames, TextToBytes) {
  struct Case {
    const char* text;
    int result;
    Bytes out;  // the first bytes of the output afterwards
  };
  const Case cases[] = {
      {"0aFf", 2, {0x0A, 0xFF, 0xEE}},
      {"0G", 0, {0xEE}},
      {"0aFf0", 0, {0xEE, 0xEE}},      // odd length: nothing decoded
      {"0aZZ", 0, {0x0A, 0xEE}},       // pairs before the bad one stay
      {"", 0, {0xEE}},
      {"7f80", 2, {0x7F, 0x80, 0xEE}},
  };
  for (const Case& c : cases) {
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(at_chars_to_hex(c.text, out, static_cast<int>(std::strlen(c.text))), c.result) << c.text;
    EXPECT_EQ(Bytes(out, out + c.out.size()), c.out) << c.text;
  }
}

TEST(CloudFrames, ResponseFrames) {
  const Bytes request = from_hex("AABBCCDD11223344050200020001AA");
  uint8_t out[64];
  int length = 0;
  const uint8_t result[2] = {0x01, 0x00};
  ASSERT_EQ(build_cmd_response(request.data(), result, 2, out, &length), 1);
  EXPECT_EQ(to_hex({out, static_cast<size_t>(length)}), "0101020011223344050200020001" "00");

  ASSERT_EQ(build_ota_response(request.data(), 3, out, &length), 1);
  EXPECT_EQ(to_hex({out, static_cast<size_t>(length)}), "0101020011223344050300");

  // Without a bike the link's blocks stay 0xFF; the ICCID and the model sit
  // at their places.
  const Bytes iccid = from_hex("89860012345678901234");
  uint8_t extra[200];
  ASSERT_EQ(build_extra_response(request.data(), iccid.data(), 10, extra, &length), 1);
  ASSERT_EQ(length, 162);
  const Bytes frame(extra, extra + 162);
  EXPECT_EQ(to_hex({frame.data(), 10}), "01010200112233449800");
  EXPECT_EQ(to_hex({frame.data() + 18, 10}), "89860012345678901234");
  EXPECT_EQ(std::string(frame.begin() + 52, frame.begin() + 58), "Hzen20");
  for (size_t i : {10u, 17u, 28u, 51u, 58u, 111u, 112u, 161u}) EXPECT_EQ(frame[i], 0xFF) << i;
}

TEST(CloudFrames, FloatFieldsWithoutAValueAreAllOnes) {
  using telhub::common::float_to_int;
  using telhub::common::FloatPolicy;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(float_to_int<int32_t>(-22543123.4, FloatPolicy::reject), -22543123);
  EXPECT_EQ(float_to_int<int32_t>(nan, FloatPolicy::reject), std::nullopt);
  EXPECT_EQ(float_to_int<int32_t>(2147483648.0, FloatPolicy::reject), std::nullopt);
  EXPECT_EQ(float_to_int<int32_t>(-2147483648.9, FloatPolicy::reject), INT32_MIN);
  EXPECT_EQ(float_to_int<int16_t>(-32769.0, FloatPolicy::reject), std::nullopt);
  EXPECT_EQ(float_to_int<uint16_t>(nan, FloatPolicy::saturate), 0);
  EXPECT_EQ(float_to_int<uint16_t>(-5.5, FloatPolicy::saturate), 0);
  EXPECT_EQ(float_to_int<uint16_t>(1e9, FloatPolicy::saturate), 65535);
  EXPECT_EQ(float_to_int<int8_t>(-1e9, FloatPolicy::saturate), -128);
}

TEST(CloudFrames, Telemetry) {
  TelemetryValues v;
  v.latitude = -22.5431234;
  v.longitude = 114.0579999;
  v.altitude = -12.9;
  v.snr = 0x12345;
  v.csq = 22;
  v.motor.fill(0xFF);
  v.battery.fill(0x00);
  v.field8 = 0x0B;
  v.alarm = 0x02;
  auto frame = build_telemetry(v);
  EXPECT_EQ(to_hex({frame.data(), 10}), "01010200000000003200");
  EXPECT_EQ(to_hex({frame.data() + 10, 4}), "ED04A8FE");  // -22543123
  EXPECT_EQ(to_hex({frame.data() + 14, 4}), "0F63CC06");  // 114057999
  EXPECT_EQ(to_hex({frame.data() + 18, 2}), "F4FF");      // -12
  EXPECT_EQ(to_hex({frame.data() + 20, 2}), "4523");      // low 16 bits
  EXPECT_EQ(frame[22], 22);
  EXPECT_EQ(to_hex({frame.data() + 23, 19}), std::string(38, 'F'));  // no bike
  EXPECT_EQ(to_hex({frame.data() + 42, 4}), "01000100");
  EXPECT_EQ(to_hex({frame.data() + 46, 2}), "0000");  // no battery report yet
  EXPECT_EQ(to_hex({frame.data() + 48, 10}), std::string(20, 'F'));
  EXPECT_EQ(frame[58], 0x0B);
  EXPECT_EQ(frame[59], 0x02);

  // A GPS record never filled holds NaNs: its fields go out as 0xFF bytes.
  v.latitude = v.longitude = v.altitude = std::numeric_limits<double>::quiet_NaN();
  // The motor record's fields land at their places; the capacity widens
  // with its sign.
  for (size_t i = 0; i < v.motor.size(); ++i) v.motor[i] = static_cast<uint8_t>(i);
  v.motor[31] = 0x38;
  v.motor[32] = 0xFF;  // -200
  frame = build_telemetry(v);
  EXPECT_EQ(to_hex({frame.data() + 10, 10}), std::string(20, 'F'));
  EXPECT_EQ(to_hex({frame.data() + 23, 19}), "00010203" "0405" "06070809" "0A0B" "0C0D" "0E0F" "1011" "12");
  EXPECT_EQ(to_hex({frame.data() + 48, 10}), "19" "1A1B" "1C1D" "1E" "38FFFFFF");
}

TEST(CloudFrames, DescribeNamesTheFields) {
  TelemetryValues v;
  v.latitude = -22.5431234;
  v.csq = 22;
  v.motor.fill(0xFF);
  const std::string text = describe_frame(build_telemetry(v));
  EXPECT_NE(text.find("frame = telemetry (60 bytes)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("latitude = -22.543123\n"), std::string::npos) << text;
  EXPECT_NE(text.find("csq = 22\n"), std::string::npos) << text;
  EXPECT_NE(text.find("BatteryCapacity = -1\n"), std::string::npos) << text;

  const Bytes request = from_hex("AABBCCDD11223344050200020001AA");
  EXPECT_NE(describe_frame(request, "request").find("CmdId = 2\n"), std::string::npos);
  const Bytes ota = from_hex("AABBCCDD112233440705007478742E61");  // URL "a.txt" reversed
  EXPECT_NE(describe_frame(ota, "request").find("url = a.txt\n"), std::string::npos) << describe_frame(ota, "request");
  EXPECT_NE(describe_frame(from_hex("0102")).find("frame = unknown (2 bytes)"), std::string::npos);
}

}  // namespace
