#pragma once
// Configuration store: the INI engine, the "IotCfg" settings, the small
// one-value files kept beside the INI file and the factory test's queries.
#include <cstddef>
#include <cstdint>

extern "C" {

// MQTT connection settings, filled by get_mqttinfo.
struct mqtt_info_t {
  char hostip[64];
  uint16_t port;
  int32_t keepalive;
  char username[32];
  char password[32];
};

static_assert(sizeof(mqtt_info_t) == 136);
static_assert(offsetof(mqtt_info_t, port) == 64 && offsetof(mqtt_info_t, keepalive) == 68 &&
              offsetof(mqtt_info_t, username) == 72 && offsetof(mqtt_info_t, password) == 104);

// Answers a factory-test text query into answer; 1 when answered, 0 when unknown.
typedef int (*test_info_reader_t)(const char* query, char* answer);

// ---- INI engine ------------------------------------------------------------
// One file is held in memory per process. Reads scan it line by line; every
// write replaces "iot/conf/iot.ini" (relative to the working directory) as a
// whole and takes the new content as the loaded file. Safe to call from any
// thread: a reader always scans a complete buffer, writers are serialised.

// Line kinds of the scanner.
enum { INI_LINE_OTHER = 1, INI_LINE_EMPTY = 2, INI_LINE_SECTION = 3, INI_LINE_KEY = 4 };

// Scans the line that begins at start: returns its kind, and (each output
// optional) where its content begins, how long the content is and where the
// next line begins. Past the end of the buffer the kind is INI_LINE_EMPTY.
int GetLine(const char* buffer, int length, int start, int* content_start, int* content_length,
            int* next_start) noexcept;

int iniFileLoad(const char* path) noexcept;
void iniFileFree(void) noexcept;
int iniGetValue(const char* section, const char* key, char* out, int size, const char* def) noexcept;
int iniGetString(const char* section, const char* key, char* out, int size, const char* def) noexcept;
int iniGetInt(const char* section, const char* key, int def) noexcept;
double iniGetDouble(const char* section, const char* key, double def) noexcept;
int iniSetString(const char* section, const char* key, const char* value) noexcept;
int iniSetInt(const char* section, const char* key, int number, int base) noexcept;
char* StrStrip(char* text) noexcept;
int StriCmp(const char* a, const char* b) noexcept;

// ---- Settings of section "IotCfg" ------------------------------------------
// Getters answer the stored number or its default; setters answer 1 when the
// file was rewritten and 0 when it could not be.

int init_iotconfig(void) noexcept;
int check_factory_booting(void) noexcept;

int get_sensor_level(void) noexcept;
int set_sensor_level(int level) noexcept;
int set_sensor_level_to_mcu(int level) noexcept;
int get_gps_interval(void) noexcept;
int set_gps_interval(int interval) noexcept;
int get_lowpower_threshold(void) noexcept;
int set_lowpower_threshold(int threshold) noexcept;
int get_backupbattery_interval(void) noexcept;
int set_backupbattery_interval(int interval) noexcept;
int get_sleep_interval(void) noexcept;
int set_sleep_interval(int interval) noexcept;
int get_enable_check_nv(void) noexcept;
int set_enable_check_nv(void) noexcept;
int get_bleauth(void) noexcept;
int get_bt_auth(void) noexcept;
int set_bt_auth(int auth) noexcept;
int get_lte_reboot_timeout(void) noexcept;
int set_lte_reboot_timeout(int seconds) noexcept;
int get_bt_auth_timeout(void) noexcept;
int set_bt_auth_timeout(int seconds) noexcept;
int get_workingMode(void) noexcept;
int set_workingMode(int mode) noexcept;

// Fills the MQTT settings: the built-in values, then the "MqttHost",
// "MqttPort" and "MqttKeepAlive" keys of "IotCfg" where present and valid.
int get_mqttinfo(mqtt_info_t* info) noexcept;

// The time-sync server override ("NtpServer": "host" or "host:port"): 1 and
// the text in out when it is set, else 0 and an empty out.
int get_ntp_server_override(char* out, int size) noexcept;

// ---- Small files beside the INI file ----------------------------------------

// The library the launcher loads next; out must hold 65 bytes.
int get_so_libiot(char* out) noexcept;
int set_so_libiot(const char* path) noexcept;

int save_auth_data(const uint8_t* data, int length) noexcept;
int load_auth_data(uint8_t* buffer, int length) noexcept;
int load_auth_data_from_file(void) noexcept;

int set_usb_debugauth(int flag) noexcept;
int get_lte_ftm_mode(void) noexcept;
int get_modem_ftm_mode(void) noexcept;

int set_foc_status(int flag) noexcept;
int get_foc_status(void) noexcept;
int set_led_status(int flag) noexcept;
int get_led_status(void) noexcept;
int set_bottom_led_status(int flag) noexcept;
int get_bottom_led_status(void) noexcept;

int check_on_reson(void) noexcept;
int check_off_reson(void) noexcept;

// Small control files and sysfs nodes (device paths): rewrite_buf2file writes
// the text in place (a sysfs node cannot be replaced by a rename), 1 or 0;
// read_file2buf reads up to length bytes, the count or 0.
int rewrite_buf2file(const char* path, const char* text) noexcept;
int read_file2buf(const char* path, char* buffer, int length) noexcept;

// ---- Factory test queries ----------------------------------------------------

int get_test_info(const char* query, char* answer) noexcept;
int mp_testing(void) noexcept;

}  // extern "C"
