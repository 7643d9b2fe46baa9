#pragma once
// What the module SDK's files share inside: the log macro over zv_ol_log,
// the one copy into a caller's buffer, and the pure decoders of SIM files,
// PLMN bytes and neighbour signals (bytes in, text or number out).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/zv_ol_log.hpp"

// A message of the SDK through its log hook: the level mask, the source
// file's text as the Part names it, the function and the line.
#define ZV_LOG(level, file, ...) zv_ol_log((level), (file), __func__, __LINE__, __VA_ARGS__)

namespace telhub::zv {

// Copies text into a caller's buffer of len bytes: at most len - 1
// characters, always terminated; nothing for a null buffer or len < 1.
void copy_out(char* buffer, size_t len, std::string_view text) noexcept;

// The digits of an EF ICCID: two per byte, low nibble first, "0"-"9"/"A"-"E";
// the digits end at a 0xFF byte, at a filler F nibble, at the end of the
// content or when max_chars are written.
std::string iccid_digits(std::span<const uint8_t> content, size_t max_chars);
// The digits of an EF IMSI: byte 0 (the length) skipped, the high nibble of
// byte 1, then each byte low nibble then high nibble; the same ends.
std::string imsi_digits(std::span<const uint8_t> content, size_t max_chars);

// MCC (three digits) and MNC (two, or three unless the third is the filler
// F) of the PLMN bytes of 3GPP TS 24.008, written with "0123456789ABCDEF".
struct Plmn {
  std::string mcc;
  std::string mnc;
};
Plmn decode_plmn(const uint8_t plmn[3]);

// A neighbour's RSRP from tenths of a dB: divided by 10 with the fraction
// dropped, then one lower when the dropped tenths digit is 5 or more.
int32_t neighbour_rsrp(int16_t tenths);

// A PIN or PUK the SIM functions accept: 4 to 8 characters.
enum class PinCheck { Ok, Null, TooShort, TooLong };
PinCheck check_pin(const char* pin);

}  // namespace telhub::zv
