#pragma once
// The service's AT command channel on the modem's AT port ("/dev/smd7"),
// the small AT queries built on it, and the start-up check of the modem's NV
// items and EFS files, with a reboot when a setting had to be repaired.
//
// Every exchange holds the port's one lock, at_smd7_mutex (see
// modem/at_port.hpp), from opening the port to closing it; the module SDK's
// own exchanges take the same lock.
#include <pthread.h>

#include <atomic>
#include <cstdint>

extern "C" {

// Sends a command (a whole line ending in "\r\n") and collects the answer
// into response, terminated, at most size - 1 bytes. Whatever the port held
// before the command is dropped first. The modem's echo of the command is
// skipped over (it stays in the buffer before the answer); the first chunk
// that is not the echo is the answer. Each wait for the port is 2 s.
// Returns the byte count of the last read, the number of bytes written when
// no answer came, or 0 when an argument is missing, the port cannot be
// opened or the command cannot be written.
int exec_at(const char* command, char* response, int size) noexcept;
// The same exchange with a wait of the given seconds; a wait that ends
// without an answer is logged with the command.
int exec_at_timeout(const char* command, char* response, int size, int seconds) noexcept;

// The module's serial number ("AT+LCTSN=0,5") into dst (at least 33
// bytes): its length, or 0 with dst untouched.
int get_sn(char* dst) noexcept;
// The received-signal value of "AT+CSQ" into *out when the modem reported
// one (0–31, 99 unknown); *out is left as it was otherwise. Always 0.
int get_csq(uint8_t* out) noexcept;
// 1 when "AT+CPIN?" reports the SIM "READY", else 0.
int check_modem(void) noexcept;
// The radio technology class of "AT+PSRAT": 3 LTE or TD-SCDMA, 2 WCDMA/HSPA,
// 1 CDMA/EVDO/GSM family, 0 none or unknown.
int get_standard(void) noexcept;
// Airplane mode on ("AT+CFUN=0") and off ("AT+CFUN=1"): 0 on "OK", else -1.
int network_set_airplane_on(void) noexcept;
int network_set_airplane_off(void) noexcept;
// "AT+RESET": 1 on "OK", else 0.
int lte_restart(void) noexcept;

// Single NV/EFS checks: 2 already correct, 1 a repair was written, 0 the
// value could not be read (check_gps_ldm answers 2 after a repair too).
int check_nvburs(void) noexcept;
int check_cgdcont(void) noexcept;
int check_ps(void) noexcept;
int check_data_qos(void) noexcept;
int disable_ims(void) noexcept;
int check_gps_ldm(void) noexcept;
int enable_ps(void) noexcept;
int enable_data_qos(void) noexcept;
int enable_ims(void) noexcept;

// An NV item (its number as text) or an EFS file (its path) made to hold a
// value: up to three reads, each followed by a write and a read-back when
// the value differs. 1 when the value was seen, 0 otherwise; arguments that
// are missing or that would break the command line (a line end or a double
// quote) do nothing.
int check_nv_common(const char* item, const char* value) noexcept;
int check_efs_common(const char* path, const char* value) noexcept;

// Starts nv_check_loop on a thread of its own (handle in nv_check_thread);
// 1, or 0 when no thread could be started.
int check_default_nv(void) noexcept;
// The NV check, once per start: after 5 s the NV backup setting, the PDP
// context list and the GNSS setting, then (when "checknv" is 1) the service
// domain, the UE usage and IMS; a delayed reboot when a repair was written.
void nv_check_loop(void) noexcept;
extern std::atomic<pthread_t> nv_check_thread;

}  // extern "C"
