// The factory test's commands and their replies.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "bikebus/usart_mcu_handle.hpp"
#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "core/iotsdk_main.hpp"
#include "factory/iot_factory_test.hpp"
#include "modem/lte_handle.hpp"
#include "modem/nv_handle.hpp"
#include "platform/clock.hpp"
#include "platform/machine.hpp"
#include "power/rq410_handle.hpp"
#include "sensors/gps_handle.hpp"

namespace {

// The command text a handler may read: up to its NUL or the length given,
// whichever comes first; a byte beyond reads as 0.
class Command {
 public:
  // size_ is the text length up to the NUL, cut at length, and 0 for a null line or a length of 0
  // or less, so no accessor reads past either bound.
  Command(const char* line, int length)
      : text_(line), size_(line != nullptr && length > 0 ? ::strnlen(line, static_cast<size_t>(length)) : 0) {}
  // Any offset at or past the text's end reads as '\0'; a text shorter than 13 characters
  // therefore fails the '=' check at 12.
  char at(size_t offset) const { return offset < size_ ? text_[offset] : '\0'; }
  // Searches only the bounded text, so a word lying past the NUL or length is not found.
  bool contains(std::string_view word) const { return std::string_view(text_, size_).find(word) != std::string_view::npos; }

 private:
  const char* text_;
  size_t size_;
};

// Replies are built in a buffer of this size; a longer one is refused.
constexpr size_t kReplySize = 192;
// The version string both BLEVER and CANVER report.
constexpr const char* kVersion = "0.2.1.1";

// Always 1, whatever test_response_write wrote, so a handler counts as answered even on a channel
// that writes nothing.
int write_text(std::string_view text, int channel) {
  test_response_write(text.data(), static_cast<int>(text.size()), channel);
  return 1;
}

// "+WORD:" CR LF, then "OK" alone or the value, CR LF and "OK".
int reply(const char* word, const char* value, int channel) {
  char out[kReplySize];
  const int n = value == nullptr ? std::snprintf(out, sizeof out, "+%s:\r\nOK", word)
                                 : std::snprintf(out, sizeof out, "+%s:\r\n%s\r\nOK", word, value);
  // snprintf returns the length it would have written, so n of 192 or more means the text was cut
  // off; a cut reply is never sent.
  if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
    std::printf("%d/%s %s reply too long, not sent\n", __LINE__, __func__, word);
    return -1;
  }
  // Exactly n bytes go out, without the terminating NUL.
  return write_text(std::string_view(out, static_cast<size_t>(n)), channel);
}

// "Word:" and the test-information reader's answer to the word.
int reader_reply(const char* word, const char* function, int channel) {
  // Loaded once, so the pointer checked for null is the one that gets called.
  const test_info_reader_t reader = iot_get_test_info.load();
  if (reader == nullptr) {
    zavoe_log(0, "%d/%s ptr is null\n", __LINE__, function);
    // A missing reader still answers, with an error line, and counts as a reply.
    return write_text("Error:PtrIsNull\r\n", channel);
  }
  char answer[128] = {};
  reader(word, answer);
  // Forced NUL: even if the reader fills all 128 bytes, the answer stops at 127 characters, and
  // "UsbForceOff:" plus 127 stays under the 192-byte limit.
  answer[sizeof answer - 1] = '\0';
  char out[kReplySize];
  const int n = std::snprintf(out, sizeof out, "%s:%s", word, answer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof out) return -1;
  return write_text(std::string_view(out, static_cast<size_t>(n)), channel);
}

void reboot_now() {
  // The background reboot command runs first, then reboot_system_now is called directly.
  telhub::platform::run_machine_command("reboot&");
  reboot_system_now();
}

}  // namespace

extern "C" {

// A line takes the first row whose word it begins with. No word here is a prefix of another, but a
// new word that is a prefix of an existing one must come after it, or it would capture that
// command.
const test_msgcmd_item_t test_msgcmd_item[19] = {
    {"TESTMODE", handle_testmode},     {"LTEVER", handle_ltever},         {"LTESN", handle_ltesn},
    {"LTEIMEI", handle_lteimei},       {"LTEICCID", handle_lteiccid},     {"LTENET", handle_ltenet},
    {"LTEGPS", handle_ltegps},         {"BLEVER", handle_blever},         {"BLEMAC", handle_blemac},
    {"BLECONNSTA", handle_bleconnsta}, {"BLEEEPROM", handle_bleeeprom},   {"CANVER", handle_canver},
    {"CANID", handle_canid},           {"CANUPGRADE", handle_canupgrade}, {"BBATCTRL", handle_bbatctrl},
    {"BBATVOL", handle_bbatvol},       {"ECUCTRL", handle_ecuctrl},       {"GSENSOR", handle_gsensor},
    {"CheckHall", handle_checkhall},
};

int handle_testmode(const char* line, int length, int channel) noexcept {
  const Command c(line, length);
  // Position 12 must hold '=' and position 13 '1' (on) or '0' (off); anything else gets no reply
  // and -1.
  if (c.at(12) != '=') {
    std::printf("key[12] = 0x%x\n", static_cast<unsigned char>(c.at(12)));
    return -1;
  }
  if (c.at(13) != '1' && c.at(13) != '0') {
    std::printf("key[13] = 0x%x\n", static_cast<unsigned char>(c.at(13)));
    return -1;
  }
  set_test_mode(c.at(13) == '1' ? 1 : 0);
  return reply("TESTMODE", nullptr, channel);
}

int handle_ltever(const char*, int, int channel) noexcept {
  char version[32];
  // The same fixed digits as kVersion.
  std::snprintf(version, sizeof version, "%d.%d.%d.%d", 0, 2, 1, 1);
  return reply("LTEVER", version, channel);
}

int handle_ltesn(const char*, int, int channel) noexcept {
  char sn[64] = {};
  // A result of 4 or less is taken as a failed read, and nothing is answered.
  if (get_sn(sn) <= 4) {
    std::printf("SN get failed \r");
    return -1;
  }
  return reply("LTESN", sn, channel);
}

int handle_lteimei(const char*, int, int channel) noexcept {
  char imei[32] = {};
  // A result of 9 or less counts as failed.
  if (get_imei(imei) <= 9) {
    std::printf("IMEI get failed \r");
    return -1;
  }
  return reply("LTEIMEI", imei, channel);
}

int handle_lteiccid(const char*, int, int channel) noexcept {
  char iccid[64] = {};
  // Below 5 counts as failed, with no log line and no reply.
  if (get_iccid(iccid) < 5) return -1;
  return reply("LTEICCID", iccid, channel);
}

int handle_ltenet(const char* line, int length, int channel) noexcept {
  const Command c(line, length);
  // The text needs '=' at 9 and '0' or '1' at 10.
  if (c.at(9) != '=') {
    std::printf("key[9] = 0x%x\n", static_cast<unsigned char>(c.at(9)));
    return -1;
  }
  switch (c.at(10)) {
    case '0':
      // Mode 0 only logs "on" when any character follows at 11, else "off", and replies with no
      // value.
      std::printf(c.at(11) != '\0' ? "turn on network led \r" : "turn off network led \r");
      return reply("LTENET", nullptr, channel);
    case '1':
      // Mode 1 reports SUCC only when get_lte_data_status returns exactly 1; any other result
      // gives EROR.
      return reply("LTENET", get_lte_data_status() == 1 ? "SUCC" : "EROR", channel);
    default:
      std::printf("err_type = 0x%x\n", static_cast<unsigned char>(c.at(10)));
      return -1;
  }
}

int handle_ltegps(const char* line, int length, int channel) noexcept {
  const Command c(line, length);
  // The whole line's length as given decides: a longer line asks for the position.
  if (length > 14) {
    // Zero-filled, so fields the reader leaves untouched report 0.000000.
    iot_gps_info_t gps{};
    iot_get_gps_info(&gps);
    char value[96];
    std::snprintf(value, sizeof value, "LONGITUDE:%.6f\r\nLATITUDE:%.6f", gps.longitude, gps.latitude);
    return reply("LTEGPS", value, channel);
  }
  // The short form only logs on or off, depending on whether a character follows at 10, and
  // replies with no value.
  std::printf(c.at(10) != '\0' ? "turn on GPS led \r" : "turn off GPS led \r");
  return reply("LTEGPS", nullptr, channel);
}

int handle_blever(const char*, int, int channel) noexcept { return reply("BLEVER", kVersion, channel); }

int handle_blemac(const char*, int, int channel) noexcept {
  char mac[32];
  // A fixed address, not read from the device.
  std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", 0x11, 0x22, 0x33, 0x44, 0x55, 0x66);
  return reply("BLEMAC", mac, channel);
}

// BLECONNSTA, BLEEEPROM and CANVER answer with constants.
int handle_bleconnsta(const char*, int, int channel) noexcept { return reply("BLECONNSTA", "CONN", channel); }
int handle_bleeeprom(const char*, int, int channel) noexcept { return reply("BLEEEPROM", "EROR", channel); }
int handle_canver(const char*, int, int channel) noexcept { return reply("CANVER", kVersion, channel); }

int handle_canid(const char*, int, int channel) noexcept {
  char id[16];
  // Printed in hex without a prefix: "749".
  std::snprintf(id, sizeof id, "%x", 0x749);
  return reply("CANID", id, channel);
}

int handle_canupgrade(const char* line, int length, int channel) noexcept {
  // Only the ten letters of the word and four more.
  if (Command(line, length).at(14) != '\0') return 0;
  // A text of at most 14 characters always answers "0".
  return reply("CANUPGRADE", "0", channel);
}

int handle_bbatctrl(const char*, int, int channel) noexcept { return reply("BBATCTRL", nullptr, channel); }

int handle_bbatvol(const char*, int, int channel) noexcept {
  char volts[16];
  // A fixed value, printed as "2.75".
  std::snprintf(volts, sizeof volts, "%.2f", 2.75);
  return reply("BBATVOL", volts, channel);
}

int handle_ecuctrl(const char*, int, int channel) noexcept { return reply("ECUCTRL", nullptr, channel); }

int handle_gsensor(const char*, int, int channel) noexcept {
  gsensor_info_t g{};
  const int result = iot_get_gsensor_info(&g);
  std::printf("%d.g_sensor:%d:%.5f/%.5f/%.5f-%.5f\n", __LINE__, result, g.x, g.y, g.z, g.temperature);
  // Room for three of the widest floats "%.4f" prints.
  char value[160];
  // A cut-off text is refused with -1 rather than sent.
  const int n = std::snprintf(value, sizeof value, "X:%.4f\r\nY:%.4f\r\nZ:%.4f\r\n", g.x, g.y, g.z);
  if (n < 0 || static_cast<size_t>(n) >= sizeof value) return -1;
  return reply("GSENSOR", value, channel);
}

int handle_checkhall(const char*, int, int channel) noexcept {
  // OK only when mcu_device_status(6, 0) returns exactly 1.
  return write_text(mcu_device_status(6, 0) == 1 ? "CheckHall:OK\r\n" : "CheckHall:Error\r\n", channel);
}

int handle_powerctl(const char* line, int length, int channel) noexcept {
  const Command c(line, length);
  // Words are tried in list order, and the first one found anywhere in the text is answered. The
  // only effect in this code is the reply, and the longest one, "DisableCom1:OK\r\n" at 16
  // characters, fits in 32. If no word is found, nothing is answered and the result is 0.
  for (const char* word : {"EnableCom1", "DisableCom1", "EnableCom2", "DisableCom2", "EnableLED", "DisableLED"}) {
    if (!c.contains(word)) continue;
    char out[32];
    const int n = std::snprintf(out, sizeof out, "%s:OK\r\n", word);
    return write_text(std::string_view(out, static_cast<size_t>(n)), channel);
  }
  return 0;
}

int handle_bakbattery(const char*, int, int channel) noexcept {
  char out[32];
  // Always reports 0.00.
  const int n = std::snprintf(out, sizeof out, "BakBattery:%.2lf\r\n", 0.0);
  return write_text(std::string_view(out, static_cast<size_t>(n)), channel);
}

// __func__ names the caller in the null-reader log line.
int handle_iot_onine(const char*, int, int channel) noexcept { return reader_reply("IotOnline", __func__, channel); }
int handle_usb_on(const char*, int, int channel) noexcept { return reader_reply("UsbForceOn", __func__, channel); }
int handle_usb_off(const char*, int, int channel) noexcept { return reader_reply("UsbForceOff", __func__, channel); }

int handle_usb_debug(const char* line, int length, int channel) noexcept {
  const Command c(line, length);
  // Enable is tried first; "UsbDebugDisable" does not contain "UsbDebugEnable", so the order never
  // picks the wrong one.
  for (const auto& [word, flag] : {std::pair{"UsbDebugEnable", 1}, std::pair{"UsbDebugDisable", 0}}) {
    if (!c.contains(word)) continue;
    set_usb_debugauth(flag);  // "9" or "12" into /etc/mode.cfg
    ::sync();
    char out[48];
    const int n = std::snprintf(out, sizeof out, "%s%s%s\r\n", word, ":", "OK");
    return write_text(std::string_view(out, static_cast<size_t>(n)), channel);
  }
  return 0;
}

int handle_reboot_iot(const char*, int, int channel) noexcept {
  // The reply is written before the reboot starts, so the station sees it first.
  write_text("RebootIot:OK\r\n", channel);
  reboot_sys();
  return 1;
}

int handle_testendstart(const char*, int, int channel) noexcept {
  // Until the application reports its start as done, nothing at all is answered and the result is
  // 0.
  if (get_app_init_success() != 1) {
    std::printf("App not Init OK, no reponse testmode ok.\n");
    return 0;
  }
  return write_text("teststart=OK\r\n", channel);
}

int handle_testendend(const char*, int, int channel) noexcept {
  // Three replies, one second apart with no wait before the first, take about 2 s. Test mode then
  // goes off, the status call runs, and after another second the box restarts.
  for (int i = 0; i < 3; ++i) {
    if (i > 0) telhub::platform::sleep_for(std::chrono::seconds(1));
    write_text("testended=OK\r\n", channel);
  }
  set_test_mode(0);
  mcu_device_status(3, 1);
  std::printf("MODE CHANGED: TEST_MODE_NORMAL\n");
  telhub::platform::sleep_for(std::chrono::seconds(1));
  reboot_now();
  return 1;
}

}  // extern "C"
