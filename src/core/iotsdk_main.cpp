/*
 * Brings up the box's links and services in a fixed order and keeps two callbacks, for Bluetooth
 * data and named events, in atomics. init_iotsdk runs the bring-up and then installs
 * bt_data_arrived and iot_event_arrive, so cb_bt_msg and cb_event_msg reach them from then on.
 * Events are matched by exact name against kEventTable, and text commands by whole text or prefix
 * against kCommandTable. Both are ignored until start-up is reported complete. The remaining
 * functions are thin wrappers for sensor, GPS, power and MCU queries.
 */
#include "core/iotsdk_main.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bikebus/bt_handle.hpp"
#include "bikebus/iotsdk_ecu.hpp"
#include "bikebus/usart_ecu_handle.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "common/zavo_common.hpp"
#include "core/tel_hub_main.hpp"
#include "common/zavo_system.hpp"
#include "power/lpm_handle.hpp"
#include "power/rq410_handle.hpp"

namespace {

constexpr const char* kSdkBuildDate = "Dec  5 2022";
constexpr const char* kSdkBuildTime = "16:29:21";
constexpr const char* kSdkVersion = "iot_torva_V1.0.0-2022.05.17";

// Installed once at start-up, called from the link and sensor threads.
std::atomic<int (*)(const uint8_t*, int)> g_bt_data_cb{nullptr};
std::atomic<int (*)(const char*, const char*)> g_event_cb{nullptr};

// Names must match exactly. An unknown name answers 0 from iot_event_arrive.
constexpr std::array<event_item, 10> kEventTable{{
    {"bt", event_bt},
    {"bike", event_bike},
    {"gsensor", event_gsensor},
    {"gyroscope", event_gyroscope},
    {"error", event_error},
    {"key", event_key},
    {"mcu", event_mcu},
    {"lock", event_lock},
    {"gps", event_gps},
    {"canctl", event_can_ctl},
}};

// Prints the same separator line twice and does nothing else.
void command_execute_start(const char*) {
  std::printf("%d/%s -----------------\r\n", __LINE__, "execute_command");
  std::printf("%d/%s -----------------\r\n", __LINE__, "execute_command");
}
void command_disconnect_bt(const char*) { disconnect_bt_device(); }
void command_reboot_bt(const char*) { reboot_bt_device(); }
void command_app_init_success(const char*) { app_init_success(); }
// For "set_imei_123", command[8] is '_', so set_imei gets "123". For "set_imei", command[8] is
// '\0', so it gets nullptr.
void command_set_imei(const char* command) {
  // "set_imei_<digits>": the IMEI follows one separator. A bare "set_imei"
  // has nothing behind it, and reading past its end would leave the string.
  set_imei(command[8] != '\0' ? command + 9 : nullptr);
}

// A command matches its row as a whole text, or by its first characters.
struct CommandItem {
  // Compared with the whole command, or with its first strlen(text) characters.
  const char* text;
  // When false, any command that begins with text matches, for example "set_imeiX".
  bool whole;
  void (*handler)(const char* command);
};

// Searched in order, first match wins.
constexpr CommandItem kCommandTable[] = {
    {"execute_start", true, command_execute_start},
    {"force_disconnect_bt", true, command_disconnect_bt},
    {"force_reboot_bt", true, command_reboot_bt},
    {"app_init_success", true, command_app_init_success},
    {"set_imei", false, command_set_imei},
};

// Nonzero from init_success means start-up is complete.
bool startup_complete() { return telhub::core::init_success() != 0; }

}  // namespace

extern "C" {

// The argument is ignored. GPIO and sensor set-up always run, and an MCU link failure returns 0
// before any other link is started.
int init_iot(void*) noexcept {
  init_lte_gpio();
  init_lna_gpio();
  init_can_gpio();
  sensor_mdm_init();

  if (init_mcu_usart() != 1) {
    std::printf("## init_mcu_usart failed\r");
    return 0;
  }
  // Every link and service is brought up in this order, whatever the others
  // answered; the bring-up counts as good when the results OR-ed give 1.
  int results = init_lock_usart();
  results |= init_ecu_usart();
  results |= init_torva_ecu();
  results |= mcu_bt_init();
  results |= init_gps();
  results |= init_rq410();
  // When each result is 0 or 1, a single 1 is enough: 0|0|1|0|0|0 is 1. A result of -1 anywhere
  // makes the OR -1, so the bring-up fails.
  if (results == 1) {
    zavoe_log(2, "%s/%s SDK Version:%s\n", kSdkBuildDate, kSdkBuildTime, kSdkVersion);
    std::printf("%s/%s SDK Version:%s\n", kSdkBuildDate, kSdkBuildTime, kSdkVersion);
    return 1;
  }
  std::printf("## ret != IOT_SUCCESS\r");
  return 0;
}

// The callbacks are installed even when init_iot failed. The answer is init_iot's result.
int init_iotsdk(void) noexcept {
  const int result = init_iot(nullptr);
  // init_cb copies the two function pointers out of the record, so this local record may go out of
  // scope afterwards.
  const iot_cb callbacks{bt_data_arrived, iot_event_arrive};
  init_cb(&callbacks);
  return result;
}

int free_iot(void) noexcept {
  mcu_bt_deinit();
  return 1;
}

// A null record answers 0 and keeps the previous callbacks. A null member is stored as it is and
// turns that callback off.
int init_cb(const iot_cb* record) noexcept {
  if (record == nullptr) return 0;
  g_bt_data_cb.store(record->bt_data);
  g_event_cb.store(record->event);
  return 1;
}

// length is passed on unchecked. A null data pointer or no installed callback answers 0.
int cb_bt_msg(const uint8_t* data, int length) noexcept {
  auto* cb = g_bt_data_cb.load();
  if (data == nullptr || cb == nullptr) return 0;
  return cb(data, length);
}

int cb_event_msg(const char* name, const char* value) noexcept {
  auto* cb = g_event_cb.load();
  if (name == nullptr || value == nullptr || cb == nullptr) return 0;
  return cb(name, value);
}

// Answers -1 for null arguments, and 0 before start-up completes or for an unknown name. Otherwise
// it answers the handler's result. The event is logged even when it is then dropped.
int iot_event_arrive(const char* name, const char* value) noexcept {
  if (name == nullptr || value == nullptr) return -1;
  mlog(1, "%d/%s=======%s======%s======.\n", __LINE__, __func__, name, value);
  if (!startup_complete()) return 0;
  for (const event_item& item : kEventTable) {
    if (std::strcmp(item.name, name) == 0) return item.handler(name, value);
  }
  return 0;
}

// The data is ignored. This answers 1 only once start-up has completed.
int bt_data_arrived(const uint8_t*, int length) noexcept {
  mlog(1, "%d/%s, len:%d -------\n", __LINE__, __func__, length);
  return startup_complete() ? 1 : 0;
}

// A command that matches no row does nothing and reports nothing.
void execute_command(const char* command) noexcept {
  if (command == nullptr) return;
  for (const CommandItem& item : kCommandTable) {
    const bool match = item.whole ? std::strcmp(command, item.text) == 0
                                  : std::strncmp(command, item.text, std::strlen(item.text)) == 0;
    if (match) {
      item.handler(command);
      return;
    }
  }
}

int event_bt(const char*, const char*) noexcept {
  bt_token_ctl(nullptr);
  return 1;
}

int event_bike(const char*, const char*) noexcept { return 1; }

int event_gsensor(const char* name, const char* value) noexcept {
  mlog(1, "%d/%s -- %s/%s.\n", __LINE__, __func__, name, value);
  std::printf("%d/%s -- %s/%s.\n", __LINE__, __func__, name, value);
  std::printf("%d/%s alarm_code:%02x\n", __LINE__, __func__, 0);
  return 1;
}

int event_gyroscope(const char*, const char*) noexcept { return 1; }

int event_error(const char* name, const char* value) noexcept {
  if (name == nullptr || value == nullptr) return 0;
  mlog(2, "%d/%s error code %s\n", __LINE__, __func__, value);
  // 64-bit on every build: a code past 2^31 keeps its low byte on the module too.
  const unsigned code = static_cast<unsigned>(std::strtoll(value, nullptr, 10) & 0xFF);
  // "300" gives 300 & 0xFF = 0x2c and is printed. "256" or non-numeric text gives 0 and answers 0.
  if (code == 0) return 0;
  std::printf("%d/%s error code %02x\n", __LINE__, __func__, code);
  return 1;
}

// Only "long3s" is logged; every value answers 1.
int event_key(const char*, const char* value) noexcept {
  if (value != nullptr && std::strcmp(value, "long3s") == 0) {
    mlog(1, "%d - %s ======********======key long3s=====*******======\n", __LINE__, __func__);
  }
  return 1;
}

// Any mcu event, whatever its value, forces sleeping off.
int event_mcu(const char*, const char*) noexcept {
  mcu_force_disable_sleeping();
  return 1;
}

int event_lock(const char*, const char*) noexcept { return 1; }

int event_gps(const char*, const char*) noexcept { return 1; }

int event_can_ctl(const char* name, const char* value) noexcept {
  std::printf("%d/%s -- %s/%s \r\n", __LINE__, __func__, name, value);
  return 1;
}

// Succeeds only when the rq410 call reports a positive count.
int iot_get_gps_snr_data(gps_snr_list_t* out) noexcept {
  if (rq410_get_excellent_gpgsv_data(out) > 0) return 1;
  zavoe_log(0, "%d/%s iot_get_gps_snr_data failed.\n", __LINE__, __func__);
  return 0;
}

int iot_get_bt_mac(uint8_t* mac) noexcept { return get_bt_mac_info(mac); }

int iot_get_battery_info(void) noexcept { return 0; }

// Only kind 0 is handled, through gps_module_ctl. Any on other than 1 switches it off, so on=2
// means off.
int iot_onoff_pwr(int kind, int on) noexcept {
  if (kind != 0) return 0;
  gps_module_ctl(on == 1 ? 1 : 0);
  return 1;
}

// Answers 1 for kinds 5 and 9 and 0 for all others, without checking any device.
int iot_get_onoff_pwr(int kind) noexcept { return kind == 5 || kind == 9 ? 1 : 0; }

// The last two arguments are ignored, so the 10 and 60 that set_sensor_level_to_mcu passes have no
// effect.
int iot_set_measure_gsensor(int level, int, int) noexcept {
  return set_mdm_measure_gsensor_para_cmd(level) == 1 ? 1 : 0;
}

int iot_get_measure_gsensor(int* level, int*, int*) noexcept {
  return get_mdm_measure_gsensor_para(level) == 1 ? 1 : 0;
}

int iot_get_gsensor_info(gsensor_info_t* info) noexcept { return get_mdm_measure_gsensor_info(info); }

int opencpu_get_gsensor_info(gsensor_info_t* info) noexcept { return get_mdm_measure_gsensor_info(info); }

// Narrowed to 1 or 0, unlike opencpu_get_gyroscope_info and both gsensor functions, which pass the
// raw result on.
int iot_get_gyroscope_info(gyroscope_info_t* info) noexcept {
  return get_mdm_gyroscope_info(info) == 1 ? 1 : 0;
}

int opencpu_get_gyroscope_info(gyroscope_info_t* info) noexcept { return get_mdm_gyroscope_info(info); }

int iot_set_mcu_locked(int value) noexcept { return iot_set_mcu_locked_mdm(value); }

// Blocks the caller for two seconds before flush_and_restart.
void reboot_sys_delay(void) noexcept {
  ::sleep(2);
  telhub::common::flush_and_restart();
}

}  // extern "C"
