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

#include "bikebus/usart_lock_handle.hpp"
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

// The records assert their own layouts in their headers, in terms that hold
// on both data models; here the sizes are pinned to this model's numbers.
static_assert(sizeof(dev_opencpu_t) == kModel.ops_table);
static_assert(sizeof(iot_cb) == kModel.callbacks);
static_assert(sizeof(event_item) == kModel.event_row);
static_assert(sizeof(ZV_wwan_ip_addr_t) == kModel.ip_addr_record);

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
      {"get_mc_info_t", [] { return bytes_written_past<mc_info_t>(get_mc_info_t); }},
      {"iot_get_torva_info", [] { return bytes_written_past<torva_info_t>(iot_get_torva_info); }},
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
