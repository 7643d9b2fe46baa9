#include "config/iot_config.hpp"

// Not built yet: the configuration store. Until it is, nothing is loaded,
// getters answer their defaults and the rest report failure.

extern "C" {

int init_iotconfig(void) { return 0; }
int get_test_info(const char*, char*) { return 0; }
int get_lte_ftm_mode(void) { return 0; }
int get_sensor_level(void) { return 1; }
int load_auth_data_from_file(void) { return 0; }
int get_mqttinfo(mqtt_info_t*) { return 0; }

}  // extern "C"
