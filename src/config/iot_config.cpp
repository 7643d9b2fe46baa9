// Settings of section "IotCfg", the MQTT settings record, the small one-value
// files beside the INI file and the factory test's information queries.
#include "config/iot_config.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/small_file.hpp"
#include "common/zavo_common.hpp"
#include "core/iotsdk_main.hpp"
#include "core/tel_hub_main.hpp"
#include "modem/lte_handle.hpp"
#include "modem/nv_handle.hpp"
#include "platform/device_layout.hpp"
#include "platform/device_root.hpp"
#include "power/lpm_handle.hpp"

namespace {

constexpr const char* kSection = "IotCfg";
constexpr const char* kConfigFile = "iot/conf/iot.ini";  // relative to the working directory
constexpr int kValueSize = 64;

// The broker an unconfigured box talks to. The name lies under ".example",
// which is reserved and never resolves (RFC 6761): a box or a host run that
// has not been given its broker ("MqttHost" in "IotCfg") connects to nobody
// rather than to a stranger's server.
constexpr const char* kDefaultBrokerHost = "mqtt.telhub.example";
constexpr uint16_t kDefaultBrokerPort = 1883;
constexpr int32_t kDefaultKeepAlive = 300;
constexpr const char* kBrokerUser = "ebikeiot";
constexpr const char* kBrokerPassword = "qrdLomuzaP";
// The MQTT keep-alive travels as a 16-bit number of seconds.
constexpr long kMaxKeepAlive = 65535;

constexpr const char* kAuthFile = "/iot/conf/auth.bin";
constexpr size_t kAuthMaxBytes = 128;  // what start-up restores of the record
constexpr const char* kUsbModeFile = "/etc/mode.cfg";
constexpr const char* kFactoryFlagFile = "/media/ram/iotdebug.ini";
constexpr const char* kFocTagFile = "/iot/conf/foc.tag";
constexpr const char* kLedTagFile = "/iot/conf/led.tag";
constexpr const char* kBottomLedTagFile = "/iot/conf/btnled.tag";
constexpr const char* kOnReasonFile = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/on_reason";
constexpr const char* kOffReasonFile = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason";

constexpr int kIdentityTries = 3;
constexpr auto kIdentityRetryPause = std::chrono::seconds(1);

std::atomic<int> g_factory_booting{0};
std::atomic<int> g_mp_testing{0};

int clamp_to_int(long value) { return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX)); }

// ---- Settings ---------------------------------------------------------------

// The stored number, or the default for a missing key, an empty value or no
// loaded file; text that is not a number reads as 0.
int read_setting(const char* key, int def) {
  char text[kValueSize];
  if (iniGetString(kSection, key, text, sizeof text, nullptr) == 0) return def;
  return clamp_to_int(std::strtol(text, nullptr, 10));
}

int write_setting(const char* key, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return iniSetString(kSection, key, text);
}

// A whole decimal number within [low, high], or nothing.
std::optional<long> strict_number(const char* text, long low, long high) {
  if (*text == '\0') return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

// ---- Small files --------------------------------------------------------------

// Reads up to max bytes of a device file into buffer: the count, or -1 when
// the file cannot be opened or read.
long read_device_file(const char* device_path, char* buffer, size_t max) noexcept try {
  const auto n = telhub::common::read_capped(telhub::platform::path(device_path), std::span(buffer, max));
  return n ? static_cast<long>(*n) : -1;
} catch (...) {
  return -1;
}

// The decimal number at the start of up to max (at most 16) bytes of a device
// file; missing when it cannot be opened, 0 when it is empty.
std::optional<int> read_device_number(const char* device_path, size_t max) noexcept {
  char text[17] = {};
  if (read_device_file(device_path, text, std::min(max, sizeof text - 1)) < 0) return std::nullopt;
  return clamp_to_int(std::strtol(text, nullptr, 10));
}

// Records, settings and tag files are replaced whole: a cut leaves the old
// content or the new one, and the new one is on storage when this returns.
bool replace_device_file(const char* device_path, std::span<const char> bytes) noexcept try {
  return telhub::common::replace_whole(telhub::platform::path(device_path), bytes);
} catch (...) {
  return false;
}

int set_tag(const char* device_path, int flag) noexcept {
  return replace_device_file(device_path, std::string_view(flag != 0 ? "1" : "0")) ? 1 : 0;
}

// The number in up to 8 bytes of a tag file; 0 when it is missing or empty.
int get_tag(const char* device_path) noexcept { return read_device_number(device_path, 8).value_or(0); }

int read_reason(const char* device_path) noexcept { return read_device_number(device_path, 8).value_or(-1); }

// ---- Factory test queries -------------------------------------------------------

// Up to three tries one second apart; the answer is whatever the last try left.
void read_identity(int (*reader)(char*), char* answer) {
  for (int attempt = 1; attempt <= kIdentityTries; ++attempt) {
    if (reader(answer) > 0) return;
    if (attempt < kIdentityTries) std::this_thread::sleep_for(kIdentityRetryPause);
  }
}

void answer_sn(char* answer) { read_identity(get_sn, answer); }
void answer_imei(char* answer) { read_identity(get_imei, answer); }
void answer_iccid(char* answer) { read_identity(get_iccid, answer); }
void answer_version(char* answer) { std::strcpy(answer, telhub::core::kIotVersion); }
void answer_online(char* answer) {
  answer[0] = '\0';
  check_iot_online(answer);
}
void answer_usb_on(char* answer) {
  enable_usb();
  std::strcpy(answer, "OK");
}
void answer_usb_off(char* answer) {
  disable_usb();
  std::strcpy(answer, "OK");
}
void answer_qrcode(char* answer) {
  if (set_enable_check_nv() == 1) check_default_nv();
  std::strcpy(answer, "OK");
}

struct QueryItem {
  const char* word;
  void (*answer)(char* answer);
};

// Searched in order; the first word the query contains decides.
constexpr QueryItem kQueries[] = {
    {"SN", answer_sn},
    {"IMEI", answer_imei},
    {"ICCID", answer_iccid},
    {"IoTVersion", answer_version},
    {"IotOnline", answer_online},
    {"UsbForceOn", answer_usb_on},
    {"UsbForceOff", answer_usb_off},
    {"QRCode", answer_qrcode},
};

}  // namespace

extern "C" {

// ---- Start-up -------------------------------------------------------------------

int init_iotconfig(void) noexcept {
  if (iniFileLoad(kConfigFile) == 0) {
    mlog(0, "%d/%s iniFileLoad failed.\n", __LINE__, __func__);
    return 0;
  }
  g_factory_booting = get_enable_check_nv();
  return 1;
}

int check_factory_booting(void) noexcept { return g_factory_booting.load(); }

// ---- Settings ---------------------------------------------------------------------

int get_sensor_level(void) noexcept { return read_setting("SensorLevel", 1); }

int set_sensor_level(int level) noexcept {
  const int written = write_setting("SensorLevel", level);
  if (level >= 0 && level <= 9) set_sensor_level_to_mcu(level);
  return written;
}

int set_sensor_level_to_mcu(int level) noexcept { return iot_set_measure_gsensor(level, 10, 60); }

int get_gps_interval(void) noexcept { return read_setting("GPSInterval", 10); }
int set_gps_interval(int interval) noexcept { return write_setting("GPSInterval", interval); }

int get_lowpower_threshold(void) noexcept { return read_setting("LowPowerThreshold", 20); }
int set_lowpower_threshold(int threshold) noexcept { return write_setting("LowPowerThreshold", threshold); }

int get_backupbattery_interval(void) noexcept { return read_setting("BackupBatteryInterval", 200); }
int set_backupbattery_interval(int interval) noexcept { return write_setting("BackupBatteryInterval", interval); }

int get_sleep_interval(void) noexcept { return read_setting("SleepInterval", 180); }
int set_sleep_interval(int interval) noexcept { return write_setting("SleepInterval", interval); }

int get_enable_check_nv(void) noexcept { return read_setting("checknv", 1) == 1 ? 1 : 0; }

int set_enable_check_nv(void) noexcept {
  char text[kValueSize];
  if (iniGetString(kSection, "checknv", text, sizeof text, nullptr) == 1 && std::strtol(text, nullptr, 10) == 1) {
    return 0;
  }
  return write_setting("checknv", 1);
}

int get_bleauth(void) noexcept {
  const int auth = read_setting("BleAuth", 1);
  return auth == 0 || auth == 1 ? auth : 1;
}

int get_bt_auth(void) noexcept { return get_bleauth(); }

int set_bt_auth(int auth) noexcept { return write_setting("BleAuth", auth == 0 || auth == 1 ? auth : 1); }

int get_lte_reboot_timeout(void) noexcept { return read_setting("LteTimeout", 10800); }
int set_lte_reboot_timeout(int seconds) noexcept { return write_setting("LteTimeout", std::max(seconds, 300)); }

int get_bt_auth_timeout(void) noexcept { return read_setting("BTAuthTimeout", 5); }
int set_bt_auth_timeout(int seconds) noexcept {
  return write_setting("BTAuthTimeout", seconds >= 2 && seconds <= 15 ? seconds : 5);
}

int get_workingMode(void) noexcept { return read_setting("WorkingMode", 10); }
int set_workingMode(int mode) noexcept { return write_setting("WorkingMode", mode); }

int get_mqttinfo(mqtt_info_t* info) noexcept {
  if (info == nullptr) return 0;
  *info = mqtt_info_t{};
  std::snprintf(info->hostip, sizeof info->hostip, "%s", kDefaultBrokerHost);
  info->port = kDefaultBrokerPort;
  info->keepalive = kDefaultKeepAlive;
  std::snprintf(info->username, sizeof info->username, "%s", kBrokerUser);
  std::snprintf(info->password, sizeof info->password, "%s", kBrokerPassword);

  // A test peer or an operator may point the box elsewhere; a value that does
  // not make sense keeps the built-in one.
  char text[kValueSize];
  if (iniGetString(kSection, "MqttHost", text, sizeof text, nullptr) == 1 && text[0] != '\0') {
    std::snprintf(info->hostip, sizeof info->hostip, "%s", text);
  }
  if (iniGetString(kSection, "MqttPort", text, sizeof text, nullptr) == 1) {
    if (const auto port = strict_number(text, 1, 65535)) info->port = static_cast<uint16_t>(*port);
  }
  if (iniGetString(kSection, "MqttKeepAlive", text, sizeof text, nullptr) == 1) {
    if (const auto seconds = strict_number(text, 0, kMaxKeepAlive)) info->keepalive = static_cast<int32_t>(*seconds);
  }

  std::printf("\n---------------------------------------------------");
  std::printf("mqtt_conf->hostip:%.15s", info->hostip);
  std::printf("\n---------------------------------------------------");
  std::printf("\n mqtt_conf->port:%d\n", info->port);
  return 1;
}

int get_ntp_server_override(char* out, int size) noexcept {
  char text[kValueSize];
  if (iniGetString(kSection, "NtpServer", text, sizeof text, nullptr) == 1 && text[0] != '\0') {
    if (out != nullptr && size > 0) std::snprintf(out, static_cast<size_t>(size), "%s", text);
    return 1;
  }
  if (out != nullptr && size > 0) out[0] = '\0';
  return 0;
}

// ---- Small files ------------------------------------------------------------------

int get_so_libiot(char* out) noexcept {
  if (out == nullptr) return 0;
  char text[telhub::platform::kLibraryChoiceMax];
  const long n = read_device_file(telhub::platform::kLibraryChoiceFile.data(), text, sizeof text);
  const auto choice = telhub::platform::parse_library_choice({text, n > 0 ? static_cast<size_t>(n) : 0});
  if (!choice) return 0;
  std::memcpy(out, choice->data(), choice->size());
  out[choice->size()] = '\0';
  return 1;
}

int set_so_libiot(const char* path) noexcept {
  if (path == nullptr) return 0;
  // The launcher reads this file at every start: it is replaced whole or not at all.
  if (!replace_device_file(telhub::platform::kLibraryChoiceFile.data(), std::span(path, std::strlen(path)))) {
    std::printf(" fp == NULL \r");
    return 0;
  }
  return 1;
}

int save_auth_data(const uint8_t* data, int length) noexcept {
  if (data == nullptr || length < 0) return 0;
  const std::span bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  return replace_device_file(kAuthFile, bytes) ? length : 0;
}

int load_auth_data(uint8_t* buffer, int length) noexcept {
  if (buffer == nullptr || length <= 0) return 0;
  const long n = read_device_file(kAuthFile, reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
  return n > 0 ? static_cast<int>(n) : 0;
}

int load_auth_data_from_file(void) noexcept {
  uint8_t record[kAuthMaxBytes];
  const int n = load_auth_data(record, sizeof record);
  if (n > 0) mlog(2, "%d/%s  restore auth from file\r\n", __LINE__, __func__);
  return n;
}

int set_usb_debugauth(int flag) noexcept {
  return replace_device_file(kUsbModeFile, std::string_view(flag == 1 ? "9" : "12")) ? 1 : 0;
}

int get_lte_ftm_mode(void) noexcept { return read_device_number(kFactoryFlagFile, 16).value_or(0); }
int get_modem_ftm_mode(void) noexcept { return read_device_number(kFactoryFlagFile, 16).value_or(0); }

int set_foc_status(int flag) noexcept { return set_tag(kFocTagFile, flag); }
int get_foc_status(void) noexcept { return get_tag(kFocTagFile); }
int set_led_status(int flag) noexcept { return set_tag(kLedTagFile, flag); }
int get_led_status(void) noexcept { return get_tag(kLedTagFile); }
int set_bottom_led_status(int flag) noexcept { return set_tag(kBottomLedTagFile, flag); }
int get_bottom_led_status(void) noexcept { return get_tag(kBottomLedTagFile); }

int check_on_reson(void) noexcept { return read_reason(kOnReasonFile); }
int check_off_reson(void) noexcept { return read_reason(kOffReasonFile); }

int rewrite_buf2file(const char* path, const char* text) noexcept try {
  if (path == nullptr || text == nullptr) return 0;
  const std::string real = telhub::platform::path(path);
  if (real.empty()) return 0;
  // Control files (sysfs nodes among them) are written in place: a rename
  // cannot replace them.
  const bool written = telhub::common::write_in_place(real, std::string_view(text));
  ::sync();
  return written ? 1 : 0;
} catch (...) {
  return 0;
}

int read_file2buf(const char* path, char* buffer, int length) noexcept {
  if (path == nullptr || buffer == nullptr || length <= 0) return 0;
  const long n = read_device_file(path, buffer, static_cast<size_t>(length));
  return n > 0 ? static_cast<int>(n) : 0;
}

// ---- Factory test queries ------------------------------------------------------------

int get_test_info(const char* query, char* answer) noexcept {
  g_mp_testing = 1;
  if (query == nullptr || answer == nullptr) return 0;
  for (const QueryItem& item : kQueries) {
    if (std::strstr(query, item.word) != nullptr) {
      item.answer(answer);
      return 1;
    }
  }
  return 0;
}

int mp_testing(void) noexcept { return g_mp_testing.load(); }

}  // extern "C"
