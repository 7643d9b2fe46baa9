#include "cloud/iot_common.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "bikebus/iotsdk_ecu.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "cloud/cloud_frames.hpp"
#include "common/zavo_common.hpp"
#include "core/dev_ops.hpp"
#include "modem/lte_handle.hpp"
#include "sensors/gps_handle.hpp"
#include "sensors/sensor_handle.hpp"

namespace {

using namespace telhub::cloud;

// A label line of the telemetry print-out.
void print_value(const char* label, long long value) { std::printf("%-22s--  %lld   --- \r\n", label, value); }

uint32_t le(const uint8_t* at, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(at[i]) << (8 * i);
  return value;
}

}  // namespace

namespace telhub::cloud {

int publish_frame(const std::string& topic, std::span<const uint8_t> frame) noexcept try {
  if (frame.size() > kMaxFrameSize) {
    std::printf("%d/%s frame of %zu bytes refused\n", __LINE__, __func__, frame.size());
    return 0;
  }
  std::string text(frame.size() * 2, '\0');
  const size_t count = encode_hex(frame, text);
  return dev_mqtt_post(topic.c_str(), text.c_str(), static_cast<int>(count)) == 1 ? 1 : 0;
} catch (...) {
  return 0;
}

}  // namespace telhub::cloud

extern "C" {

// Not built yet: the cloud router; requests are dropped and calls report failure.
int init_torva_handle(void) noexcept { return 0; }
int dev_yun_recv_handler(const char*, const char*, int) noexcept { return 0; }

int at_hex_to_chars(const uint8_t* bytes, int count, char* text, int size) noexcept {
  if (bytes == nullptr || text == nullptr || count <= 0 || size <= 0) return 0;
  return static_cast<int>(encode_hex({bytes, static_cast<size_t>(count)}, {text, static_cast<size_t>(size)}));
}

int at_chars_to_hex(const char* text, uint8_t* out, int length) noexcept {
  if (text == nullptr || out == nullptr || length <= 0) return 0;
  const size_t n = static_cast<size_t>(length);
  return static_cast<int>(decode_hex({text, n}, {out, n / 2}));
}

int build_cmd_response(const uint8_t* request, const uint8_t* data, int n, uint8_t* out, int* out_length) noexcept try {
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
  if (iccid != nullptr && count > 0) std::copy_n(iccid, std::min<size_t>(count, packed.size()), packed.begin());
  // Bytes the lock controller link never received go out as 0xFF.
  std::array<uint8_t, kMotorRecordSize> motor;
  std::array<uint8_t, kDisplayRecordSize> display;
  motor.fill(0xFF);
  display.fill(0xFF);
  get_extra_motor_info_t(motor.data());
  get_extra_display_info_t(display.data());
  const auto frame = telhub::cloud::build_extra_response(std::span<const uint8_t, 8>(request, 8), packed, motor, display);
  std::copy(frame.begin(), frame.end(), out);
  *out_length = static_cast<int>(frame.size());
  return 1;
}

int build_ota_response(const uint8_t* request, uint8_t result, uint8_t* out, int* out_length) noexcept {
  if (request == nullptr || out == nullptr || out_length == nullptr) return 0;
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
  if (iot_get_gps_info(&gps) != 1) std::printf("gps_info failed \r");
  values.latitude = gps.latitude;
  values.longitude = gps.longitude;
  values.altitude = gps.altitude;
  values.snr = gps.snr;
  char csq = 0;
  get_lte_csq(&csq);
  values.csq = static_cast<uint8_t>(csq);
  std::printf("LTE: 4GCSQ   --  %d   --- \r\n", values.csq);
  values.motor.fill(0xFF);
  values.battery.fill(0xFF);
  get_mc_info_t(values.motor.data());
  get_battery_info_t(values.battery.data());

  const uint8_t* m = values.motor.data();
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
  std::printf("BatteryCapacity       --  %d   --- \r\n", static_cast<int16_t>(m[31] | m[32] << 8));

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
  if (publish_frame(topic, frame) != 1) return 0;
  // Each bit is reported once: exactly the ones this frame carried are
  // cleared, and only now that it is on its way.
  telhub::sensors::clear_alarm_bits(values.alarm);
  telhub::bikebus::clear_field8_bits(values.field8);
  return 1;
} catch (...) {
  return 0;
}

}  // extern "C"
