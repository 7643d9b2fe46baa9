#include "cloud/mqtt_handle.hpp"

// Not built yet: the MQTT session. Nothing connects, nothing is published,
// and every call reports failure.

extern "C" {

int init_mqtt(void) noexcept { return -1; }
int init_rq410x(void) noexcept { return 0; }
int get_mqqt_connected(void) noexcept { return 0; }
int get_mqtt_subscribel(void) noexcept { return 0; }
int opencpu_mqtt_connect(mqtt_info_t*) noexcept { return -1; }
int opencpu_mqtt_disconnect(void) noexcept { return 0; }
int opencpu_mqtt_pub(const char*, int) noexcept { return 0; }
int opencpu_mqtt_post(const char*, const char*, int) noexcept { return 0; }
int opencpu_mqtt_recv_register(yun_recv_handler_t) noexcept { return -1; }

}  // extern "C"
