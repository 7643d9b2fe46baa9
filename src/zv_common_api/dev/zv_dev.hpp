#pragma once
// Module SDK, device information: IMEI, MEID, ESN and firmware
// version from the QMI DMS service (cached), model, manufacturer and
// hardware version by AT.
#include <cstdint>

extern "C" {

typedef struct {
  uint8_t version_access_flag;
  char sw_version[33];
} st_sw_version;

typedef struct {
  uint8_t serial_numbers_access_flag;
  char esn[33];
  char imei[33];
  char meid[33];
} st_serial_numbers;

typedef struct {
  uint8_t qmi_dms_init_flag;
  st_sw_version sw_version;
  st_serial_numbers serial_numbers;
} st_dev_info;
static_assert(sizeof(st_sw_version) == 34);
static_assert(sizeof(st_serial_numbers) == 100);
static_assert(sizeof(st_dev_info) == 135);

// Each copies its value into the buffer (zeroed first; at most length - 1
// characters, terminated); 0 or -1.
int ZV_DEV_GetImei(char* imei, int length) noexcept;
int ZV_DEV_GetMeid(char* meid, int length) noexcept;
int ZV_DEV_GetEsn(char* esn, int length) noexcept;
int ZV_DEV_GetFirmwareVersion(char* version, int length) noexcept;
int ZV_DEV_GetDeviceModel(char* model, int length) noexcept;
int ZV_DEV_GetManufacturer(char* mfr, int length) noexcept;
int ZV_DEV_GetHardwareVersion(char* version, int length) noexcept;

}  // extern "C"
