// The event table, the SDK callbacks, the command interpreter and the small
// accessors of the SDK side.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bikebus/bt_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "core/iotsdk_main.hpp"
#include "core/tel_hub_main.hpp"
#include "power/lpm_handle.hpp"
#include "sensors/gps_handle.hpp"
#include "sensors/sensor_handle.hpp"

// Stand-ins for what the handlers reach on the SDK side: each records its
// call, so a row shows its effect and not only its result.
namespace {
std::string g_effects;
int g_sensor_level = 1;
void effect(const std::string& what) { g_effects += what + ";"; }
}  // namespace

extern "C" {
// Records whether the handler passed a token or null; the bt rows expect null.
int bt_token_ctl(const uint8_t* token) noexcept {
  effect(token == nullptr ? "bt_token_ctl(null)" : "bt_token_ctl");
  return 1;
}
int mcu_force_disable_sleeping(void) noexcept {
  effect("mcu_force_disable_sleeping");
  return 1;
}
int gps_module_ctl(int flag) noexcept {
  effect("gps_module_ctl(" + std::to_string(flag) + ")");
  return 1;
}
int disconnect_bt_device(void) noexcept {
  effect("disconnect_bt_device");
  return 1;
}
void reboot_bt_device(void) noexcept { effect("reboot_bt_device"); }
void app_init_success(void) noexcept { effect("app_init_success"); }
int get_sensor_level(void) noexcept { return g_sensor_level; }
int set_mdm_measure_gsensor_para_cmd(int level) noexcept {
  effect("set_mdm_measure_gsensor_para_cmd(" + std::to_string(level) + ")");
  return 1;
}
// The 4 written here is the value that appears in init_delay's expected printed line.
int get_mdm_measure_gsensor_para(int* level) noexcept {
  *level = 4;
  return 1;
}
}  // extern "C"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Clears the start-up flag after each test, so a test that sets it does not leave events enabled
// for the next.
class Events : public ::testing::Test {
 protected:
  void TearDown() override { telhub::core::set_init_success(0); }
};

// With the flag at 0, events are refused with 0 before any handler runs, so nothing is printed;
// bt_data_arrived answers 0 too.
TEST_F(Events, BeforeStartupNothingRuns) {
  telhub::core::set_init_success(0);
  CaptureStdout();
  EXPECT_EQ(iot_event_arrive("canctl", "on"), 0);
  EXPECT_EQ(iot_event_arrive("error", "513"), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(bt_data_arrived(reinterpret_cast<const uint8_t*>("x"), 1), 0);
}

// Null names or values give -1 both before and after start-up, unlike the 0 of an unstarted or
// unknown event.
TEST_F(Events, NullArgumentsAreRefused) {
  for (int started : {0, 1}) {
    telhub::core::set_init_success(started);
    EXPECT_EQ(iot_event_arrive(nullptr, "x"), -1);
    EXPECT_EQ(iot_event_arrive("gps", nullptr), -1);
  }
}

struct EventCase {
  const char* name;
  const char* value;
  int result;
  const char* printed;  // a text the handler prints, or "" for none
  const char* effects = "";  // the stand-ins it reached, in order
};

// The error rows hinge on the low byte of the value: 256 is 0x100, low byte 0, result 0; 513 is 2
// * 256 + 1, low byte 1; 4294967553 is 2^32 + 257, so its low byte is also 1.
TEST_F(Events, TableDecidesAfterStartup) {
  telhub::core::set_init_success(1);
  const EventCase cases[] = {
      {"bt", "connected", 1, "", "bt_token_ctl(null);"},
      {"bt", "disconnected", 1, "", "bt_token_ctl(null);"},
      {"bike", "x", 1, ""},
      {"gsensor", "2", 1, "alarm_code:00"},
      {"gyroscope", "x", 1, ""},
      {"error", "256", 0, ""},               // low byte 0
      {"error", "513", 1, "error code 01"},  // low byte 1
      {"error", "4294967553", 1, "error code 01"},  // past 2^32: the same low byte on every build
      {"error", "abc", 0, ""},
      {"key", "long3s", 1, ""},
      {"mcu", "1", 1, "", "mcu_force_disable_sleeping;"},
      {"lock", "1", 1, ""},
      {"gps", "1", 1, ""},
      {"canctl", "on", 1, "event_can_ctl -- canctl/on \r\n"},
      {"GPS", "1", 0, ""},  // names are case-sensitive
      {"nosuch", "1", 0, ""},
      {"", "1", 0, ""},
      {"gp", "1", 0, ""},  // exact match, not a prefix
  };
  for (const EventCase& c : cases) {
    g_effects.clear();
    CaptureStdout();
    EXPECT_EQ(iot_event_arrive(c.name, c.value), c.result) << c.name << "/" << c.value;
    const std::string out = GetCapturedStdout();
    // An empty printed field means the handler must print nothing at all; otherwise the text only
    // has to appear somewhere in the output.
    if (*c.printed) EXPECT_NE(out.find(c.printed), std::string::npos) << c.name << ": " << out;
    else EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(g_effects, c.effects) << c.name << "/" << c.value;
  }
}

// The long press is logged at debug level; other key values are not.
TEST_F(Events, KeyLongPressIsLogged) {
  telhub::core::set_init_success(1);
  // Level 1 turns on debug output for the loop, and the level is put back to 0 afterwards; "long3"
  // is a prefix of "long3s" and is not logged.
  mLogInit(1, 1);
  for (const char* value : {"long3s", "short", "long3"}) {
    CaptureStdout();
    EXPECT_EQ(iot_event_arrive("key", value), 1);
    const std::string out = GetCapturedStdout();
    const bool logged = out.find("event_key ======********======key long3s=====*******======\n") != std::string::npos;
    EXPECT_EQ(logged, std::string(value) == "long3s") << value << ": " << out;
  }
  mLogInit(0, 1);
}

TEST_F(Events, ErrorHandlerRefusesNull) {
  EXPECT_EQ(event_error(nullptr, "1"), 0);
  EXPECT_EQ(event_error("error", nullptr), 0);
}

// Call counters for the fake callbacks, so the test can check that the null-argument calls never
// reached them.
int g_bt_calls = 0;
int g_event_calls = 0;
int fake_bt(const uint8_t*, int length) { ++g_bt_calls; return length; }
int fake_event(const char*, const char*) { ++g_event_calls; return 7; }

// With null callbacks the forwarders answer 0; with fakes installed, null data, a null name or a
// null value still answer 0 without a call. init_cb(nullptr) is refused with 0, and the null table
// is installed again so later code cannot reach these fakes.
TEST(Callbacks, ForwardOnlyWithDataAndACallback) {
  const uint8_t data[3] = {1, 2, 3};
  const iot_cb none{nullptr, nullptr};
  ASSERT_EQ(init_cb(&none), 1);
  EXPECT_EQ(cb_bt_msg(data, 3), 0);
  EXPECT_EQ(cb_event_msg("gps", "1"), 0);

  const iot_cb fakes{fake_bt, fake_event};
  ASSERT_EQ(init_cb(&fakes), 1);
  EXPECT_EQ(cb_bt_msg(data, 3), 3);
  EXPECT_EQ(cb_bt_msg(nullptr, 3), 0);
  EXPECT_EQ(cb_event_msg("gps", "1"), 7);
  EXPECT_EQ(cb_event_msg(nullptr, "1"), 0);
  EXPECT_EQ(cb_event_msg("gps", nullptr), 0);
  EXPECT_EQ(g_bt_calls, 1);
  EXPECT_EQ(g_event_calls, 1);
  EXPECT_EQ(init_cb(nullptr), 0);
  ASSERT_EQ(init_cb(&none), 1);
}

TEST(Commands, ExecuteStartPrintsTwoRules) {
  CaptureStdout();
  execute_command("execute_start");
  execute_command(nullptr);
  execute_command("unknown");
  execute_command("set_imei");  // nothing behind the prefix: must not read past the text
  const std::string out = GetCapturedStdout();
  // Searching again from at + 1 moves past the rule just found; the count must be 2, so only
  // execute_start prints, and a null, an unknown or a bare "set_imei" command prints no rule.
  size_t count = 0;
  for (size_t at = out.find("-----------------\r\n"); at != std::string::npos;
       at = out.find("-----------------\r\n", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << out;
}

// Whole-text commands match exactly; "set_imei" matches by its first eight
// characters and skips one separator.
TEST(Commands, EachCommandReachesItsHandler) {
  struct Case {
    const char* command;
    const char* effects;
    // gimei is set to -1 before each row, so -1 afterwards means the command left it alone.
    int64_t imei;  // gimei afterwards; -1: unchanged
  };
  // "set_imei" is compared on its first eight characters, and then one separator of any kind is
  // skipped: "_" and ":" both work. The digits are read up to the first non-digit, so
  // "set_imei_12ab" stores 12, and "set_imei_" stores nothing.
  const Case cases[] = {
      {"force_disconnect_bt", "disconnect_bt_device;", -1},
      {"force_reboot_bt", "reboot_bt_device;", -1},
      {"app_init_success", "app_init_success;", -1},
      {"app_init_success ", "", -1},
      {"force_reboot_bt2", "", -1},
      {"Force_reboot_bt", "", -1},
      {"set_imei_861234567890123", "", 861234567890123},
      {"set_imei:354321098765432", "", 354321098765432},
      {"set_imei_", "", -1},
      {"set_imei_12ab", "", 12},
      {"set_ime_861234567890123", "", -1},
  };
  for (const Case& c : cases) {
    g_effects.clear();
    gimei = -1;
    CaptureStdout();
    execute_command(c.command);
    GetCapturedStdout();
    EXPECT_EQ(g_effects, c.effects) << c.command;
    EXPECT_EQ(getimei(), c.imei) << c.command;
  }
  // Puts gimei back to 0 so the other tests see it as it started.
  gimei = 0;
}

// Only kind 0 is switched: value 1 turns GPS on and any other value turns it off, while kind 1 is
// refused with 0. For the read-back, kinds 5 and 9 answer 1 and every other kind from 0 to 11
// answers 0.
TEST(Accessors, PowerSwitchesAndFixedAnswers) {
  g_effects.clear();
  EXPECT_EQ(iot_onoff_pwr(0, 1), 1);
  EXPECT_EQ(iot_onoff_pwr(0, 2), 1);  // anything but 1 switches GPS off
  EXPECT_EQ(iot_onoff_pwr(0, 0), 1);
  EXPECT_EQ(iot_onoff_pwr(1, 1), 0);  // only GPS can be switched
  EXPECT_EQ(g_effects, "gps_module_ctl(1);gps_module_ctl(0);gps_module_ctl(0);");
  for (int kind = 0; kind < 12; ++kind)
    EXPECT_EQ(iot_get_onoff_pwr(kind), kind == 5 || kind == 9 ? 1 : 0) << kind;
  EXPECT_EQ(iot_get_battery_info(), 0);
}

// Only the start of the path is compared, so a suffix such as ".new" or "~" keeps the type, a path
// cut short or placed in another directory gives 0, and "libTelHub.so" is not a prefix of
// "libTelHubEx.so".
TEST(Core, LibraryTypeComparesPrefixes) {
  const struct {
    const char* path;
    int type;
  } cases[] = {
      {"/iot/lib/libTelHub.so", 1},
      {"/iot/lib/libTelHubEx.so", 2},
      {"/iot/lib/libTelHub.so.new", 1},
      {"/iot/lib/libTelHubEx.so~", 2},
      {"/iot/lib/libTelHub.s", 0},
      {"/tmp/libTelHub.so", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(telhub::core::library_type(c.path), c.type) << c.path;
}

// The configured sensor level is applied at start-up only when it is 0-9;
// the settings are read back either way.
TEST(Core, InitDelayAppliesOnlyLevelsBelowTen) {
  const struct {
    int level;
    const char* effects;
  } cases[] = {
      {0, "set_mdm_measure_gsensor_para_cmd(0);"}, {9, "set_mdm_measure_gsensor_para_cmd(9);"},
      {10, ""}, {99, ""}, {-1, ""},
  };
  for (const auto& c : cases) {
    g_sensor_level = c.level;
    g_effects.clear();
    CaptureStdout();
    init_delay();
    EXPECT_EQ(GetCapturedStdout(), "iot_get_measure_gsensor: 1 - 4/0/0\n") << c.level;
    EXPECT_EQ(g_effects, c.effects) << c.level;
  }
  g_sensor_level = 1;
}

// check_iot_online is not replaced in this program, so the real one appends its report after the
// existing "State:" text.
TEST(Core, OnlineReportIsAppended) {
  char text[64] = "State:";
  check_iot_online(text);
  EXPECT_STREQ(text, "State:WanIP_Failed;MQTT_Failed");
}

}  // namespace
