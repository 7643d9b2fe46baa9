/*
 * Small helpers shared by the SDK: bounded copying into caller buffers, decoding nibble-packed
 * ICCID, IMSI and PLMN bytes into text, rounding a neighbour RSRP given in tenths, and checking
 * PIN length.
 */
#include "zv_common_api/zv_sdk.hpp"

#include <cstring>

namespace telhub::zv {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Appends one nibble as a digit; false at the filler F or a full text.
bool put(std::string& out, uint8_t nibble, size_t max_chars) {
  // An F nibble or reaching max_chars ends the text.
  if (nibble == 0x0F || out.size() >= max_chars) return false;
  out += kDigits[nibble];
  return true;
}

}  // namespace

void copy_out(char* buffer, size_t len, std::string_view text) noexcept {
  if (buffer == nullptr || len < 1) return;
  const size_t n = std::min(text.size(), len - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string iccid_digits(std::span<const uint8_t> content, size_t max_chars) {
  std::string out;
  for (uint8_t byte : content) {
    if (byte == 0xFF) break;
    // Low nibble first: byte 0x98 gives "89". 0xFF ends the digits.
    if (!put(out, byte & 0x0F, max_chars) || !put(out, byte >> 4, max_chars)) break;
  }
  return out;
}

std::string imsi_digits(std::span<const uint8_t> content, size_t max_chars) {
  std::string out;
  // The first byte is skipped, and only the high nibble of the second gives a digit.
  if (content.size() < 2 || content[1] == 0xFF || !put(out, content[1] >> 4, max_chars)) return out;
  for (uint8_t byte : content.subspan(2)) {
    if (byte == 0xFF) break;
    if (!put(out, byte & 0x0F, max_chars) || !put(out, byte >> 4, max_chars)) break;
  }
  return out;
}

Plmn decode_plmn(const uint8_t plmn[3]) {
  Plmn out;
  // {0x21, 0xF3, 0x54} gives MCC "123" and MNC "45"; an F high nibble in the middle byte means a
  // two-digit MNC.
  out.mcc = {kDigits[plmn[0] & 0x0F], kDigits[plmn[0] >> 4], kDigits[plmn[1] & 0x0F]};
  out.mnc = {kDigits[plmn[2] & 0x0F], kDigits[plmn[2] >> 4]};
  if ((plmn[1] >> 4) != 0x0F) out.mnc += kDigits[plmn[1] >> 4];
  return out;
}

int32_t neighbour_rsrp(int16_t tenths) {
  // Division truncates toward zero, and one is taken off when the dropped digit is 5 or more:
  // -1056 gives -106, -1054 gives -105.
  int32_t value = tenths / 10;
  const int dropped = (tenths < 0 ? -tenths : tenths) % 10;
  if (dropped >= 5) value -= 1;
  return value;
}

PinCheck check_pin(const char* pin) {
  if (pin == nullptr) return PinCheck::Null;
  // At most 9 bytes are read; 9 means longer than 8.
  const size_t n = ::strnlen(pin, 9);
  if (n > 8) return PinCheck::TooLong;
  if (n < 4) return PinCheck::TooShort;
  return PinCheck::Ok;
}

}  // namespace telhub::zv
