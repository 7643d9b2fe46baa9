#pragma once
// Examiners of the modem's AT replies used by the module SDK: pure functions,
// reply text in, value out. They look only inside the text they are given
// (which need not be terminated) and never fail on any bytes, so that a
// fuzz target can drive them with arbitrary input.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace telhub::zv::at {

// True when the reply holds any of the markers.
bool holds_any(std::string_view reply, std::initializer_list<std::string_view> markers);

// The cell-service index of an "AT+PSRAT" reply: 0 for "ERROR"; otherwise the
// index in the Part's 16 names of the longest name found in the reply (the
// first in the table on a tie), so "CDMA&EVDO" wins over "CDMA" and "EVDO";
// 0 when none is found.
int psrat_index(std::string_view reply);
// The 16 names, in the Part's order.
std::string_view psrat_name(int index);
// Radio technology (E_ZV_NW_RAT_*) of a cell-service index.
int psrat_radio_technology(int index);

// The SIM state an "AT+CPIN?" reply proves: 0 (not inserted), 5 (busy), or
// nothing.
std::optional<int> cpin_sim_state(std::string_view reply);

// "AT+SIMLOCKSTATE?": after "+SIMLOCKSTATE:", "UNLOCK" 0 and "VALID SIM" 1.
struct LockState {
  enum class Kind { Value, NoMarker, Unrecognised } kind;
  int value;
};
LockState simlockstate(std::string_view reply);

// "AT+CNUM": the text from two characters after the first "," up to the next
// double quote, at most max_chars characters and never past the reply; empty
// without a ",".
std::string cnum_number(std::string_view reply, size_t max_chars);

// The text after prefix up to the end of its line (CR, LF or the end of the
// reply); nothing when the prefix is absent. ("+CGMM: ", "+CGMI: ",
// "HardwareVersion: ".)
std::optional<std::string_view> text_after(std::string_view reply, std::string_view prefix);

}  // namespace telhub::zv::at
