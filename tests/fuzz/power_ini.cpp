// The host's backup-battery report: any text of sim/power.ini through the
// parser the launcher's host component reads it with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/power_ini.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto report = telhub::platform::parse_power_ini(text);
  if (report && size > telhub::platform::kPowerIniMax) std::abort();
  // A report read back from its own rendering is the same report.
  if (report) {
    const std::string again = "[Power]\nBackupMv=" + std::to_string(report->millivolts) +
                              "\nOnBackup=" + (report->on_backup ? "1" : "0") + "\n";
    if (telhub::platform::parse_power_ini(again) != report) std::abort();
  }
  return 0;
}
