#pragma once
// LTE bring-up and supervision: the one data call of profile 1 (APN chosen
// from the SIM's MCC-MNC), the registration and call states, the re-dial
// after a new registration, the default route and resolver when the call
// comes up, airplane mode for the low-power manager, the SIM check, and the
// identity and radio getters.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zv_common_api/wwan/zv_wwan.hpp"

extern "C" {

// One row of the APN table: the first row whose MCC-MNC begins the SIM's
// IMSI chooses the profile's APN, user name and password.
struct apn_item_t {
  char mccmnc[8];
  char apn[32];
  char username[32];
  char password[32];
  int32_t auth;  // 3 with credentials, else 0; not passed on
};
static_assert(sizeof(apn_item_t) == 108);
static_assert(offsetof(apn_item_t, apn) == 8 && offsetof(apn_item_t, username) == 40 &&
              offsetof(apn_item_t, password) == 72 && offsetof(apn_item_t, auth) == 104);

inline constexpr int kApnItemCount = 14;
extern const apn_item_t apn_item[kApnItemCount];

// Shared by the SDK's indication threads, the supervision and the low-power
// manager; plain integers in size, always read and written atomically.
// gNeed_connect: 1 while the service wants the data call (start 1).
// gLte_Status: 1 while the data call is connected.
// reg_cs_ok: 0 not registered, 1 registered and a dial wanted, 2 dial
//   issued by the supervision, 3 data call connected.
// lte_csq: the last "AT+CSQ" value (0–31, 99 unknown).
// lte_dial_success: set by set_dial_mqtt_success; for the host.
extern std::atomic<int> gNeed_connect;
extern std::atomic<int> gLte_Status;
extern std::atomic<int> reg_cs_ok;
extern std::atomic<uint8_t> lte_csq;
extern std::atomic<int> lte_dial_success;
static_assert(sizeof(std::atomic<int>) == sizeof(int) && sizeof(std::atomic<uint8_t>) == 1);

// Thread of the last SIM check started by wakeup_check_sim_online.
extern std::atomic<pthread_t> check_sim_thread;

// Start-up: the registration handler registered, reg_cs_ok 0.
int init_lte_common(void) noexcept;
// The first dial and every re-dial: 1 after a dial was asked for, 0 when the
// IMSI could not be read.
int init_lte(void) noexcept;
// Stops profile 1's call; gLte_Status 0. Always 1.
int release_lte(void) noexcept;
// One supervision step, once a second: the IMEI announced once, the signal
// refreshed, and a re-dial when the modem registered again without a call.
void check_lte_network(void) noexcept;
// Registration-change handler (the SDK passes the new registration state).
void RegStateHandlerFunc(int state) noexcept;
// Connection-state handler of profile 1's call.
void lte_conn_state_handler(int profile, int state, void* context) noexcept;
// The default route and the resolver for the connected call.
int setup_wwan_iproute(void) noexcept;
// 1: want the call, airplane mode off; 0: drop the call, airplane mode on.
// The airplane command's result: 0 on "OK", -1 otherwise.
int lte_connect_ctl(int flag) noexcept;
// SIM presence check with one airplane-mode toggle and a reboot as the last
// resort; wakeup_check_sim_online runs it on a thread of its own.
void check_sim_handle(void) noexcept;
int wakeup_check_sim_online(void) noexcept;
// A cloud subscription succeeded: the data call is proven.
void set_dial_mqtt_success(void) noexcept;
int get_lte_data_status(void) noexcept;
int post_lte_version_info(void) noexcept;

// Identity and radio. Each returns a length, or 1, on success and 0 on
// failure; texts are copied with their terminator.
int get_imei(char* dst) noexcept;   // more than 10 characters; dst of 20 bytes
int get_imsi(char* dst) noexcept;   // more than 10 characters; dst of 20 bytes
int get_iccid(char* dst) noexcept;  // 11 to 29 characters; dst of 32 bytes
// The last "AT+CSQ" signal value, one byte into out; always 1.
int get_lte_csq(char* out) noexcept;
int get_lte_mccmnc(int* mcc, int* mnc) noexcept;
// The serving LTE cell: MCC, MNC, cell id, tracking area code, RSRP.
int get_lte_cellinfo(int* mcc, int* mnc, int* cell_id, int* area_code, int* signal) noexcept;
// The ICCID packed into 10 bytes, shown on the console.
int get_lte_iccid(void) noexcept;
// Hands the IMEI to the SDK layer once ("set_imei_<IMEI>").
int load_imei(void) noexcept;
// Up to three "AT+CSQ", stopping at a value of 1–31.
int load_csq(void) noexcept;
// "/iot/conf/sn_list.txt": "ICCID;SN;IMEI;MAC;".
int load_sn_info(void) noexcept;

}  // extern "C"

namespace telhub::modem {

// The shell commands that install the default route and the resolver for a
// call on interface iface with the given addresses, in order; none at all
// when the interface name is not fit to stand in a command.
// route_present: a default route was added before and goes first.
std::vector<std::string> route_commands(const char* iface, const ZV_wwan_ip_addr_t& addresses, bool route_present);

}  // namespace telhub::modem
