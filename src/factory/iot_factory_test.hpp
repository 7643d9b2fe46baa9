#pragma once
// Factory test mode: the test-mode state and its time-out, the command table
// the production line's test station drives, and the replies.
//
// Command lines come from the ECU port (channel 1: replies go back there) or,
// as the module's own tools send them, with channel 0 (replies on the lock
// controller link). A handler gets the command text (the line less its
// three-character prefix) and a length; it reads only within the text, up to
// its NUL or that length, whichever comes first.
#include <atomic>
#include <cstdint>

#include "config/iot_config.hpp"

extern "C" {

// 1 while test mode is on.
extern std::atomic<int32_t> factory_test_status;
// Silent receive periods since the last command.
extern std::atomic<int32_t> test_start_timestamp;
// The registered test-information reader, or NULL.
extern std::atomic<test_info_reader_t> iot_get_test_info;

typedef int (*test_cmd_handler_t)(const char* line, int length, int channel);
struct test_msgcmd_item_t {
  const char* word;
  test_cmd_handler_t handler;
};
// The 19 commands, tried in order; a line matches the first row whose word
// it begins with.
extern const test_msgcmd_item_t test_msgcmd_item[19];

// Stores the reader; 1.
int iot_factory_test_init(test_info_reader_t reader) noexcept;

int get_test_mode(void) noexcept;
// 1: on (the silent count starts over, the sensor type set to 0); anything
// else: off (sensor type 1).
void set_test_mode(int mode) noexcept;
// Called by the ECU port's receiver after each silent 2-second wait in test
// mode; the 61st in a row leaves test mode and restarts the box.
void check_test_timeout(void) noexcept;
// One command: the row's result, 0 for an unknown command.
int factory_test_handle(const char* line, int length, int channel) noexcept;
// Writes a reply: channel 0 on the lock controller link, 1 on the ECU port;
// the count written, 0 for any other channel.
int test_response_write(const char* text, int length, int channel) noexcept;
// The test start detector, fed one received byte at a time while test mode
// is off: "teststart" switches test mode on and answers "teststart=OK".
int test_mode_cmd_hook(uint8_t byte, int channel) noexcept;

// The table's handlers: 1 after a reply, -1 for a malformed command (no
// reply), 0 when nothing is answered.
int handle_testmode(const char* line, int length, int channel) noexcept;
int handle_ltever(const char* line, int length, int channel) noexcept;
int handle_ltesn(const char* line, int length, int channel) noexcept;
int handle_lteimei(const char* line, int length, int channel) noexcept;
int handle_lteiccid(const char* line, int length, int channel) noexcept;
int handle_ltenet(const char* line, int length, int channel) noexcept;
int handle_ltegps(const char* line, int length, int channel) noexcept;
int handle_blever(const char* line, int length, int channel) noexcept;
int handle_blemac(const char* line, int length, int channel) noexcept;
int handle_bleconnsta(const char* line, int length, int channel) noexcept;
int handle_bleeeprom(const char* line, int length, int channel) noexcept;
int handle_canver(const char* line, int length, int channel) noexcept;
int handle_canid(const char* line, int length, int channel) noexcept;
int handle_canupgrade(const char* line, int length, int channel) noexcept;
int handle_bbatctrl(const char* line, int length, int channel) noexcept;
int handle_bbatvol(const char* line, int length, int channel) noexcept;
int handle_ecuctrl(const char* line, int length, int channel) noexcept;
int handle_gsensor(const char* line, int length, int channel) noexcept;
int handle_checkhall(const char* line, int length, int channel) noexcept;

// Further handlers, outside the table.
int handle_powerctl(const char* line, int length, int channel) noexcept;
int handle_bakbattery(const char* line, int length, int channel) noexcept;
int handle_iot_onine(const char* line, int length, int channel) noexcept;
int handle_usb_on(const char* line, int length, int channel) noexcept;
int handle_usb_off(const char* line, int length, int channel) noexcept;
int handle_usb_debug(const char* line, int length, int channel) noexcept;
int handle_reboot_iot(const char* line, int length, int channel) noexcept;
int handle_testendstart(const char* line, int length, int channel) noexcept;
int handle_testendend(const char* line, int length, int channel) noexcept;

}  // extern "C"
