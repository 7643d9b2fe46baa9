/*
 * Parses AT reply text into values, looking only inside the string_view it is given and never past
 * its end. psrat_index turns an "AT+PSRAT" reply into a position in kPsratNames; psrat_name and
 * psrat_radio_technology use that same position in two parallel 16-entry tables, and give "" or 0
 * for any index outside them. The other parsers each look for one fixed marker and return a value,
 * a state or a slice of the reply.
 */
#include "zv_common_api/at/zv_at_reply.hpp"

#include <array>

namespace telhub::zv::at {
namespace {

// Shares its indices with kPsratTechnology. Both arrays hold 16 entries, so one bounds check
// covers either lookup.
constexpr std::array<std::string_view, 16> kPsratNames = {
    "NONE", "GSM",     "GPRS",    "EDGE", "WCDMA", "HSDPA",     "HSUPA", "HSPA+",
    "TDSCDMA", "FDD LTE", "TDD LTE", "FDD LTE", "CDMA", "CDMA&EVDO", "EVDO", "EHRPD",
};

// E_ZV_NW_RAT_* of each name: GSM or CDMA 1; GPRS or EDGE 3; WCDMA,
// TDSCDMA, CDMA&EVDO, EVDO or EHRPD 2; HSDPA 4; HSUPA 5; HSPA+ 6; LTE 7.
constexpr std::array<int, 16> kPsratTechnology = {0, 1, 3, 3, 2, 4, 5, 6, 2, 7, 7, 7, 1, 2, 2, 2};

}  // namespace

bool holds_any(std::string_view reply, std::initializer_list<std::string_view> markers) {
  for (std::string_view m : markers) {
    // An empty marker is skipped because find("") returns 0, so it would match every reply.
    if (!m.empty() && reply.find(m) != std::string_view::npos) return true;
  }
  return false;
}

int psrat_index(std::string_view reply) {
  // Checked before the name search, so a reply that holds both "ERROR" and a name still gives 0.
  if (reply.find("ERROR") != std::string_view::npos) return 0;
  int best = 0;
  size_t best_length = 0;
  for (size_t i = 0; i < kPsratNames.size(); ++i) {
    // Only a strictly longer name replaces the current best. For "CDMA&EVDO": "CDMA" (12, length
    // 4) is taken first, then "CDMA&EVDO" (13, length 9) replaces it, and "EVDO" (14, length 4) is
    // not longer, so the result is 13.
    if (kPsratNames[i].size() > best_length && reply.find(kPsratNames[i]) != std::string_view::npos) {
      best = static_cast<int>(i);
      best_length = kPsratNames[i].size();
    }
  }
  return best;
}

std::string_view psrat_name(int index) {
  return index >= 0 && index < static_cast<int>(kPsratNames.size()) ? kPsratNames[static_cast<size_t>(index)] : "";
}

int psrat_radio_technology(int index) {
  return index >= 0 && index < static_cast<int>(kPsratTechnology.size())
             ? kPsratTechnology[static_cast<size_t>(index)]
             : 0;
}

std::optional<int> cpin_sim_state(std::string_view reply) {
  // Only these two error texts give a state; any other reply gives nothing.
  if (reply.find("+CME ERROR: SIM not inserted") != std::string_view::npos) return 0;
  if (reply.find("+CME ERROR: SIM busy") != std::string_view::npos) return 5;
  return std::nullopt;
}

LockState simlockstate(std::string_view reply) {
  constexpr std::string_view kMarker = "+SIMLOCKSTATE:";
  const size_t at = reply.find(kMarker);
  if (at == std::string_view::npos) return {LockState::Kind::NoMarker, -1};
  std::string_view rest = reply.substr(at + kMarker.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.starts_with("UNLOCK")) return {LockState::Kind::Value, 0};
  if (rest.starts_with("VALID SIM")) return {LockState::Kind::Value, 1};
  return {LockState::Kind::Unrecognised, -1};
}

std::string cnum_number(std::string_view reply, size_t max_chars) {
  const size_t comma = reply.find(',');
  // substr throws when its start is past size(), so comma + 2 may equal size() (giving empty) but
  // may not exceed it. For +CNUM: "x","+123",145 the skip passes the ',' and the '"', leaving
  // +123",145, which is then cut to +123.
  if (comma == std::string_view::npos || comma + 2 > reply.size()) return {};
  std::string_view rest = reply.substr(comma + 2);
  rest = rest.substr(0, rest.find('"'));
  return std::string(rest.substr(0, max_chars));
}

std::optional<std::string_view> text_after(std::string_view reply, std::string_view prefix) {
  const size_t at = reply.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply.substr(at + prefix.size());
  // With neither CR nor LF, find_first_of gives npos and the whole rest is kept.
  return rest.substr(0, rest.find_first_of("\r\n"));
}

}  // namespace telhub::zv::at
