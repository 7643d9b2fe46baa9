#pragma once
// The SDK side's bring-up, its two upward callbacks, the event table, the
// small command interpreter and the accessors the service side reads through.
#include <cstddef>
#include <cstdint>

#include "sensors/gps_handle.hpp"
#include "sensors/sensor_handle.hpp"

extern "C" {

// The two callbacks through which the SDK side talks upward.
struct iot_cb {
  int (*bt_data)(const uint8_t* data, int length);
  int (*event)(const char* name, const char* value);
};

// One row of the event table: a name of up to 23 characters and its handler.
struct event_item {
  char name[24];
  int (*handler)(const char* name, const char* value);
};

static_assert(sizeof(iot_cb) == 2 * sizeof(void (*)()));
static_assert(offsetof(event_item, handler) == 24 && sizeof(event_item) == 24 + sizeof(void (*)()));

int init_iotsdk(void) noexcept;
int init_iot(void* unused) noexcept;
int free_iot(void) noexcept;
int init_cb(const iot_cb* record) noexcept;
int cb_bt_msg(const uint8_t* data, int length) noexcept;
int cb_event_msg(const char* name, const char* value) noexcept;

int iot_event_arrive(const char* name, const char* value) noexcept;
int bt_data_arrived(const uint8_t* data, int length) noexcept;
void execute_command(const char* command) noexcept;

int event_bt(const char* name, const char* value) noexcept;
int event_bike(const char* name, const char* value) noexcept;
int event_gsensor(const char* name, const char* value) noexcept;
int event_gyroscope(const char* name, const char* value) noexcept;
int event_error(const char* name, const char* value) noexcept;
int event_key(const char* name, const char* value) noexcept;
int event_mcu(const char* name, const char* value) noexcept;
int event_lock(const char* name, const char* value) noexcept;
int event_gps(const char* name, const char* value) noexcept;
int event_can_ctl(const char* name, const char* value) noexcept;

int iot_get_gps_snr_data(gps_snr_list_t* out) noexcept;
int iot_get_bt_mac(uint8_t* mac) noexcept;
int iot_get_battery_info(void) noexcept;
int iot_onoff_pwr(int kind, int on) noexcept;
int iot_get_onoff_pwr(int kind) noexcept;
int iot_set_measure_gsensor(int level, int a, int b) noexcept;
int iot_get_measure_gsensor(int* level, int* a, int* b) noexcept;
int iot_get_gsensor_info(gsensor_info_t* info) noexcept;
int opencpu_get_gsensor_info(gsensor_info_t* info) noexcept;
int iot_get_gyroscope_info(gyroscope_info_t* info) noexcept;
int opencpu_get_gyroscope_info(gyroscope_info_t* info) noexcept;
int iot_set_mcu_locked(int value) noexcept;
void reboot_sys_delay(void) noexcept;

}  // extern "C"
