#pragma once
// The backup-battery report of a host: $TELHUB_ROOT/sim/power.ini, section
// [Power], keys BackupMv (the backup battery's millivolts, 0 for no report)
// and OnBackup (1 while the box runs on it). The launcher's host component
// copies it into the service's backup-battery record. Header-only: the
// launcher does not link the service.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace telhub::platform {

inline constexpr std::string_view kPowerIniFile = "/sim/power.ini";
// More than this is not a power report.
inline constexpr size_t kPowerIniMax = 4096;

struct BackupReport {
  uint16_t millivolts = 0;
  bool on_backup = false;
  bool operator==(const BackupReport&) const = default;
};

namespace power_ini_detail {
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
// A decimal number 0..max, the whole text; nothing otherwise.
inline std::optional<uint32_t> number(std::string_view s, uint32_t max) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || error != std::errc{} || end != s.data() + s.size() || value > max) return std::nullopt;
  return value;
}
}  // namespace power_ini_detail

// The report in the file's text; keys outside [Power], unknown keys and
// comment lines are skipped. Nothing when the text is too long, either key
// is missing, or a value is not a number in range (BackupMv 0..65535,
// OnBackup 0 or 1): the record then keeps what it holds.
inline std::optional<BackupReport> parse_power_ini(std::string_view text) {
  using namespace power_ini_detail;
  if (text.size() > kPowerIniMax) return std::nullopt;
  std::optional<uint32_t> mv, on;
  bool in_power = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      in_power = line == "[Power]";
      continue;
    }
    if (!in_power) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (key == "BackupMv") {
      mv = number(value, 65535);
      if (!mv) return std::nullopt;
    } else if (key == "OnBackup") {
      on = number(value, 1);
      if (!on) return std::nullopt;
    }
  }
  if (!mv || !on) return std::nullopt;
  return BackupReport{static_cast<uint16_t>(*mv), *on == 1};
}

}  // namespace telhub::platform
