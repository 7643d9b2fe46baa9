#pragma once
// Configuration store: the INI engine, the "IotCfg" settings and small files.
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

// Answers a factory-test text query into answer; 1 when answered, 0 when unknown.
typedef int (*test_info_reader_t)(const char* query, char* answer);

int init_iotconfig(void);
int get_test_info(const char* query, char* answer);
int get_lte_ftm_mode(void);
int get_sensor_level(void);
int load_auth_data_from_file(void);
int get_mqttinfo(mqtt_info_t* info);

}  // extern "C"
