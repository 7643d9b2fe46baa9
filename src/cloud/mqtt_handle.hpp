#pragma once
// The MQTT session: connect, subscribe, publish, supervision and telemetry thread.
#include "core/dev_ops.hpp"

extern "C" {

int init_mqtt(void);
int init_rq410x(void);
int get_mqqt_connected(void);
int get_mqtt_subscribel(void);

int opencpu_mqtt_connect(mqtt_info_t* settings);
int opencpu_mqtt_disconnect(void);
int opencpu_mqtt_pub(const char* data, int length);
int opencpu_mqtt_post(const char* topic, const char* data, int length);
int opencpu_mqtt_recv_register(yun_recv_handler_t handler);

}  // extern "C"
