#pragma once
// The simulated modem's state as the host's QMI and data-call substitutes see
// it: <root>/sim/modem.ini, section [Modem], "Key = value" lines (the modem
// peer writes it; the service's INI engine holds only iot.ini). Pure helpers,
// text in and value out, plus the SIM file contents and PLMN bytes the
// substitutes answer with.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telhub::platform::modem_ini {

// The keys of section [Modem]. Lines outside it, without "=", or with an
// empty key are ignored; keys and values are trimmed of blanks; the last
// occurrence of a key wins. Never fails: a torn or foreign file gives fewer
// keys, which the substitutes answer as unknown.
class State {
 public:
  State() = default;
  static State parse(std::string_view text, std::string_view section = "Modem");

  bool has(std::string_view key) const;
  // The value; nothing for a missing key or an empty value.
  std::optional<std::string> text(std::string_view key) const;
  // A decimal number making up the whole value (a sign allowed), within
  // [low, high]; nothing otherwise.
  std::optional<long long> number(std::string_view key, long long low, long long high) const;
  // A value of 1 to max_digits decimal digits and nothing else.
  std::optional<std::string> digits(std::string_view key, size_t max_digits) const;
  // True when the file existed and was read.
  bool present() const { return present_; }

 private:
  std::map<std::string, std::string, std::less<>> keys_;
  bool present_ = false;
};

// Reads <root>/sim/modem.ini (at most 16 KiB); an absent file gives an empty
// state with present() false.
State load();
// The same form for another substitute's file: the keys of one section of a
// file under the root (sim/gnss.ini, section [Gnss]).
State load(std::string_view device_path, std::string_view section);
// The device path of the file.
inline constexpr std::string_view kDevicePath = "/sim/modem.ini";

// EF ICCID (10 bytes): BCD, low nibble first, an odd count padded with an F
// nibble, unused bytes 0xFF. Nothing for 1..20 digits not given.
std::optional<std::vector<uint8_t>> iccid_file(std::string_view digits);
// EF IMSI (9 bytes): length byte 8, then the first digit in the high nibble
// beside the parity nibble (9 odd, 1 even), then pairs low nibble first, an
// F nibble after an even count, unused bytes 0xFF. Nothing for 6..15 digits
// not given.
std::optional<std::vector<uint8_t>> imsi_file(std::string_view digits);
// PLMN bytes of 3GPP TS 24.008: MCC2|MCC1, MNC3|MCC3, MNC2|MNC1 (MNC3 = F for
// a two-digit MNC). Nothing for anything but 3 and 2–3 digits.
std::optional<std::array<uint8_t, 3>> plmn_bytes(std::string_view mcc, std::string_view mnc);

}  // namespace telhub::platform::modem_ini
