/*
 * Runs the single data call of SDK profile kProfile and builds the network set-up from its events.
 * init_lte picks the APN whose MCC-MNC begins the IMSI, registers lte_conn_state_handler and
 * dials. The connected event sets gLte_Status, runs the route and resolver commands from
 * route_commands, and moves reg_cs_ok to 3. RegStateHandlerFunc sets reg_cs_ok to 1 on a home
 * registration and releases the call on any other state. check_lte_network re-dials while
 * reg_cs_ok is 1 and no call is up; everything shared with the SDK's threads is atomic.
 */
#include "modem/lte_handle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cloud/mqtt_handle.hpp"
#include "common/log_channel.hpp"
#include "common/small_file.hpp"
#include "common/zavo_common.hpp"
#include "core/iotsdk_main.hpp"
#include "modem/at_port.hpp"
#include "modem/at_reply.hpp"
#include "modem/nv_handle.hpp"
#include "platform/clock.hpp"
#include "platform/device_root.hpp"
#include "platform/machine.hpp"
#include "zv_common_api/dev/zv_dev.hpp"
#include "zv_common_api/nw/zv_nw.hpp"
#include "zv_common_api/sim/zv_sim.hpp"

namespace {

using namespace std::chrono_literals;
namespace at_reply = telhub::modem::at_reply;

constexpr int kProfile = 1;
constexpr const char* kSnListFile = "/iot/conf/sn_list.txt";

// The IMEI has been handed to the SDK layer.
std::atomic<int> g_imei_announced{0};
// A default route was added; the next set-up deletes it first.
std::atomic<uint16_t> g_route_present{0};

// Copies a terminated text of at most max characters from a buffer of
// `size` bytes; its length.
size_t bounded_length(const char* text, size_t size) { return ::strnlen(text, size - 1); }

// The first decimal number of a text, 0 when there is none.
int decimal(std::string_view text) {
  // Copied because the view need not be terminated and strtol needs a terminator. strtol skips
  // leading blanks, so " 460" gives 460, and "01" gives 1.
  const std::string copy(text);
  return static_cast<int>(std::strtol(copy.c_str(), nullptr, 10));
}

// An address of a record as text, when the record holds one of the family.
std::optional<std::string> address_text(const sockaddr_storage& address, int family) {
  // Each record carries its own family, so asking the v4 record for AF_INET6 gives nothing.
  if (address.ss_family != family) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                                      : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  if (::inet_ntop(family, raw, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

// A command line in a buffer with room for IPv6 texts; nothing when it would
// not fit whole (a cut command is never run).
std::optional<std::string> command_line(const char* format, const std::string& a, const std::string& b = {}) {
  char line[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::snprintf(line, sizeof line, format, a.c_str(), b.c_str());
#pragma GCC diagnostic pop
  // A negative n is a formatting error; an n of 128 or more means snprintf cut the line short.
  if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
    mlog(0, "%d/%s -- command too long, not run\n", __LINE__, "setup_wwan_iproute");
    return std::nullopt;
  }
  return std::string(line, static_cast<size_t>(n));
}

// One IP version's route and resolver lines.
void family_commands(std::vector<std::string>& out, const ZV_wwan_ip_info_t& info, int family,
                     const std::string& iface) {
  const auto add = [&out](std::optional<std::string> line) {
    if (line) out.push_back(std::move(*line));
  };
  // Within a family, the default route comes first. Then the primary resolver line rewrites the
  // file with ">" and the secondary line appends with ">>". A missing address drops only its own
  // line.
  if (const auto own = address_text(info.iface_addr_s, family)) {
    add(command_line("ip route add default via %s dev %s", *own, iface));
  }
  if (const auto dns = address_text(info.dnsp_addr_s, family)) {
    add(command_line("echo 'nameserver %s' > /etc/resolv.conf", *dns));
  }
  if (const auto dns = address_text(info.dnss_addr_s, family)) {
    add(command_line("echo 'nameserver %s' >> /etc/resolv.conf", *dns));
  }
}

void log_family(const ZV_wwan_ip_info_t& info, int family) {
  const char* own_format = family == AF_INET ? "Interface IPV4 address =%s\n" : "Interface IPV6 address =%s\n";
  const auto own = address_text(info.iface_addr_s, family);
  const auto dns1 = address_text(info.dnsp_addr_s, family);
  const auto dns2 = address_text(info.dnss_addr_s, family);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  mlog(1, own_format, own ? own->c_str() : "");
#pragma GCC diagnostic pop
  mlog(1, "Primary DNS address  =%s\n", dns1 ? dns1->c_str() : "");
  mlog(1, "Secondary DNS address=%s\n\n", dns2 ? dns2->c_str() : "");
}

// ---- Connection states ------------------------------------------------------------

void call_idle() { gLte_Status = 0; }
// reg_cs_ok becomes 3 only after the routes are set, so the compare-exchange in check_lte_network
// no longer turns it into 2.
void call_connected() {
  gLte_Status = 1;
  setup_wwan_iproute();
  reg_cs_ok = 3;
}

struct ConnStateItem {
  int state;
  const char* text;
  void (*action)();
};

// Searched in order, first match wins; any other state only logs.
constexpr ConnStateItem kConnStateItems[] = {
    {E_ZV_WWAN_CALL_STATUS_IDLE, "APPS IDLE wwan\n", call_idle},
    {E_ZV_WWAN_CALL_STATUS_CONNECTING, "APPS connecting wwan...\n", nullptr},
    {E_ZV_WWAN_CALL_STATUS_CONNECTED, "APPS connect wwan done\n", call_connected},
    {E_ZV_WWAN_CALL_STATUS_DISCONNECTING, "APPS disconnect wwan\n", call_idle},
};

// One of the SDK's texts read into a buffer of `size` bytes, accepted by
// its length.
template <size_t Size>
int read_identity(int (*reader)(char*, int), char* dst, size_t min_length, size_t max_length) {
  char value[Size] = {};
  // A reader signals success with 0. Any other result, or a null dst, gives 0 and leaves dst
  // untouched.
  if (dst == nullptr || reader(value, sizeof value) != 0) return 0;
  // Measured within Size-1 bytes, so a reader that fills the buffer without a terminator still
  // yields at most Size-1 characters.
  const size_t n = bounded_length(value, sizeof value);
  // Example: a 15-digit IMEI passes get_imei's 11–19 bounds and 15 is returned. dst must hold
  // max_length+1 bytes.
  if (n < min_length || n > max_length) return 0;
  std::memcpy(dst, value, n);
  dst[n] = '\0';
  return static_cast<int>(n);
}

template <typename Body>
int start_named_thread(const char* name, std::atomic<pthread_t>& handle, Body body) noexcept try {
  // name is captured as a pointer and read on the new thread, so it must outlive that thread.
  // Linux thread names hold at most 15 characters.
  std::thread thread([name, body] {
    pthread_setname_np(pthread_self(), name);
    body();
  });
  handle.store(thread.native_handle());
  thread.detach();
  return 1;
} catch (...) {
  std::printf("%d/%s thread start failed\n", __LINE__, name);
  return 0;
}

}  // namespace

namespace telhub::modem {

std::vector<std::string> route_commands(const char* iface, const ZV_wwan_ip_addr_t& addresses, bool route_present) {
  std::vector<std::string> out;
  // Checked here as well, so callers other than setup_wwan_iproute also get no command for an
  // unusable name.
  if (iface == nullptr || !at_reply::valid_interface_name(iface)) return out;
  const std::string name(iface);
  // The earlier default route is deleted first, so the add that follows does not meet it.
  if (route_present) out.emplace_back("ip route del default");
  if (addresses.v4_valid != 0) family_commands(out, addresses.v4, AF_INET, name);
  if (addresses.v6_valid != 0) family_commands(out, addresses.v6, AF_INET6, name);
  return out;
}

}  // namespace telhub::modem

extern "C" {

// init_lte searches these rows front to back with a prefix compare. Example: an IMSI beginning
// "46011" selects APN "CTNET" with its user and password. An IMSI that matches no row leaves the
// profile's APN as it was.
const apn_item_t apn_item[kApnItemCount] = {
    {"46000", "cmnet", "", "", 0},
    {"46001", "3gnet", "", "", 0},
    {"46002", "cmnet", "", "", 0},
    {"46003", "ctnet", "ctnet@mycdma.cn", "vnet.mobi", 3},
    {"46004", "cmiot", "", "", 0},
    {"46005", "ctlte", "ctnet@mycdma.cn", "vnet.mobi", 3},
    {"46006", "3gnet", "", "", 0},
    {"46007", "cmnet", "", "", 0},
    {"46008", "cmnet", "", "", 0},
    {"46011", "CTNET", "ctnet@mycdma.cn", "vnet.mobi", 3},
    {"46012", "ctnet", "ctnet@mycdma.cn", "vnet.mobi", 3},
    {"46013", "CTNET", "ctnet@mycdma.cn", "vnet.mobi", 3},
    {"23450", "hologram", "", "", 0},
    {"46009", "3gnet", "", "", 0},
};

std::atomic<int> gNeed_connect{1};
std::atomic<int> gLte_Status{0};
std::atomic<int> reg_cs_ok{0};
std::atomic<uint8_t> lte_csq{0};
std::atomic<int> lte_dial_success{0};
std::atomic<pthread_t> check_sim_thread{};

int init_lte_common(void) noexcept {
  // The AT channel's lock lives on the port object, made once.
  telhub::modem::AtPort::smd7();
  reg_cs_ok = 0;
  ZV_NW_AddRegStateEventHandler(RegStateHandlerFunc);
  return 1;
}

int init_lte(void) noexcept {
  char imsi[20] = {};
  // get_imsi returns either 0 or a length of at least 11, so this refuses only a failed read.
  // Without the IMSI no APN can be chosen.
  const int imsi_length = get_imsi(imsi);
  if (imsi_length < 5) {
    mlog(1, "%d/%s --get_imsi:%d/%s failed\n", __LINE__, __func__, imsi_length, imsi);
    return 0;
  }
  const int initialised = ZV_WWAN_Initialize();
  mlog(1, "%d/%s ZV_WWAN_Initialize ret=%d\n", __LINE__, __func__, initialised);

  char apn[20] = {}, user[20] = {}, password[20] = {};
  int ret = ZV_WWAN_GetAPN(kProfile, apn, sizeof apn, user, sizeof user, password, sizeof password);
  mlog(1, "ZV_WWAN_GetAPN 1 ret = %d, APN: %s, user:%s, pwd:%s\n", ret, apn, user, password);

  for (const apn_item_t& row : apn_item) {
    // Compares only as many IMSI digits as the row's own code has, so "46001" matches any IMSI
    // starting with those five digits. The first match ends the search.
    if (std::strncmp(imsi, row.mccmnc, std::strlen(row.mccmnc)) != 0) continue;
    ret = ZV_WWAN_SetAPN(kProfile, row.apn, row.username, row.password);
    mlog(1, "-4-%d/%d ZV_WWAN_SetAPN-mccmnc:%s-apn:%s username:%s password:%s\n", __LINE__, ret, row.mccmnc, row.apn,
         row.username, row.password);
    break;
  }

  std::memset(apn, 0, sizeof apn);
  std::memset(user, 0, sizeof user);
  std::memset(password, 0, sizeof password);
  ret = ZV_WWAN_GetAPN(kProfile, apn, sizeof apn, user, sizeof user, password, sizeof password);
  mlog(1, "ZV_WWAN_GetAPN 2 ret = %d, APN: %s, user:%s, pwd:%s\n", ret, apn, user, password);

  // Added before the dial so that the dial's state events reach lte_conn_state_handler. This also
  // runs on every re-dial.
  ZV_WWAN_AddConnStateEventHandler(lte_conn_state_handler, nullptr);
  ret = ZV_WWAN_StartDataCall(kProfile);
  mlog(1, "ZV_WWAN_StartDataCall ret=%d!\n", ret);
  // Returns 1 even if StartDataCall failed, whose result only reaches the log. A new dial waits
  // until the next registration event sets reg_cs_ok to 1.
  return 1;
}

int release_lte(void) noexcept {
  ZV_WWAN_StopDataCall(kProfile);
  gLte_Status = 0;
  mlog(1, "%d/%s --\n", __LINE__, __func__);
  return 1;
}

void lte_conn_state_handler(int profile, int state, void*) noexcept {
  bool known = false;
  for (const ConnStateItem& item : kConnStateItems) {
    if (item.state != state) continue;
    mlog(0, "%s", item.text);
    if (item.action != nullptr) item.action();
    known = true;
    break;
  }
  if (!known) mlog(0, "APPS connect wwan unkonwn evt\n");
  mlog(1, "######### APN%d status:%d !  ######\n", profile, state);
}

int setup_wwan_iproute(void) noexcept try {
  char iface[32] = {};
  ZV_wwan_ip_addr_t addresses{};
  const int named = ZV_WWAN_GetDeviceName(kProfile, iface, sizeof iface);
  iface[sizeof iface - 1] = '\0';
  const int addressed = ZV_WWAN_GetIPAddr(kProfile, &addresses);
  mlog(1, "%d/%s ZV_WWAN_GetDeviceName ret=%d, name:%s\n", __LINE__, __func__, named, iface);
  mlog(1, "%d/%s ZV_WWAN_GetIPAddr ret=%d, v4:%d, v6:%d\n", __LINE__, __func__, addressed, addresses.v4_valid,
       addresses.v6_valid);
  if (!at_reply::valid_interface_name(iface)) {
    mlog(0, "%d/%s -- interface name not usable, no route set\n", __LINE__, __func__);
    return 0;
  }
  if (addresses.v4_valid != 0) log_family(addresses.v4, AF_INET);
  if (addresses.v6_valid != 0) log_family(addresses.v6, AF_INET6);
  // g_route_present makes route_commands put the delete of the earlier route first.
  for (const std::string& command : telhub::modem::route_commands(iface, addresses, g_route_present.load() != 0)) {
    telhub::platform::run_machine_command(command);
    // Marked once the add command has been run, whatever its outcome, so the next set-up deletes
    // first.
    if (command.starts_with("ip route add default")) g_route_present = 1;
  }
  return 1;
} catch (...) {
  return 0;
}

void RegStateHandlerFunc(int state) noexcept {
  // The bit of value 4 is cleared first, so states that differ only in that bit are handled alike.
  state &= ~4;
  if (state == E_ZV_WWAN_REG_REGISTERED_HOME_NETWORK) {
    reg_cs_ok = 1;
  } else {
    // Any other state marks the modem unregistered and stops the call, leaving gLte_Status at 0.
    // While the call is wanted, the next home registration then leads check_lte_network to
    // re-dial.
    reg_cs_ok = 0;
    release_lte();
  }
  const int now = reg_cs_ok.load();
  mlog(1, "%d/%s state: %d,reg_cs_ok:%d \n", __LINE__, __func__, state, now);
  std::printf("%d/%s state: %d,\treg_cs_ok:%d \n", __LINE__, __func__, state, now);
}

void check_lte_network(void) noexcept {
  load_imei();
  load_csq();
  // Stops here while the call is unwanted or already up. It also stops while reg_cs_ok is anything
  // but 1: not registered, dial issued, or connected.
  if (gNeed_connect.load() == 0 || gLte_Status.load() == 1) return;
  if (reg_cs_ok.load() != 1) return;
  std::puts("## release_lte ");
  // The cloud session is dropped before the call is torn down and dialled again.
  free_mqtt();
  release_lte();
  init_lte();
  // Only a registration still waiting for its dial; a connect (3) or a lost
  // registration (0) that came meanwhile stays.
  int waiting = 1;
  reg_cs_ok.compare_exchange_strong(waiting, 2);
  std::printf("%d/%s --registered isp success, dial network.\n", __LINE__, __func__);
}

void check_sim_handle(void) noexcept {
  std::printf("%s entry.\n", __func__);
  char iccid[32] = {};
  if (get_iccid(iccid) > 0) {
    std::printf("%s get_iccid.1 success .\n", __func__);
    return;
  }
  std::printf("%s start airplane on.\n", __func__);
  // One airplane-mode toggle, with 2-second pauses, gives the modem a chance to find the SIM
  // before the ICCID is read once more.
  network_set_airplane_on();
  telhub::platform::sleep_for(2s);
  std::printf("%s start airplane off.\n", __func__);
  network_set_airplane_off();
  telhub::platform::sleep_for(2s);
  if (get_iccid(iccid) > 0) {
    std::printf("%s get_iccid.2 success .\n", __func__);
    return;
  }
  std::printf("%s get iccid failed. reboot now.\n", __func__);
  std::fflush(stdout);
  reboot_system_now();
}

int wakeup_check_sim_online(void) noexcept {
  return start_named_thread("check_sim", check_sim_thread, [] { check_sim_handle(); });
}

int lte_connect_ctl(int flag) noexcept {
  if (flag != 0) {
    gNeed_connect = 1;
    // Only airplane mode is lifted here. The dial is left to check_lte_network once a home
    // registration sets reg_cs_ok to 1.
    return network_set_airplane_off();
  }
  // Wanted off first, so that no supervision step dials in between.
  gNeed_connect = 0;
  // Registers the registration handler again and puts reg_cs_ok back to 0 before the call is
  // stopped.
  init_lte_common();
  release_lte();
  return network_set_airplane_on();
}

void set_dial_mqtt_success(void) noexcept { lte_dial_success = 1; }

int get_lte_data_status(void) noexcept { return gLte_Status.load(); }

int post_lte_version_info(void) noexcept { return 1; }

int get_imei(char* dst) noexcept { return read_identity<20>(ZV_DEV_GetImei, dst, 11, 19); }
int get_imsi(char* dst) noexcept { return read_identity<20>(ZV_SIM_GetIMSI, dst, 11, 19); }
int get_iccid(char* dst) noexcept { return read_identity<32>(ZV_SIM_GetICCID, dst, 11, 29); }

int get_lte_csq(char* out) noexcept {
  if (out != nullptr) *out = static_cast<char>(lte_csq.load());
  return 1;
}

int get_lte_mccmnc(int* mcc, int* mnc) noexcept {
  char name[32] = {}, mcc_text[8] = {}, mnc_text[8] = {};
  if (ZV_NW_GetNetworkNameMccMnc(name, sizeof name, mcc_text, sizeof mcc_text, mnc_text, sizeof mnc_text) != 0) {
    return 0;
  }
  // Measured within the buffers, so an unterminated SDK text is never read past its end. Example:
  // "460" and "01" give 460 and 1.
  if (mcc != nullptr) *mcc = decimal({mcc_text, bounded_length(mcc_text, sizeof mcc_text)});
  if (mnc != nullptr) *mnc = decimal({mnc_text, bounded_length(mnc_text, sizeof mnc_text)});
  return 1;
}

int get_lte_cellinfo(int* mcc, int* mnc, int* cell_id, int* area_code, int* signal) noexcept {
  zv_cellinfo_s_type cell{};
  if (ZV_NW_GetCurrCellInfo(&cell) != 0) return 0;
  if (mcc != nullptr) *mcc = decimal({cell.mcc, ::strnlen(cell.mcc, sizeof cell.mcc)});
  if (mnc != nullptr) *mnc = decimal({cell.mnc, ::strnlen(cell.mnc, sizeof cell.mnc)});
  if (cell_id != nullptr) *cell_id = cell.cell_id;
  if (area_code != nullptr) *area_code = cell.lac_id;
  if (signal != nullptr) *signal = cell.csq_rssi;
  return 1;
}

int get_lte_iccid(void) noexcept {
  char iccid[32] = {};
  if (get_iccid(iccid) == 0) return 0;
  const std::array<uint8_t, 10> packed = at_reply::pack_iccid(iccid);
  dhex("--->>> ccid_buf <<<---", packed.data(), static_cast<int>(packed.size()));
  return 1;
}

int load_imei(void) noexcept try {
  // After one success, later calls return 1 at once. A failed read returns 0 and is tried again on
  // the next supervision step.
  if (g_imei_announced.load() != 0) return 1;
  char imei[20] = {};
  if (get_imei(imei) <= 5) return 0;
  execute_command(telhub::common::format("set_imei_%s", imei).c_str());
  g_imei_announced = 1;
  return 1;
} catch (...) {
  return 0;
}

int load_csq(void) noexcept {
  for (int query = 0; query < 3; ++query) {
    // value starts at the last reading, and whatever get_csq leaves in it is stored, so each query
    // writes lte_csq.
    uint8_t value = lte_csq.load();
    get_csq(&value);
    lte_csq = value;
    // 0 and 99 (unknown) are queried again. Example: readings 99, 99, 17 stop at the third; 99
    // three times leaves 99.
    if (value >= 1 && value <= 31) break;
  }
  return lte_csq.load();
}

int load_sn_info(void) noexcept try {
  char iccid[32] = {};
  char sn[33] = {};
  char imei[20] = {};
  uint8_t mac[6] = {};
  get_iccid(iccid);
  get_sn(sn);
  get_imei(imei);
  const bool mac_read = iot_get_bt_mac(mac) == 1;
  std::string line;
  for (const char* field : {static_cast<const char*>(iccid), static_cast<const char*>(sn),
                            static_cast<const char*>(imei)}) {
    // Fields of 5 characters or fewer stay empty but keep their ';'. So a failed serial read gives
    // "<ICCID>;;<IMEI>;<MAC>;".
    if (std::strlen(field) > 5) line += field;
    line += ';';
  }
  if (mac_read) {
    line += telhub::common::format("%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  }
  line += ';';
  // The path is resolved under the device root, and the file is replaced as a whole; the result of
  // that replace gives 1 or 0.
  return telhub::common::replace_whole(telhub::platform::path(kSnListFile), line) ? 1 : 0;
} catch (...) {
  return 0;
}

}  // extern "C"
