#pragma once
// The device-operations table: the one seam through which the service reaches
// the cloud transport, the three serial links and the inertial sensor.
#include <cstddef>
#include <cstdint>

#include "config/iot_config.hpp"
#include "sensors/sensor_handle.hpp"

extern "C" {

// Receive handler shapes: cloud (topic, payload, length) and serial links (frame, length).
typedef int (*yun_recv_handler_t)(const char* topic, const char* payload, int length);
typedef int (*link_recv_handler_t)(const uint8_t* frame, int length);

// Fifteen operations in fixed slot order.
struct dev_opencpu_t {
  int (*init)(void);
  int (*deinit)(void);
  int (*mqtt_connect)(mqtt_info_t* settings);
  int (*mqtt_disconnect)(void);
  int (*mqtt_pub)(const char* data, int length);
  int (*mqtt_post)(const char* topic, const char* data, int length);
  int (*mqtt_recv_register)(yun_recv_handler_t handler);
  int (*send_to_bluetooth)(const uint8_t* data, int length);
  int (*send_to_GD32)(const uint8_t* data, int length);
  int (*send_to_ECU)(const uint8_t* data, int length);
  int (*bluetooth_recv_register)(link_recv_handler_t handler);
  int (*GD32_recv_register)(link_recv_handler_t handler);
  int (*ECU_recv_register)(link_recv_handler_t handler);
  int (*get_gsensor_info)(gsensor_info_t* info);
  int (*get_gyroscope_info)(gyroscope_info_t* info);
};

// Fifteen contiguous slots in order, nothing in between.
static_assert(sizeof(dev_opencpu_t) == 15 * sizeof(void (*)()));
static_assert(offsetof(dev_opencpu_t, mqtt_connect) == 2 * sizeof(void (*)()) &&
              offsetof(dev_opencpu_t, send_to_bluetooth) == 7 * sizeof(void (*)()) &&
              offsetof(dev_opencpu_t, get_gyroscope_info) == 14 * sizeof(void (*)()));

// The service's own table, built from its implementations.
extern const dev_opencpu_t dev_opencpu;

int dev_opencpu_register(const dev_opencpu_t* table) noexcept;
int dev_opencpu_unregister(void) noexcept;

int dev_opencpu_init(void) noexcept;
int dev_opencpu_deinit(void) noexcept;
int dev_mqtt_connect(mqtt_info_t* settings) noexcept;
int dev_mqtt_disconnect(void) noexcept;
int dev_mqtt_pub(const char* data, int length) noexcept;
int dev_mqtt_post(const char* topic, const char* data, int length) noexcept;
int dev_mqtt_recv_register(yun_recv_handler_t handler) noexcept;
int dev_send_to_bluetooth(const uint8_t* data, int length) noexcept;
int dev_send_to_GD32(const uint8_t* data, int length) noexcept;
int dev_send_to_ECU(const uint8_t* data, int length) noexcept;
int dev_bluetooth_recv_register(link_recv_handler_t handler) noexcept;
int dev_GD32_recv_register(link_recv_handler_t handler) noexcept;
int dev_ECU_recv_register(link_recv_handler_t handler) noexcept;
int dev_get_gsensor_info(gsensor_info_t* info) noexcept;
int dev_get_gyroscope_info(gyroscope_info_t* info) noexcept;

// Slots 0 and 1 of the service's table.
int opencpu_init(void) noexcept;
int opencpu_deinit(void) noexcept;

}  // extern "C"
