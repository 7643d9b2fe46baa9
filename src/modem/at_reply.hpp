#pragma once
// Examiners of the modem's answers on the service's AT channel and of the
// other texts the modem hands the service (interface names, the ICCID): pure
// functions, text in, value out. They look only inside the text they are
// given (which need not be terminated) and never fail on any bytes, so that a
// fuzz target can drive them with arbitrary input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace telhub::modem::at_reply {

// True when a chunk read from the port is the modem's echo of the command:
// it begins with the command over its length minus 3 (the line end and the
// command's last character dropped). The comparison never runs past the
// chunk; a command shorter than 4 characters is never taken as echoed.
bool is_echo(std::string_view chunk, std::string_view command);

// "AT+LCTSN=0,5": the serial number between the double quotes of
// +LCTSN:"…" — 8 characters after the start of "+LCTSN:", up to the next
// double quote among the 32 characters looked at (so at most 31), never past
// the reply. Nothing when the marker or the closing quote is missing.
inline constexpr size_t kSerialLookedAt = 32;
std::optional<std::string_view> lctsn_serial(std::string_view reply);

// "AT+CSQ": the received-signal value of "+CSQ: <rssi>,<ber>" when both
// numbers are there and the value is one the modem may report (0–31, or 99
// for unknown); nothing otherwise.
std::optional<uint8_t> csq_rssi(std::string_view reply);

// "AT+PSRAT": the radio technology class, the first matching rule winning:
// 0 for "ERROR", "PSRAT:NONE" or no "PSRAT"; 3 for LTE and TD-SCDMA; 2 for
// WCDMA and HSPA; 1 for CDMA, EVDO, eHRPD, GSM, GPRS and EDGE; else 0.
int standard_class(std::string_view reply);

// What a read of an NV item or EFS file showed.
enum class NvRead {
  Unreadable,  // not longer than the minimum (no answer, or the echo alone)
  Correct,     // holds the expected marker
  Wrong,       // readable, without the marker
};
// The reply is readable when it holds at least min_length characters.
NvRead examine_nv(std::string_view reply, std::string_view marker, size_t min_length);

// "at+nvburs=2": readable above 5 characters; correct with "nvburs: 0".
NvRead examine_nvburs(std::string_view reply);

// "at+cgdcont?": the first context number of 1–8 that the list names twice,
// searching for each number in order from just past the previous find (the
// list is accepted at the first number it does not name); nothing for an
// accepted list.
std::optional<int> cgdcont_duplicate(std::string_view reply);

// A network interface name as the modem reports it, fit to stand in a shell
// command: 1–15 letters, digits, "_", "-" or ".".
bool valid_interface_name(std::string_view name);

// The first 20 characters of an ICCID packed two digits a byte (first digit
// in the high nibble); a missing digit (19-digit ICCIDs) and any character
// that is no hex digit count as 0.
std::array<uint8_t, 10> pack_iccid(std::string_view iccid);

}  // namespace telhub::modem::at_reply
