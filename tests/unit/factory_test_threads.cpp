// Factory test mode: the command table and its replies on the lock
// controller link (channel 0), the start detector, the time-out, the further
// handlers, and the test station driving the ECU port end to end. The box's
// other modules answer through recording stand-ins.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bikebus/bus_link.hpp"
#include "bikebus/usart_ecu_handle.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "common/pty_end.hpp"
#include "core/iotsdk_main.hpp"
#include "factory/iot_factory_test.hpp"
#include "platform/device_root.hpp"
#include "sensors/gps_handle.hpp"
#include "station/station.hpp"
#include "support/test_support.hpp"

namespace {

struct Sources {
  std::string sn = "MQ41512345678";
  std::string imei = "861234567890123";
  std::string iccid = "89860012345678901234";
  int data_call = 0;
  int app_init = 1;
  int mcu_answer = 1;
  gsensor_info_t gsensor{0.01f, -0.02f, 1.0f, 23.5f};
};
// g_mutex guards both g_sources and g_calls. sources() returns a copy, so callers use the values
// without holding the lock.
std::mutex g_mutex;
Sources g_sources;
// Each call to mcu_device_status or iot_set_mcu_locked is appended here as text, in call order,
// for tests to compare.
std::vector<std::string> g_calls;  // "mcu 3 2", "locked 0", ...

Sources sources() {
  std::lock_guard lock(g_mutex);
  return g_sources;
}
void note(const std::string& call) {
  std::lock_guard lock(g_mutex);
  g_calls.push_back(call);
}
std::vector<std::string> calls() {
  std::lock_guard lock(g_mutex);
  return g_calls;
}
// The NUL terminator is copied too, so dst needs text.size() + 1 bytes. The length returned
// excludes the terminator.
int copy_text(const std::string& text, char* dst) {
  std::memcpy(dst, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

}  // namespace

extern "C" {
int get_sn(char* dst) noexcept { return copy_text(sources().sn, dst); }
int get_imei(char* dst) noexcept { return copy_text(sources().imei, dst); }
int get_iccid(char* dst) noexcept { return copy_text(sources().iccid, dst); }
int get_lte_data_status(void) noexcept { return sources().data_call; }
int get_app_init_success(void) noexcept { return sources().app_init; }
int iot_get_gsensor_info(gsensor_info_t* info) noexcept {
  *info = sources().gsensor;
  return 1;
}
// Fixed coordinates. The LTEGPS_POSITION reply prints them with six decimals, so the latitude
// appears as 31.846360.
int iot_get_gps_info(iot_gps_info_t* info) noexcept {
  info->longitude = 121.496872;
  info->latitude = 31.84636;
  return 1;
}
int mcu_device_status(uint8_t kind, uint8_t value) noexcept {
  note("mcu " + std::to_string(kind) + " " + std::to_string(value));
  // With the default answer of 1, CheckHall replies OK; an answer of 0 makes it reply Error.
  return sources().mcu_answer;
}
int iot_set_mcu_locked(int value) noexcept {
  note("locked " + std::to_string(value));
  return 1;
}
}  // extern "C"

namespace {

using namespace telhub::test;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class Factory : public ::testing::Test {
 protected:
  void SetUp() override {
    set_test_mode(0);
    // A null callback makes the IotOnline and UsbForce handlers reply Error:PtrIsNull until a test
    // installs a callback.
    iot_factory_test_init(nullptr);
    {
      std::lock_guard lock(g_mutex);
      g_sources = Sources{};
      g_calls.clear();
    }
    // Opens the lock link's port on the pseudo-terminal under the working root. The module writes
    // its replies there, and lock_ reads them from the other end.
    ASSERT_EQ(telhub::bikebus::lock_link().port().open(telhub::platform::path("/dev/ttyHSL1"), {}), 0);
  }
  void TearDown() override {
    telhub::bikebus::lock_link().port().close();
    set_test_mode(0);
  }

  // A command as the ECU link would pass it with channel 0: the text and its
  // length with the three prefix characters.
  std::string ask(const std::string& text, int channel = 0) {
    factory_test_handle(text.c_str(), static_cast<int>(text.size()) + 3, channel);
    // Returns whatever the module wrote to the lock link within 300 ms. An empty string means no
    // reply.
    return lock_.read_some(300ms);
  }

  // root_ is declared before lock_ so it is constructed first, since lock_'s initializer uses
  // root_.path.
  WorkingRoot root_;
  telhub::sim::PtyEnd lock_{root_.path("/dev/ttyHSL1")};
};

TEST_F(Factory, TheTableAnswersOnTheLockLink) {
  struct Case {
    std::string text;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"LTEVER", "+LTEVER:\r\n0.2.1.1\r\nOK"},
      {"LTEVERX", "+LTEVER:\r\n0.2.1.1\r\nOK"},  // a prefix match
      {"LTESN", "+LTESN:\r\nMQ41512345678\r\nOK"},
      {"LTEIMEI", "+LTEIMEI:\r\n861234567890123\r\nOK"},
      {"LTEICCID", "+LTEICCID:\r\n89860012345678901234\r\nOK"},
      {"LTENET_ST=1", "+LTENET:\r\nEROR\r\nOK"},
      {"LTENET_ST=0", "+LTENET:\r\nOK"},
      {"LTEGPS_ON=1", "+LTEGPS:\r\nOK"},  // 14 with the prefix: the LED
      {"LTEGPS_POSITION", "+LTEGPS:\r\nLONGITUDE:121.496872\r\nLATITUDE:31.846360\r\nOK"},
      {"BLEVER", "+BLEVER:\r\n0.2.1.1\r\nOK"},
      {"BLEMAC", "+BLEMAC:\r\n11:22:33:44:55:66\r\nOK"},
      {"BLECONNSTA", "+BLECONNSTA:\r\nCONN\r\nOK"},
      {"BLEEEPROM", "+BLEEEPROM:\r\nEROR\r\nOK"},
      {"CANVER", "+CANVER:\r\n0.2.1.1\r\nOK"},
      {"CANID", "+CANID:\r\n749\r\nOK"},
      {"CANUPGRADE_GET", "+CANUPGRADE:\r\n0\r\nOK"},
      {"CANUPGRADE_GETX", ""},
      {"BBATCTRL", "+BBATCTRL:\r\nOK"},
      {"BBATVOL", "+BBATVOL:\r\n2.75\r\nOK"},
      {"ECUCTRL", "+ECUCTRL:\r\nOK"},
      {"GSENSOR", "+GSENSOR:\r\nX:0.0100\r\nY:-0.0200\r\nZ:1.0000\r\n\r\nOK"},
      {"CheckHall", "CheckHall:OK\r\n"},
      {"NOSUCHCMD", ""},
  };
  // The table has 19 entries. The cases list more words because some are prefix matches and some
  // match nothing.
  EXPECT_EQ(std::size(test_msgcmd_item), 19u);
  for (const Case& c : cases) EXPECT_EQ(ask(c.text), c.reply) << c.text;

  {
    std::lock_guard lock(g_mutex);
    g_sources.data_call = 1;
    g_sources.mcu_answer = 0;
    g_sources.sn = "MQ41";
    g_sources.imei = "861234567";
    g_sources.iccid = "8986";
  }
  // With a data call up, LTENET_ST=1 replies SUCC, and an MCU answer of 0 turns CheckHall into
  // Error. Values shorter than the defaults get no reply at all.
  EXPECT_EQ(ask("LTENET_ST=1"), "+LTENET:\r\nSUCC\r\nOK");
  EXPECT_EQ(ask("CheckHall"), "CheckHall:Error\r\n");
  for (const char* short_value : {"LTESN", "LTEIMEI", "LTEICCID"}) EXPECT_EQ(ask(short_value), "") << short_value;
  CaptureStdout();
  // The length of 12 is the 9 text characters plus the 3 prefix characters. An unmatched command
  // returns 0 and logs its text to stdout.
  EXPECT_EQ(factory_test_handle("NOSUCHCMD", 12, 0), 0);
  EXPECT_NE(GetCapturedStdout().find("cant find the test cmd-->NOSUCHCMD"), std::string::npos);
}

TEST_F(Factory, TestModeComesAndGoesWithItsWord) {
  EXPECT_EQ(ask("TESTMODE_SET=1"), "+TESTMODE:\r\nOK");
  EXPECT_EQ(get_test_mode(), 1);
  CaptureStdout();
  // Offsets index the text itself: in "TESTMODE_SET:0", offset 12 is ':' (0x3a) and offset 13 is
  // '0'. A wrong separator or a value other than 0 or 1 gets no reply and leaves the mode
  // unchanged.
  EXPECT_EQ(ask("TESTMODE_SET:0"), "");
  EXPECT_NE(GetCapturedStdout().find("key[12] = 0x3a"), std::string::npos);
  CaptureStdout();
  EXPECT_EQ(ask("TESTMODE_SET=2"), "");
  EXPECT_NE(GetCapturedStdout().find("key[13] = 0x32"), std::string::npos);
  EXPECT_EQ(get_test_mode(), 1);
  EXPECT_EQ(ask("TESTMODE_SET=0"), "+TESTMODE:\r\nOK");
  EXPECT_EQ(get_test_mode(), 0);
  // Entering test mode called iot_set_mcu_locked(0), and leaving it called iot_set_mcu_locked(1).
  EXPECT_EQ(calls(), (std::vector<std::string>{"locked 0", "locked 1"}));

  // Offsets past the text read as 0, even when the length says more.
  const char text[] = "TESTMODE\0_SET=1";
  CaptureStdout();
  // sizeof gives 16 here, but reading stops at the NUL after "TESTMODE". Offset 12 therefore reads
  // 0, and the handler returns -1.
  EXPECT_EQ(factory_test_handle(text, static_cast<int>(sizeof text), 0), -1);
  EXPECT_NE(GetCapturedStdout().find("key[12] = 0x0"), std::string::npos);
  EXPECT_EQ(get_test_mode(), 0);
  CaptureStdout();
  EXPECT_EQ(factory_test_handle("LTENET", 9, 0), -1);  // offset 9 beyond the NUL
  EXPECT_NE(GetCapturedStdout().find("key[9] = 0x0"), std::string::npos);
}

TEST_F(Factory, TheStartWordSwitchesTestModeOn) {
  // The bytes arrive one at a time through the hook. The false starts "tes" and "Xtest" do not
  // finish the word, and the final 't' completes "teststart".
  for (const char c : std::string("xxtesXteststar")) test_mode_cmd_hook(static_cast<uint8_t>(c), 0);
  EXPECT_EQ(get_test_mode(), 0);
  EXPECT_EQ(test_mode_cmd_hook('t', 0), 1);
  EXPECT_EQ(get_test_mode(), 1);
  EXPECT_EQ(lock_.read_some(300ms), "teststart=OK\r\n");
  EXPECT_EQ(calls(), (std::vector<std::string>{"locked 0", "mcu 3 2"}));
}

TEST_F(Factory, SixtyOneSilentPeriodsEndTestModeAndRestartTheBox) {
  set_test_mode(1);
  // Each call counts one silent period while test mode is on. Sixty calls leave the mode on, and
  // any command resets the count.
  for (int i = 0; i < 60; ++i) check_test_timeout();
  ask("LTEVER");  // a command starts the count over
  for (int i = 0; i < 60; ++i) check_test_timeout();
  EXPECT_EQ(get_test_mode(), 1);
  // The 61st call restarts the box. It runs in a child process, which is expected to end with
  // status 100 after the two restart commands appear in the journal.
  const int status = run_in_child([] {
    check_test_timeout();
    std::_Exit(0);  // not reached: the restart ends the process
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 100);
  EXPECT_EQ(root_.journal(), (std::vector<std::string>{"system reboot&", "reboot"}));
}

TEST_F(Factory, FurtherHandlersAnswerTheirWords) {
  struct Case {
    test_cmd_handler_t handler;
    std::string text;
    std::string reply;
  };
  // The handlers are called directly with the text's own length, without the 3 prefix characters.
  // handle_powerctl finds its word anywhere in the text, as "xxDisableLED" shows.
  const std::vector<Case> cases = {
      {handle_powerctl, "EnableCom1", "EnableCom1:OK\r\n"},
      {handle_powerctl, "xxDisableLED", "DisableLED:OK\r\n"},
      {handle_powerctl, "Nothing", ""},
      {handle_bakbattery, "BakBattery", "BakBattery:0.00\r\n"},
      {handle_iot_onine, "IotOnline", "Error:PtrIsNull\r\n"},
      {handle_usb_on, "UsbForceOn", "Error:PtrIsNull\r\n"},
      {handle_usb_off, "UsbForceOff", "Error:PtrIsNull\r\n"},
      {handle_usb_debug, "UsbDebugEnable", "UsbDebugEnable:OK\r\n"},
      {handle_testendstart, "teststart", "teststart=OK\r\n"},
  };
  // handle_usb_debug writes /etc/mode.cfg, so the directory must exist: enabling writes "9" and
  // disabling writes "12".
  fs::create_directories(root_.path("/etc"));
  for (const Case& c : cases) {
    c.handler(c.text.c_str(), static_cast<int>(c.text.size()), 0);
    EXPECT_EQ(lock_.read_some(300ms), c.reply) << c.text;
  }
  EXPECT_EQ(root_.read("/etc/mode.cfg"), "9");
  handle_usb_debug("UsbDebugDisable", 15, 0);
  EXPECT_EQ(lock_.read_some(300ms), "UsbDebugDisable:OK\r\n");
  EXPECT_EQ(root_.read("/etc/mode.cfg"), "12");

  // With a callback installed, the handler passes the query and sends the callback's answer after
  // the word and a colon, with no line end.
  iot_factory_test_init([](const char* query, char* answer) {
    std::strcpy(answer, std::string(query) == "IotOnline" ? "1" : "OK");
    return 1;
  });
  handle_iot_onine("IotOnline", 9, 0);
  EXPECT_EQ(lock_.read_some(300ms), "IotOnline:1");
  handle_usb_off("UsbForceOff", 11, 0);
  EXPECT_EQ(lock_.read_some(300ms), "UsbForceOff:OK");

  {
    std::lock_guard lock(g_mutex);
    g_sources.app_init = 0;
  }
  // When app init has not succeeded, teststart returns 0 and sends nothing.
  EXPECT_EQ(handle_testendstart("teststart", 9, 0), 0);
  EXPECT_EQ(lock_.read_some(300ms), "");
}

TEST_F(Factory, TheEndWordAnswersThreeTimesLeavesAndRestarts) {
  set_test_mode(1);
  const int status = run_in_child([] {
    ManualSteadyClock clock;
    handle_testendend("testended", 9, 0);
    std::_Exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 100);
  // The child wrote the end reply three times before restarting; the parent reads all three from
  // the lock link.
  EXPECT_EQ(lock_.read_some(500ms), "testended=OK\r\ntestended=OK\r\ntestended=OK\r\n");
  EXPECT_EQ(root_.journal(), (std::vector<std::string>{"system reboot&", "reboot"}));
}

// The station on the ECU port, the port's own receiver and dispatcher, and
// this module: the start word, commands with every line end, and the lines
// the port drops.
class FactoryStation : public ::testing::Test {
 protected:
  void SetUp() override {
    set_test_mode(0);
    // init_ecu_usart must return 1; TearDown stops the link before closing the port.
    ASSERT_EQ(init_ecu_usart(), 1);
  }
  void TearDown() override {
    telhub::bikebus::stop_ecu_link();
    ecu_usart_CloseCom();
    set_test_mode(0);
  }
  WorkingRoot root_;
  telhub::sim::TestStation station_{root_.root()};
};

TEST_F(FactoryStation, TheStationDrivesTheBoxOverTheEcuPort) {
  ASSERT_TRUE(station_.start_test());
  EXPECT_EQ(get_test_mode(), 1);
  for (const char* end : {"\r", "\n", "\r\n"}) {
    // set_faults takes the line end and the prefix the station sends. Each of the three line ends
    // gets the same reply.
    station_.set_faults({end, "AT+"});
    EXPECT_EQ(station_.ask("LTEVER"), "+LTEVER:\r\n0.2.1.1\r\nOK") << static_cast<int>(end[0]);
  }
  // No prefix: the word loses its first letters and matches nothing.
  station_.set_faults({"\r\n", ""});
  EXPECT_EQ(station_.ask("CANIDXX", 2500ms), std::nullopt);
  station_.set_faults({"\r\n", "AT+"});
  // Too long, NUL and binary bytes: dropped or ignored, the next line is answered.
  EXPECT_EQ(station_.ask("CANID" + std::string(60, 'X'), 2500ms), std::nullopt);
  // The explicit length of 8 keeps the embedded NUL and the bytes after it.
  station_.send_raw(std::string("AT+\0\xff\x01\r\n", 8));
  EXPECT_EQ(station_.ask("CANID"), "+CANID:\r\n749\r\nOK");
  // A line split by a short pause is one line.
  station_.send_split("BBATVOL", 5, 500ms);
  EXPECT_EQ(station_.reply(), "+BBATVOL:\r\n2.75\r\nOK");
  // Ten lines at once: every reply whole, in order, none garbled.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "AT+CANVER\r\n";
  station_.send_raw(ten);
  const std::string replies = station_.drain(3s);
  size_t n = 0;
  // This counts each whole reply in the drained text. The size check then proves the text holds
  // nothing but whole replies, while up to five of the ten may be missing.
  for (size_t at = replies.find("+CANVER:\r\n0.2.1.1\r\nOK"); at != std::string::npos;
       at = replies.find("+CANVER:\r\n0.2.1.1\r\nOK", at + 1)) {
    ++n;
  }
  EXPECT_GE(n, 5u) << replies;
  EXPECT_EQ(replies.size(), n * std::strlen("+CANVER:\r\n0.2.1.1\r\nOK")) << replies;
  // A pause over two seconds is a silent period: the first half is lost.
  station_.send_split("BBATVOL", 5, 2500ms);
  EXPECT_EQ(station_.reply(2s), std::nullopt);
  // Leaves test mode at the end so the mode is off again.
  EXPECT_EQ(station_.ask("TESTMODE_SET=0"), "+TESTMODE:\r\nOK");
  EXPECT_EQ(get_test_mode(), 0);
}

}  // namespace
