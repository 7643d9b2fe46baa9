/*
 * Implements the ZV_SIM_* calls on top of the QMI UIM wrappers and the modem's AT channel. ICCID
 * and IMSI come from transparent file reads whose bytes are turned into digit text. State and
 * retry counts come from the QMI card status, and AT+CPIN? is asked when QMI gives no known state.
 * Each PIN or PUK passes check_pin before any request is sent. Operator locking, lock state and
 * the subscriber number use AT commands through sim_at, and every operator code must be all
 * digits.
 */
#include "zv_common_api/sim/zv_sim.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "zv_common_api/at/zv_at.hpp"
#include "zv_common_api/at/zv_at_reply.hpp"
#include "zv_common_api/qmi/uim/src/zv_qmi_uim.hpp"
#include "zv_common_api/zv_sdk.hpp"

namespace {

using namespace telhub::zv;

constexpr const char* kFile = "sim/zv_sim";
// Limit on the comma-joined operator list, commas included.
constexpr size_t kOperatorCodesMax = 128;
constexpr int kOperatorCountMax = 10;

bool pin_ok(const char* pin, const char* function, int line) {
  const char* text = nullptr;
  switch (check_pin(pin)) {
    case PinCheck::Ok: return true;
    case PinCheck::Null: text = "param error pin is null."; break;
    case PinCheck::TooShort: text = "param error pin code is too short."; break;
    case PinCheck::TooLong: text = "param error pin code is too long."; break;
  }
  zv_ol_log(ZV_OL_LOG_WARNING, kFile, function, line, "%s", text);
  return false;
}

// The SIM's own AT exchange: done at "OK" or "+CME ERROR".
std::optional<std::string> sim_at(std::string_view command) { return at::exchange(command, {"OK", "+CME ERROR"}); }

// The whole buffer is zeroed first, so out stays an empty terminated string on failure. At most
// len-1 digits are converted, leaving room for the terminator, so len 1 always yields an empty
// string.
int read_digits(uint16_t file_id, std::initializer_list<uint16_t> path, char* out, int len, bool imsi) {
  const size_t room = static_cast<size_t>(len);
  std::memset(out, 0, room);
  // The read is capped at 64 bytes of file content; any longer content is cut.
  uint8_t content[64];
  const int n = zv_qmi_uim_read_transparent(file_id, path.begin(), path.size(), content, sizeof content);
  if (n < 0) return -1;
  const std::span<const uint8_t> bytes(content, static_cast<size_t>(n));
  // imsi selects the IMSI digit decoding, otherwise the ICCID one; both get the same digit limit.
  copy_out(out, room, imsi ? imsi_digits(bytes, room - 1) : iccid_digits(bytes, room - 1));
  return 0;
}

bool card_status(uim_get_card_status_resp_msg_v01& status) { return zv_qmi_uim_get_card_status(&status) == 0; }

// The tries left of PIN1 or PUK1; -1 (logged) when the card cannot say.
int tries_left(bool puk, const char* function) {
  uim_get_card_status_resp_msg_v01 status{};
  if (!card_status(status)) return -1;
  const char* problem = nullptr;
  // An absent card, a busy card or an unknown PIN1 state returns -1 instead of a count.
  if (status.card.card_state == UIM_CARD_STATE_ABSENT_V01) problem = "sim not found.";
  else if (status.card.card_state == UIM_CARD_STATE_BUSY_V01) problem = "sim busy.";
  else if (status.card.pin1.pin_state == UIM_PIN_STATE_UNKNOWN_V01) problem = "sim unknown.";
  if (problem != nullptr) {
    zv_ol_log(ZV_OL_LOG_ERROR, kFile, function, __LINE__, "%s", problem);
    return -1;
  }
  // Both counts come from PIN1's record.
  return puk ? status.card.pin1.puk_retries : status.card.pin1.pin_retries;
}

bool all_digits(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" {

int ZV_SIM_GetICCID(char* iccid, int len) noexcept {
  if (iccid == nullptr || len < 1) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "parameter error. iccid is null.");
    return -1;
  }
  return read_digits(0x2FE2, {0x3F00}, iccid, len, false);
}

int ZV_SIM_GetIMSI(char* imsi, int len) noexcept {
  if (imsi == nullptr || len < 1) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "parameter error. imsi is null.");
    return -1;
  }
  return read_digits(0x6F07, {0x3F00, 0x7FFF}, imsi, len, true);
}

int ZV_SIM_GetState(void) noexcept try {
  // A QMI failure and an unmapped PIN state both leave UNKNOWN, which leads to the AT query below.
  int state = E_ZV_SIM_STAT_UNKNOWN;
  uim_get_card_status_resp_msg_v01 status{};
  if (card_status(status)) {
    if (status.card.card_state == UIM_CARD_STATE_ABSENT_V01) {
      state = E_ZV_SIM_STAT_NOT_INSERTED;
    } else if (status.card.card_state == UIM_CARD_STATE_BUSY_V01) {
      state = E_ZV_SIM_STAT_BUSY;
    } else {
      switch (status.card.pin1.pin_state) {
        case UIM_PIN_STATE_ENABLED_NOT_VERIFIED_V01: state = E_ZV_SIM_STAT_PIN_REQ; break;
        case UIM_PIN_STATE_ENABLED_VERIFIED_V01: state = E_ZV_SIM_STAT_READY_PIN; break;
        case UIM_PIN_STATE_DISABLED_V01: state = E_ZV_SIM_STAT_READY; break;
        case UIM_PIN_STATE_BLOCKED_V01: state = E_ZV_SIM_STAT_PUK_REQ; break;
        case UIM_PIN_STATE_PERMANENTLY_BLOCKED_V01: state = E_ZV_SIM_STAT_BLOCKED; break;
        default: state = E_ZV_SIM_STAT_UNKNOWN; break;
      }
    }
  }
  if (state != E_ZV_SIM_STAT_UNKNOWN) return state;
  // The modem's own word on a card QMI cannot describe.
  const auto reply = sim_at("AT+CPIN?");
  if (!reply) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "sim status AT calibration failure.");
    return state;
  }
  // An AT reply that cpin_sim_state cannot map keeps UNKNOWN.
  return at::cpin_sim_state(*reply).value_or(state);
} catch (...) {
  return E_ZV_SIM_STAT_UNKNOWN;
}

int ZV_SIM_VerifyPIN(const char* pin) noexcept {
  // pin_ok logs under this function's name and line.
  if (!pin_ok(pin, __func__, __LINE__)) return -1;
  return zv_qmi_uim_verify_pin(pin);
}

int ZV_SIM_ChangePIN(const char* old_pin, const char* new_pin) noexcept {
  // Short-circuits: a bad old PIN is reported without the new one being checked.
  if (!pin_ok(old_pin, __func__, __LINE__) || !pin_ok(new_pin, __func__, __LINE__)) return -1;
  return zv_qmi_uim_change_pin(old_pin, new_pin);
}

int ZV_SIM_Lock(const char* pin) noexcept {
  if (!pin_ok(pin, __func__, __LINE__)) return -1;
  return zv_qmi_uim_set_pin_protection(pin, 1);
}

int ZV_SIM_Unlock(const char* pin) noexcept {
  if (!pin_ok(pin, __func__, __LINE__)) return -1;
  return zv_qmi_uim_set_pin_protection(pin, 0);
}

int ZV_SIM_Unblock(const char* puk, const char* new_pin) noexcept {
  // The PUK goes through the same check_pin rules as a PIN.
  if (!pin_ok(puk, __func__, __LINE__) || !pin_ok(new_pin, __func__, __LINE__)) return -1;
  return zv_qmi_uim_unblock_pin(puk, new_pin);
}

int ZV_SIM_GetPINTriesCnt(void) noexcept { return tries_left(false, __func__); }
int ZV_SIM_GetPUKTriesCnt(void) noexcept { return tries_left(true, __func__); }

int ZV_SIM_Operator_Lock(int count, ...) noexcept try {
  // A count of 0 or 11, for example, is refused before va_start, so no argument is read.
  if (count < 1 || count > kOperatorCountMax) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "param error, count:%d must between 1-10.", count);
    return -1;
  }
  std::string joined;
  va_list args;
  va_start(args, count);
  const char* problem = nullptr;
  // Stops reading arguments at the first problem; va_end still runs below.
  for (int i = 0; i < count && problem == nullptr; ++i) {
    const char* code = va_arg(args, const char*);
    if (code == nullptr) {
      problem = "param is null.";
    } else if (!all_digits(code)) {
      // A quote, a CR or a semicolon would end the command and start another.
      problem = "param error, operator code is not digits.";
    } else {
      if (!joined.empty()) joined += ',';
      // strnlen reads at most 129 characters, enough to go over the limit. For example, the codes
      // 46000 and 46001 join to 46000,46001.
      joined.append(code, ::strnlen(code, kOperatorCodesMax + 1));
      if (joined.size() > kOperatorCodesMax) problem = "param error, operator codes are too long.";
    }
  }
  va_end(args);
  if (problem != nullptr) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "%s", problem);
    return -1;
  }
  // With those two codes the command is AT+SIMLOCKCFG=1,"46000,46001".
  const auto reply = sim_at("AT+SIMLOCKCFG=1,\"" + joined + "\"");
  // An exchange that ended at +CME ERROR holds no OK and fails here.
  if (!reply || !at::holds_any(*reply, {"OK"})) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "at response error.");
    return -1;
  }
  return 0;
} catch (...) {
  return -1;
}

int ZV_SIM_Operator_Unlock(void) noexcept try {
  const auto reply = sim_at("AT+SIMLOCKCFG=0");
  if (!reply || !at::holds_any(*reply, {"OK"})) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "at response error.");
    return -1;
  }
  return 0;
} catch (...) {
  return -1;
}

int ZV_SIM_Get_Operator_Lockstate(int* state) noexcept try {
  if (state == nullptr) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "param is null.");
    return -1;
  }
  const auto reply = sim_at("AT+SIMLOCKSTATE?");
  if (!reply) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "at response error.");
    return -1;
  }
  const at::LockState lock = at::simlockstate(*reply);
  // A missing +SIMLOCKSTATE marker and an unreadable value each fail with their own log text.
  switch (lock.kind) {
    case at::LockState::Kind::Value:
      *state = lock.value;
      return 0;
    case at::LockState::Kind::NoMarker:
      ZV_LOG(ZV_OL_LOG_ERROR, kFile, "at parsing error, not found string \"+simlockstate\"");
      return -1;
    case at::LockState::Kind::Unrecognised:
      break;
  }
  ZV_LOG(ZV_OL_LOG_ERROR, kFile, "response analyse error.");
  return -1;
} catch (...) {
  return -1;
}

int ZV_SIM_GetNumber(char* number, int len) noexcept try {
  if (number == nullptr || len < 1) {
    ZV_LOG(ZV_OL_LOG_WARNING, kFile, "param is null.");
    return -1;
  }
  // Zeroed first, so any failure after this point leaves an empty string.
  std::memset(number, 0, static_cast<size_t>(len));
  const auto reply = sim_at("AT+CNUM");
  if (!reply) {
    ZV_LOG(ZV_OL_LOG_ERROR, kFile, "at response error.");
    return -1;
  }
  // At most len-1 characters of the number are taken, so the terminator always fits.
  copy_out(number, static_cast<size_t>(len), at::cnum_number(*reply, static_cast<size_t>(len) - 1));
  return 0;
} catch (...) {
  return -1;
}

}  // extern "C"
