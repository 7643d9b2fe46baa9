#pragma once
// The ECU message set relayed by the lock controller: the controller record,
// the status bits, the handler table the lock link's receive handler consults
// and the lock link's poller.
#include <cstddef>
#include <cstdint>

extern "C" {

// The controller record: the motor controller's and the battery's live
// values and the motor controller's identity, little-endian, packed. A value
// never received reads as all ones.
struct __attribute__((packed)) mc_info_t {
  uint32_t odo;
  uint16_t odorange;
  uint32_t ErrorStatus;
  uint16_t MotorPowerOut;
  uint16_t HumanPower;
  uint16_t BikeSpeed;
  uint16_t Candence;
  uint8_t CurrentSupportLevel;
  uint8_t reserved0[6];
  uint8_t BatterySoC;
  int16_t BatteryPackageVoltage;
  int16_t BatteryCurrent;
  uint8_t BatteryTemperature;
  int16_t BatteryCapacity;
  uint8_t reserved1;
  uint8_t SerialNumber[24];
  uint32_t SoftwareVersion;
  uint32_t BootVersion;
  uint8_t Model[20];
  uint8_t Branch[30];
};
static_assert(sizeof(mc_info_t) == 116);
static_assert(offsetof(mc_info_t, CurrentSupportLevel) == 18 && offsetof(mc_info_t, BatterySoC) == 25 &&
              offsetof(mc_info_t, BatteryCapacity) == 31 && offsetof(mc_info_t, SerialNumber) == 34 &&
              offsetof(mc_info_t, SoftwareVersion) == 58 && offsetof(mc_info_t, BootVersion) == 62 &&
              offsetof(mc_info_t, Model) == 66 && offsetof(mc_info_t, Branch) == 86);

// Status bits: bit 0 main power on, bit 1 motor locked, bit 3 light on.
enum {
  BITS_FIELD8_MAIN_POWER = 0x01,
  BITS_FIELD8_MOTOR_LOCKED = 0x02,
  BITS_FIELD8_LIGHT_ON = 0x08,
};

// Copies the controller record; 0 when dst is missing, else 1.
int get_mc_info_t(mc_info_t* dst) noexcept;
// Fills the controller record with 0xFF.
void clear_mc_info_t(void) noexcept;
// Copies the status bits; 0 when out is missing, else 1.
int get_Bits_Field8_t(uint8_t* out) noexcept;
void clear_Bits_Field8_t(void) noexcept;

// Rows of the handler table: called with (frame, frame length).
int handle_softWareVersion(const uint8_t* frame, int length) noexcept;
int handle_bootVersion(const uint8_t* frame, int length) noexcept;
int handle_serialnumber(const uint8_t* frame, int length) noexcept;
int handle_bootMessage(const uint8_t* frame, int length) noexcept;
int handle_cmd_model_msg(const uint8_t* frame, int length) noexcept;
int handle_cmd_branch(const uint8_t* frame, int length) noexcept;

// The lock link's poller: one pass over the poll table, and the loop the
// poller thread runs until com_uart_read_thread_destroy stops it.
void GD_uart_read(void) noexcept;
void communication_with_gd32_loop(void) noexcept;

int init_torva_ecu(void) noexcept;

// Motor lock and light control: a 2-byte command; out is 1 when the motor
// controller confirmed it. The length of the last reply, 0 when none.
int get_ctrl_lock_info(const uint8_t* cmd, uint16_t* out) noexcept;
int get_ctrl_light_info(const uint8_t* cmd, uint16_t* out) noexcept;
int dev_ECU_recv_handler(const uint8_t* frame, int length) noexcept;

}  // extern "C"

namespace telhub::bikebus {

// Calls the first handle_item row with the frame's key; false when no row has
// it.
bool run_handle_item(const uint8_t* frame, int length);

// Clears only these status bits, so a bit set after a report is kept.
void clear_field8_bits(uint8_t mask) noexcept;
}  // namespace telhub::bikebus
