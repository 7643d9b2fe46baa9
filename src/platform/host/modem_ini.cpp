/*
 * Reads one section of an INI-style file beneath the device root into a key-to-value map, answers
 * typed lookups on it, and packs decimal digit strings into byte layouts. load resolves the path
 * and reads it with kFileCap as the cap, then parse keeps only the chosen section's keys; without
 * a root or a readable file a default State comes back. text, number and digits all go through the
 * same map, where an empty value counts as absent. The three packers store two digits per byte,
 * the later digit in the high nibble, and pad with F.
 */
#include "platform/host/modem_ini.hpp"

#include <algorithm>
#include <charconv>

#include "common/small_file.hpp"
#include "platform/device_root.hpp"

namespace telhub::platform::modem_ini {
namespace {

constexpr size_t kFileCap = 16 * 1024;

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uint8_t nibble(char digit) { return static_cast<uint8_t>(digit - '0'); }

}  // namespace

State State::parse(std::string_view text, std::string_view section) {
  State state;
  // Set even when the section or every key is missing.
  state.present_ = true;
  bool in_section = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // A header without ] closes the current section instead of opening one; names are compared
      // trimmed, so [ Modem ] matches Modem.
      in_section = close != std::string_view::npos && trim(line.substr(1, close - 1)) == section;
      continue;
    }
    if (!in_section) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    // A repeated key keeps its last value.
    state.keys_[std::string(key)] = std::string(trim(line.substr(eq + 1)));
  }
  return state;
}

bool State::has(std::string_view key) const { return keys_.find(key) != keys_.end(); }

std::optional<std::string> State::text(std::string_view key) const {
  const auto it = keys_.find(key);
  // Because empty values are absent, number and digits may assume at least one character.
  if (it == keys_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<long long> State::number(std::string_view key, long long low, long long high) const {
  const auto value = text(key);
  if (!value) return std::nullopt;
  const char* first = value->data();
  const char* last = first + value->size();
  // One leading + is skipped and the rest must parse completely: +1 gives 1, 0x10 and 1a give
  // nothing, and a lone + leaves an empty range that from_chars rejects.
  if (*first == '+') ++first;
  long long n = 0;
  const auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last || n < low || n > high) return std::nullopt;
  return n;
}

std::optional<std::string> State::digits(std::string_view key, size_t max_digits) const {
  const auto value = text(key);
  if (!value || !all_digits(*value) || value->size() > max_digits) return std::nullopt;
  return value;
}

State load() { return load(kDevicePath, "Modem"); }

State load(std::string_view device_path, std::string_view section) {
  const std::string file = path(device_path);
  if (file.empty()) return {};
  const auto bytes = common::read_capped(file, kFileCap);
  if (!bytes) return {};
  return State::parse(*bytes, section);
}

std::optional<std::vector<uint8_t>> iccid_file(std::string_view digits) {
  // An empty string fails all_digits and gives nothing.
  if (!all_digits(digits) || digits.size() > 20) return std::nullopt;
  std::vector<uint8_t> content(10, 0xFF);
  for (size_t i = 0; i < digits.size(); i += 2) {
    // An odd count pads the last high nibble with F: 123 gives 21 F3, then FF up to 10 bytes.
    const uint8_t high = i + 1 < digits.size() ? nibble(digits[i + 1]) : 0x0F;
    content[i / 2] = static_cast<uint8_t>(high << 4 | nibble(digits[i]));
  }
  return content;
}

std::optional<std::vector<uint8_t>> imsi_file(std::string_view digits) {
  if (!all_digits(digits) || digits.size() < 6 || digits.size() > 15) return std::nullopt;
  std::vector<uint8_t> content(9, 0xFF);
  // Byte 0 is always 8; byte 1 pairs the first digit with a parity nibble (9 for an odd digit
  // count, 1 for even): 123456 gives 08 11 32 54 F6 FF FF FF FF.
  content[0] = 8;
  const uint8_t parity = digits.size() % 2 == 1 ? 0x9 : 0x1;
  content[1] = static_cast<uint8_t>(nibble(digits[0]) << 4 | parity);
  size_t byte = 2;
  for (size_t i = 1; i < digits.size(); i += 2, ++byte) {
    const uint8_t high = i + 1 < digits.size() ? nibble(digits[i + 1]) : 0x0F;
    content[byte] = static_cast<uint8_t>(high << 4 | nibble(digits[i]));
  }
  return content;
}

std::optional<std::array<uint8_t, 3>> plmn_bytes(std::string_view mcc, std::string_view mnc) {
  if (!all_digits(mcc) || mcc.size() != 3 || !all_digits(mnc) || mnc.size() < 2 || mnc.size() > 3) {
    return std::nullopt;
  }
  // A two-digit MNC leaves F in its third place: MCC 262 with MNC 01 gives 62 F2 10.
  const uint8_t mnc3 = mnc.size() == 3 ? nibble(mnc[2]) : 0x0F;
  return std::array<uint8_t, 3>{static_cast<uint8_t>(nibble(mcc[1]) << 4 | nibble(mcc[0])),
                                static_cast<uint8_t>(mnc3 << 4 | nibble(mcc[2])),
                                static_cast<uint8_t>(nibble(mnc[1]) << 4 | nibble(mnc[0]))};
}

}  // namespace telhub::platform::modem_ini
