// Byte sizes and field offsets of the records that cross the C face. The
// library ships for ARMv7 hard-float (ILP32) and is tested natively on LP64
// machines too: a field that changes width or alignment between the two (a
// long, a pointer, a packed record losing its packing) fails to compile here,
// in whichever build meets it first.
//
// Records built only of fixed-width fields have the same size everywhere.
// Tables of pointers, and records whose alignment follows the C library's
// (sockaddr_storage aligns like long), legitimately differ and are asserted
// per data model below.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "config/iot_config.hpp"
#include "core/dev_ops.hpp"
#include "core/iotsdk_main.hpp"
#include "platform/device_root.hpp"
#include "sensors/gps_handle.hpp"
#include "sensors/sensor_handle.hpp"
#include "support/test_support.hpp"
#include "zv_common_api/wwan/zv_wwan.hpp"

namespace {

// What differs between the data models the service is built for.
struct DataModel {
  const char* name;
  std::size_t pointer;         // any object or function pointer
  std::size_t ops_table;       // dev_opencpu_t: fifteen function pointers
  std::size_t callbacks;       // iot_cb: two function pointers
  std::size_t event_row;       // event_item: 24-byte name and a handler
  std::size_t ip_addr_record;  // ZV_wwan_ip_addr_t
};

#if defined(__arm__) && !defined(__aarch64__)
// The module: 32-bit ARM EABI, hard-float.
constexpr DataModel kModel{"ILP32 (ARMv7 hard-float)", 4, 60, 8, 28, 1032};
static_assert(sizeof(long) == 4);
#elif defined(__x86_64__) || defined(__aarch64__)
constexpr DataModel kModel{"LP64", 8, 120, 16, 32, 1040};
static_assert(sizeof(long) == 8);
#else
#error "record sizes of this architecture are not known: add its data model here"
#endif

static_assert(CHAR_BIT == 8);
// Large-file interfaces everywhere: 32-bit builds define _FILE_OFFSET_BITS=64,
// without which directory scans fail under a 64-bit kernel's cookies.
static_assert(sizeof(off_t) == 8);
static_assert(sizeof(void*) == kModel.pointer);
static_assert(sizeof(void (*)()) == kModel.pointer);

// ---- Records of fixed-width fields: one size everywhere -------------------

// MQTT settings: 64-byte host, 16-bit port, 32-bit keep-alive, 32-byte user
// name and password.
static_assert(sizeof(mqtt_info_t) == 136);
static_assert(offsetof(mqtt_info_t, hostip) == 0);
static_assert(offsetof(mqtt_info_t, port) == 64);
static_assert(offsetof(mqtt_info_t, keepalive) == 68);
static_assert(offsetof(mqtt_info_t, username) == 72);
static_assert(offsetof(mqtt_info_t, password) == 104);

// Inertial sensor records: four and three floats.
static_assert(sizeof(gsensor_info_t) == 16);
static_assert(offsetof(gsensor_info_t, temperature) == 12);
static_assert(sizeof(gyroscope_info_t) == 12);

// GPS record. A double is 8-aligned on both ARM EABI and x86-64 (not on
// i386), so the padding after the two floats sits at the same place.
static_assert(alignof(double) == 8);
static_assert(sizeof(iot_gps_info_t) == 88);
static_assert(offsetof(iot_gps_info_t, azimuth) == 0);
static_assert(offsetof(iot_gps_info_t, snr) == 4);
static_assert(offsetof(iot_gps_info_t, reserved0) == 8);
static_assert(offsetof(iot_gps_info_t, speed) == 12);
static_assert(offsetof(iot_gps_info_t, altitude) == 16);
static_assert(offsetof(iot_gps_info_t, longitude) == 24);
static_assert(offsetof(iot_gps_info_t, latitude) == 32);
static_assert(offsetof(iot_gps_info_t, text) == 40);
static_assert(offsetof(iot_gps_info_t, reserved1) == 72);
static_assert(offsetof(iot_gps_info_t, reserved2) == 76);
static_assert(offsetof(iot_gps_info_t, satellites) == 80);

// Strong-satellite list: 32-bit count, then 32 entries of two 16-byte texts.
static_assert(sizeof(gps_snr_entry_t) == 32);
static_assert(sizeof(gps_snr_list_t) == 4 + 32 * 32);
static_assert(offsetof(gps_snr_list_t, entries) == 4);

// Data-call addresses: four 128-byte socket-address records per IP version.
static_assert(sizeof(sockaddr_storage) == 128);
static_assert(sizeof(ZV_wwan_ip_info_t) == 4 * 128);
static_assert(offsetof(ZV_wwan_ip_info_t, dnss_addr_s) == 3 * 128);

// Event table row: the name field is 24 bytes at the start.
static_assert(sizeof(event_item::name) == 24);
static_assert(offsetof(event_item, name) == 0);

// ---- Records whose size follows the data model -----------------------------

static_assert(sizeof(dev_opencpu_t) == kModel.ops_table);
// The fifteen slots are contiguous, in order, with nothing in between.
static_assert(offsetof(dev_opencpu_t, init) == 0);
static_assert(offsetof(dev_opencpu_t, mqtt_connect) == 2 * kModel.pointer);
static_assert(offsetof(dev_opencpu_t, send_to_bluetooth) == 7 * kModel.pointer);
static_assert(offsetof(dev_opencpu_t, get_gyroscope_info) == 14 * kModel.pointer);

static_assert(sizeof(iot_cb) == kModel.callbacks);
static_assert(sizeof(event_item) == kModel.event_row);
static_assert(offsetof(event_item, handler) == 24);

// sockaddr_storage aligns like long: the 16-bit flags are padded to 4 bytes on
// the module and to 8 on LP64.
static_assert(sizeof(ZV_wwan_ip_addr_t) == kModel.ip_addr_record);
static_assert(offsetof(ZV_wwan_ip_addr_t, v4) == alignof(sockaddr_storage));
static_assert(alignof(sockaddr_storage) == alignof(long));

// A getter writes its record through a pointer the caller sized with its own
// view of the record: nothing past that size may change (a copy sized by a
// long, a pointer or a text longer than its field would show here).
template <typename Record, typename Getter>
std::size_t bytes_written_past(Getter get) {
  constexpr std::size_t kGuard = 64;
  alignas(alignof(std::max_align_t)) unsigned char buffer[sizeof(Record) + kGuard];
  std::memset(buffer, 0xA5, sizeof buffer);
  get(reinterpret_cast<Record*>(buffer));
  std::size_t changed = 0;
  for (std::size_t i = sizeof(Record); i < sizeof buffer; ++i) changed += buffer[i] != 0xA5;
  return changed;
}

struct Getter {
  const char* name;
  std::size_t (*changed_past_record)();
};

TEST(AbiRecordSizes, GettersWriteOnlyWithinTheirRecord) {
  telhub::test::TempRoot root;
  telhub::platform::set_root(root.root().string());
  const Getter getters[] = {
      {"get_mqttinfo", [] { return bytes_written_past<mqtt_info_t>(get_mqttinfo); }},
      {"iot_get_gps_info", [] { return bytes_written_past<iot_gps_info_t>(iot_get_gps_info); }},
      {"rq410_get_excellent_gpgsv_data",
       [] { return bytes_written_past<gps_snr_list_t>(rq410_get_excellent_gpgsv_data); }},
      {"get_mdm_measure_gsensor_info",
       [] { return bytes_written_past<gsensor_info_t>(get_mdm_measure_gsensor_info); }},
      {"get_mdm_gyroscope_info",
       [] { return bytes_written_past<gyroscope_info_t>(get_mdm_gyroscope_info); }},
      {"ZV_WWAN_GetIPAddr", [] {
         return bytes_written_past<ZV_wwan_ip_addr_t>(
             [](ZV_wwan_ip_addr_t* record) { ZV_WWAN_GetIPAddr(1, record); });
       }},
  };
  ::testing::Test::RecordProperty("data_model", kModel.name);
  for (const Getter& getter : getters) {
    EXPECT_EQ(getter.changed_past_record(), 0u) << getter.name << " on " << kModel.name;
  }
}

}  // namespace
