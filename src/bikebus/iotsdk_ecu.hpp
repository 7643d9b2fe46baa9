#pragma once
// The ECU message set relayed by the lock controller: the controller record,
// the status bits, the poller, the handler table the lock link's receive
// handler consults, the answers to the bike's information requests, the app's
// display relays, the lock and light commands and the torva value table.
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
static_assert(offsetof(mc_info_t, odorange) == 4 && offsetof(mc_info_t, ErrorStatus) == 6 &&
              offsetof(mc_info_t, MotorPowerOut) == 10 && offsetof(mc_info_t, HumanPower) == 12 &&
              offsetof(mc_info_t, BikeSpeed) == 14 && offsetof(mc_info_t, Candence) == 16 &&
              offsetof(mc_info_t, CurrentSupportLevel) == 18 && offsetof(mc_info_t, BatterySoC) == 25 &&
              offsetof(mc_info_t, BatteryPackageVoltage) == 26 && offsetof(mc_info_t, BatteryCurrent) == 28 &&
              offsetof(mc_info_t, BatteryTemperature) == 30 && offsetof(mc_info_t, BatteryCapacity) == 31 &&
              offsetof(mc_info_t, SerialNumber) == 34 && offsetof(mc_info_t, SoftwareVersion) == 58 &&
              offsetof(mc_info_t, BootVersion) == 62 && offsetof(mc_info_t, Model) == 66 &&
              offsetof(mc_info_t, Branch) == 86);

// Status bits: bit 0 main power on, bit 1 motor locked, bit 3 light on.
enum {
  BITS_FIELD8_MAIN_POWER = 0x01,
  BITS_FIELD8_MOTOR_LOCKED = 0x02,
  BITS_FIELD8_LIGHT_ON = 0x08,
};

// The torva value record: the same keys as the handler table, values only,
// little-endian, packed; zero until a value comes.
struct __attribute__((packed)) torva_info_t {
  uint32_t bikeId;            // 0x0008
  uint32_t odo;               // 0x010D
  uint32_t odoRange;          // 0x0120
  int16_t supportLevel;       // 0x0117
  int16_t motorLock;          // 0x011A
  int16_t serviceRequired;    // 0x011B
  int16_t wokenForLoraCh;     // 0x011C
  int16_t movementDetected;   // 0x0121
  int16_t batteryLevel;       // 0x070A
  int16_t rotationRpm;        // 0x090B
  int16_t error;              // 0x1002
};
static_assert(sizeof(torva_info_t) == 28);
static_assert(offsetof(torva_info_t, odo) == 4 && offsetof(torva_info_t, odoRange) == 8 &&
              offsetof(torva_info_t, supportLevel) == 12 && offsetof(torva_info_t, motorLock) == 14 &&
              offsetof(torva_info_t, serviceRequired) == 16 && offsetof(torva_info_t, wokenForLoraCh) == 18 &&
              offsetof(torva_info_t, movementDetected) == 20 && offsetof(torva_info_t, batteryLevel) == 22 &&
              offsetof(torva_info_t, rotationRpm) == 24 && offsetof(torva_info_t, error) == 26);

// A message for the torva table: its key and its value, already parsed.
struct torva_msg_t {
  uint16_t param_id;
  uint16_t reserved;
  uint32_t value;
};
static_assert(sizeof(torva_msg_t) == 8 && offsetof(torva_msg_t, value) == 4);

// Copies the controller record; 0 when dst is missing, else 1.
int get_mc_info_t(mc_info_t* dst) noexcept;
// Fills the controller record with 0xFF.
void clear_mc_info_t(void) noexcept;
// Copies the status bits; 0 when out is missing, else 1.
int get_Bits_Field8_t(uint8_t* out) noexcept;
// Clears the bits the last get_Bits_Field8_t handed out (a bit set since
// then stays).
void clear_Bits_Field8_t(void) noexcept;

// The rows of the handler table, in its order: each called with (frame,
// frame length) by the lock link's receive handler. A frame that holds fewer
// data bytes than its row reads is logged and ignored. 1 when the frame was
// looked at, 0 for no frame.
int handle_state(const uint8_t* frame, int length) noexcept;
int handle_softWareVersion(const uint8_t* frame, int length) noexcept;
int handle_bootVersion(const uint8_t* frame, int length) noexcept;
int handle_serialnumber(const uint8_t* frame, int length) noexcept;
int handle_hardwareVersion(const uint8_t* frame, int length) noexcept;
int handle_configHmiUartProtocol(const uint8_t* frame, int length) noexcept;
int handle_bootMessage(const uint8_t* frame, int length) noexcept;
int handle_bikeId(const uint8_t* frame, int length) noexcept;
int handle_nextServiceTurn(const uint8_t* frame, int length) noexcept;
int handle_odo(const uint8_t* frame, int length) noexcept;
int handle_supportLevel(const uint8_t* frame, int length) noexcept;
int handle_bikeServiceRequired(const uint8_t* frame, int length) noexcept;
int handle_wokenForLoraCh(const uint8_t* frame, int length) noexcept;
int handle_odoRange(const uint8_t* frame, int length) noexcept;
int handle_movementDetected(const uint8_t* frame, int length) noexcept;
int handle_batteryLevel(const uint8_t* frame, int length) noexcept;
int handle_rotationRpm(const uint8_t* frame, int length) noexcept;
int handle_error(const uint8_t* frame, int length) noexcept;
int handle_disp_ctrl(const uint8_t* frame, int length) noexcept;
int handle_disp_status(const uint8_t* frame, int length) noexcept;
int handle_sys_status(const uint8_t* frame, int length) noexcept;
int handle_motor_pwr_out(const uint8_t* frame, int length) noexcept;
int handle_human_pwr(const uint8_t* frame, int length) noexcept;
int handle_cmd_motor_lock(const uint8_t* frame, int length) noexcept;
int handle_cmd_motor_light(const uint8_t* frame, int length) noexcept;
int handle_cmd_imei_msg(const uint8_t* frame, int length) noexcept;
int handle_cmd_activation(const uint8_t* frame, int length) noexcept;
int handle_cmd_model_msg(const uint8_t* frame, int length) noexcept;
int handle_cmd_branch(const uint8_t* frame, int length) noexcept;
int handle_cmd_sn_msg(const uint8_t* frame, int length) noexcept;
int handle_cmd_app_version(const uint8_t* frame, int length) noexcept;
int handle_cmd_iccid_msg(const uint8_t* frame, int length) noexcept;
int handle_cmd_lte_network(const uint8_t* frame, int length) noexcept;
int handle_cmd_4g_signal(const uint8_t* frame, int length) noexcept;
int handle_cmd_gps_signal(const uint8_t* frame, int length) noexcept;
int handle_cmd_gps_longitude_latitude(const uint8_t* frame, int length) noexcept;
int handle_cmd_gyroscope(const uint8_t* frame, int length) noexcept;
int handle_cmd_ble_app_version(const uint8_t* frame, int length) noexcept;
int handle_cmd_ble_mac(const uint8_t* frame, int length) noexcept;
int handle_cmd_ble_connect(const uint8_t* frame, int length) noexcept;
int handle_cmd_gd_app_version(const uint8_t* frame, int length) noexcept;
int handle_cmd_battery_voltage(const uint8_t* frame, int length) noexcept;
int handle_battery_temperature(const uint8_t* frame, int length) noexcept;
int handle_battery_pack_voltage(const uint8_t* frame, int length) noexcept;
int handle_battery_real_current(const uint8_t* frame, int length) noexcept;
int handle_battery_soc(const uint8_t* frame, int length) noexcept;
int handle_left_capacity(const uint8_t* frame, int length) noexcept;

// The poll table: 15 whole request frames, sent in this order.
extern const uint8_t mc_read[15][10];

// The lock link's poller: one pass over the poll table (each frame, then
// 500 ms), and the loop the poller thread runs until
// com_uart_read_thread_destroy stops it between two frames.
void GD_uart_read(void) noexcept;
void communication_with_gd32_loop(void) noexcept;

// Motor lock and light control: cmd holds 2 bytes; *out is 1 when the motor
// controller confirmed the first within three tries of 2 s, else 0. The
// length of the last reply, 0 when none came.
int get_ctrl_lock_info(const uint8_t* cmd, uint16_t* out) noexcept;
int get_ctrl_light_info(const uint8_t* cmd, uint16_t* out) noexcept;

// The torva table: a parsed message of len bytes (a torva_msg_t) to its
// value handler; 1 when the key is unknown, else the handler's result (1);
// 0 for a missing or short message. The handlers store the value at the
// record offset they are given.
int torva_handle_data(const torva_msg_t* msg, int len) noexcept;
int handle_torva_ui32_msg(const torva_msg_t* msg, int offset) noexcept;
int handle_torva_ui16_msg(const torva_msg_t* msg, int offset) noexcept;
// Copies the 28-byte torva record; 0 when out is missing, else 1.
int iot_get_torva_info(torva_info_t* out) noexcept;
// Zeroes the torva record; 1.
int init_torva_ecu(void) noexcept;

// Hooks kept for other bike models: they do nothing; the getters give 0,
// the inits 1.
void set_foc_ota(int on) noexcept;
int get_foc_ota(void) noexcept;
void call_reload_battery_from_foc(void) noexcept;
void set_helix_r7_moving_lock(void) noexcept;
void set_helix_r7_moving_unlock(void) noexcept;
int helix_r7_ecu_get_lock_status(void) noexcept;
int init_torva_display(void) noexcept;
int init_torva_lock(void) noexcept;
int dev_ECU_recv_handler(const uint8_t* frame, int length) noexcept;

}  // extern "C"

namespace telhub::bikebus {

// Calls the first handle_item row with the frame's key; false when no row has
// it.
bool run_handle_item(const uint8_t* frame, int length);
// The keys of the handler table, in its order (tests, the fuzz target).
size_t handle_item_count();
uint16_t handle_item_key(size_t row);

// Clears only these status bits, so a bit set after a report is kept.
void clear_field8_bits(uint8_t mask) noexcept;
// The status bits for readers that do not report them (the motion loop):
// unlike get_Bits_Field8_t this leaves what clear_Bits_Field8_t clears alone.
uint8_t peek_field8_bits() noexcept;

// The six bytes the box gives as its BLE MAC when the bike asks.
inline constexpr uint8_t kBleMacAnswer[6] = {0x02, 0x54, 0x48, 0x42, 0x00, 0x01};

}  // namespace telhub::bikebus
