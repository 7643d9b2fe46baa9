// Fuzz target: bytes from the GNSS receiver. Each line of the input is an
// NMEA event payload (as the location library hands it over) through the
// session's event callback and the GSV collector, then the copy is evaluated
// and the strong satellites selected, as the GPS loop does. Whatever comes
// in, nothing reads or writes outside its buffer, every slot stays
// terminated and the lists keep their bounds.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/zavo_common.hpp"
#include "platform/device_root.hpp"
#include "sensors/gps_handle.hpp"
#include "sensors/rq410_gps.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void require_terminated(const char* slot) { require(::strnlen(slot, kNmeaSlotSize) < kNmeaSlotSize); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  iot_log_init(0, 0);
  mLogInit(0, 0);
  std::freopen("/dev/null", "w", stdout);
  // A root of its own for the location service's pipe; one session for the run.
  static char root[] = "/tmp/telhub-fuzz-nmea-XXXXXX";
  require(::mkdtemp(root) != nullptr);
  telhub::platform::set_root(root);
  require(rq410_loc_start_navigation() == 0);
  std::atexit([] {
    rq410_loc_stop_navigation();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    const size_t end = std::min(input.find('\n', start), input.size());
    const std::string line = input.substr(start, end - start);  // text up to a NUL is the payload
    rq410_loc_api_event_ind_callback(0, LOC_EVENT_NMEA_IND, line.c_str());
    start = end + 1;
  }

  rq410_nmea_info_t copy;
  require(rq410_loc_get_nmea_info(&copy) == 0);
  for (const char* slot : {copy.gga, copy.vtg, copy.rmc, copy.gsa, copy.gsv, copy.gll}) require_terminated(slot);
  check_gps_nmea_data(&copy);

  gps_snr_list_t list;
  rq410_get_excellent_gpgsv_data(&list);
  require(list.count >= 0 && list.count <= 32);
  for (int i = 0; i < list.count; ++i) {
    require(::strnlen(list.entries[i].prn, 16) < 16 && ::strnlen(list.entries[i].snr, 16) < 16);
  }
  char normalised[128];
  rq410_change_gpgsv_data(copy.gsv, normalised);
  require(std::strlen(normalised) <= 127);

  iot_gps_info_t info;
  iot_get_gps_info(&info);
  return 0;
}
