#pragma once
// Module SDK, SIM card: ICCID, IMSI, card state, PIN handling,
// operator lock and own number, over the QMI UIM service and, where QMI
// offers nothing, the modem's AT port.

extern "C" {

typedef enum {
  E_ZV_SIM_STAT_NOT_INSERTED = 0,
  E_ZV_SIM_STAT_READY = 1,
  E_ZV_SIM_STAT_READY_PIN = 2,
  E_ZV_SIM_STAT_PIN_REQ = 3,
  E_ZV_SIM_STAT_PUK_REQ = 4,
  E_ZV_SIM_STAT_BUSY = 5,
  E_ZV_SIM_STAT_BLOCKED = 6,
  E_ZV_SIM_STAT_UNKNOWN = 7,
} E_ZV_SIM_STATES_T;

// The ICCID or IMSI digits, at most len - 1 and terminated (the buffer is
// zeroed first); 0 or -1.
int ZV_SIM_GetICCID(char* iccid, int len) noexcept;
int ZV_SIM_GetIMSI(char* imsi, int len) noexcept;

// E_ZV_SIM_STATES_T; 7 when it cannot be told.
int ZV_SIM_GetState(void) noexcept;

// PIN1 operations. Every PIN and PUK has 4 to 8 characters; anything else is
// refused before any request. 0 or -1.
int ZV_SIM_VerifyPIN(const char* pin) noexcept;
int ZV_SIM_ChangePIN(const char* old_pin, const char* new_pin) noexcept;
int ZV_SIM_Lock(const char* pin) noexcept;
int ZV_SIM_Unlock(const char* pin) noexcept;
int ZV_SIM_Unblock(const char* puk, const char* new_pin) noexcept;

// Tries left, or -1.
int ZV_SIM_GetPINTriesCnt(void) noexcept;
int ZV_SIM_GetPUKTriesCnt(void) noexcept;

// Locks the SIM to 1–10 operator codes (const char*, digits only, joined
// with commas to at most 128 bytes); anything else is refused before any
// command. 0 or -1.
int ZV_SIM_Operator_Lock(int count, ...) noexcept;
int ZV_SIM_Operator_Unlock(void) noexcept;
// 0 unlocked, 1 locked to the inserted SIM; 0 or -1.
int ZV_SIM_Get_Operator_Lockstate(int* state) noexcept;

// The SIM's own number, at most len - 1 characters and terminated; an
// answer without a number gives "" and success. 0 or -1.
int ZV_SIM_GetNumber(char* number, int len) noexcept;

}  // extern "C"
