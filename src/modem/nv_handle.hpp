#pragma once
// AT command channel and the modem NV checks.

extern "C" {

int check_default_nv(void) noexcept;

// Sends an AT command on the modem's AT port and collects the answer into
// response (at most size bytes); the byte count of the last read, or 0 when
// an argument is missing or the port cannot be opened.
int exec_at(const char* command, char* response, int size) noexcept;

// The module's serial number from the AT port; its length, 0 on failure.
int get_sn(char* dst) noexcept;

}  // extern "C"
