/*
 * Examines the modem's reply texts without ever reading past the given view. Every search goes
 * through find and substr, which stop at the view's end, so no terminator is needed. Numbers go
 * through take_int, which reads the way "%d" does but refuses what does not fit an int. Hex digits
 * go through hex_value, which maps any other character to 0. The functions share no state and none
 * depends on another's result.
 */
#include "modem/at_reply.hpp"

#include <charconv>
#include <initializer_list>

namespace telhub::modem::at_reply {
namespace {

bool holds(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

bool holds_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (holds(text, w)) return true;
  }
  return false;
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n' || text.front() == '\v' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
}

// A decimal number with an optional sign after optional blanks, as "%d" reads
// it; nothing when there is none or it does not fit an int.
std::optional<int> take_int(std::string_view& text) {
  // Blanks are skipped only before the sign: "- 5" gives nothing, because from_chars takes no
  // blank and no plus.
  skip_blanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The size is checked before the sign is applied. 2147483648 passes here so that "-2147483648"
  // gives INT_MIN, and the check below refuses it when there is no minus.
  if (ec != std::errc() || value > 2147483648LL) return std::nullopt;
  if (negative) value = -value;
  if (value > 2147483647LL) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return static_cast<int>(value);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

}  // namespace

bool is_echo(std::string_view chunk, std::string_view command) {
  if (command.size() < 4) return false;
  // Example: "AT+CSQ\r\n" has 8 characters, so any chunk beginning "AT+CS" counts as its echo.
  const size_t compared = command.size() - 3;
  return chunk.size() >= compared && chunk.substr(0, compared) == command.substr(0, compared);
}

std::optional<std::string_view> lctsn_serial(std::string_view reply) {
  constexpr std::string_view kMarker = "+LCTSN:";
  constexpr size_t kSkipped = 8;  // the marker and the opening quote
  const size_t at = reply.find(kMarker);
  // Fewer than 8 characters from the marker leave no room for the opening quote. Exactly 8 leave
  // an empty scan, which has no closing quote and so gives nothing.
  if (at == std::string_view::npos || reply.size() - at < kSkipped) return std::nullopt;
  const std::string_view scanned = reply.substr(at + kSkipped, kSerialLookedAt);
  const size_t quote = scanned.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  return scanned.substr(0, quote);
}

std::optional<uint8_t> csq_rssi(std::string_view reply) {
  constexpr std::string_view kMarker = "+CSQ:";
  const size_t at = reply.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply.substr(at + kMarker.size());
  const std::optional<int> rssi = take_int(rest);
  if (!rssi || rest.empty() || rest.front() != ',') return std::nullopt;
  rest.remove_prefix(1);
  // The second number only has to be present; it is not range-checked. Example: "+CSQ: 23,99"
  // gives 23, and "+CSQ: 45,0" gives nothing.
  if (!take_int(rest)) return std::nullopt;
  if ((*rssi < 0 || *rssi > 31) && *rssi != 99) return std::nullopt;
  return static_cast<uint8_t>(*rssi);
}

int standard_class(std::string_view reply) {
  if (holds_any(reply, {"ERROR", "PSRAT:NONE"}) || !holds(reply, "PSRAT")) return 0;
  // These are substring tests, so their order decides. "+PSRAT:WCDMA" also holds "CDMA", but the
  // class-2 test runs first and gives 2. "TDSCDMA" is caught here, before any CDMA test.
  if (holds_any(reply, {"LTE", "TD LTE", "+PSRAT:TDD LTE", "TDSCDMA", "FDD LTE"})) return 3;
  if (holds_any(reply, {"HSPA+", "HSUPA", "HSDPA", "WCDMA"})) return 2;
  if (holds_any(reply, {"EVDO", "CDMA", "CDMA&EVDO"})) return 1;
  if (holds_any(reply, {"EHRPD", "GPRS", "GSM", "EDGE"})) return 1;
  return 0;
}

NvRead examine_nv(std::string_view reply, std::string_view marker, size_t min_length) {
  if (reply.size() < min_length) return NvRead::Unreadable;
  return holds(reply, marker) ? NvRead::Correct : NvRead::Wrong;
}

NvRead examine_nvburs(std::string_view reply) { return examine_nv(reply, "nvburs: 0", 6); }

std::optional<int> cgdcont_duplicate(std::string_view reply) {
  size_t position = 0;
  for (int context = 1; context <= 8; ++context) {
    char text[16];
    const std::string_view head = "+CGDCONT: ";
    head.copy(text, head.size());
    text[head.size()] = static_cast<char>('0' + context);
    text[head.size() + 1] = ',';
    const std::string_view entry(text, head.size() + 2);
    const size_t found = reply.find(entry, position);
    if (found == std::string_view::npos) return std::nullopt;
    // 11 is the length of "+CGDCONT: N", so the second search starts at this entry's comma and
    // cannot find the entry itself. Example: two "+CGDCONT: 1," lines give 1.
    position = found + 11;
    if (reply.find(entry, position) != std::string_view::npos) return context;
  }
  return std::nullopt;
}

bool valid_interface_name(std::string_view name) {
  // 15 is the longest name a Linux interface takes. The allowed characters have no meaning to a
  // shell, so the name can be pasted into a command line.
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::array<uint8_t, 10> pack_iccid(std::string_view iccid) {
  std::array<uint8_t, 10> packed{};
  // Digit i goes to byte i/2, in the high nibble when i is even. Example: "8986…" packs to 0x89,
  // 0x86. Characters after the 20th are ignored.
  for (size_t i = 0; i < 20; ++i) {
    const int digit = i < iccid.size() ? hex_value(iccid[i]) : 0;
    packed[i / 2] = static_cast<uint8_t>(packed[i / 2] | (i % 2 == 0 ? digit << 4 : digit));
  }
  return packed;
}

}  // namespace telhub::modem::at_reply
