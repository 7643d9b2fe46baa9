#pragma once
// The MQTT session: connect, subscribe, publish, supervision and telemetry thread.
#include "core/dev_ops.hpp"

extern "C" {

int init_mqtt(void) noexcept;
int init_rq410x(void) noexcept;
int get_mqqt_connected(void) noexcept;
int get_mqtt_subscribel(void) noexcept;

int opencpu_mqtt_connect(mqtt_info_t* settings) noexcept;
int opencpu_mqtt_disconnect(void) noexcept;
int opencpu_mqtt_pub(const char* data, int length) noexcept;
int opencpu_mqtt_post(const char* topic, const char* data, int length) noexcept;
int opencpu_mqtt_recv_register(yun_recv_handler_t handler) noexcept;

}  // extern "C"
