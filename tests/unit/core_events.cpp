// The event table, the SDK callbacks, the command interpreter and the small
// accessors of the SDK side.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/iotsdk_main.hpp"
#include "core/tel_hub_main.hpp"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class Events : public ::testing::Test {
 protected:
  void TearDown() override { telhub::core::set_init_success(0); }
};

TEST_F(Events, BeforeStartupNothingRuns) {
  telhub::core::set_init_success(0);
  CaptureStdout();
  EXPECT_EQ(iot_event_arrive("canctl", "on"), 0);
  EXPECT_EQ(iot_event_arrive("error", "513"), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(bt_data_arrived(reinterpret_cast<const uint8_t*>("x"), 1), 0);
}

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
};

TEST_F(Events, TableDecidesAfterStartup) {
  telhub::core::set_init_success(1);
  const EventCase cases[] = {
      {"bt", "connected", 1, ""},
      {"bike", "x", 1, ""},
      {"gsensor", "2", 1, "alarm_code:00"},
      {"gyroscope", "x", 1, ""},
      {"error", "256", 0, ""},               // low byte 0
      {"error", "513", 1, "error code 01"},  // low byte 1
      {"error", "abc", 0, ""},
      {"key", "long3s", 1, ""},
      {"mcu", "1", 1, ""},
      {"lock", "1", 1, ""},
      {"gps", "1", 1, ""},
      {"canctl", "on", 1, "event_can_ctl -- canctl/on \r\n"},
      {"GPS", "1", 0, ""},  // names are case-sensitive
      {"nosuch", "1", 0, ""},
      {"", "1", 0, ""},
      {"gp", "1", 0, ""},  // exact match, not a prefix
  };
  for (const EventCase& c : cases) {
    CaptureStdout();
    EXPECT_EQ(iot_event_arrive(c.name, c.value), c.result) << c.name << "/" << c.value;
    const std::string out = GetCapturedStdout();
    if (*c.printed) EXPECT_NE(out.find(c.printed), std::string::npos) << c.name << ": " << out;
    else EXPECT_EQ(out, "") << c.name;
  }
}

TEST_F(Events, ErrorHandlerRefusesNull) {
  EXPECT_EQ(event_error(nullptr, "1"), 0);
  EXPECT_EQ(event_error("error", nullptr), 0);
}

int g_bt_calls = 0;
int g_event_calls = 0;
int fake_bt(const uint8_t*, int length) { ++g_bt_calls; return length; }
int fake_event(const char*, const char*) { ++g_event_calls; return 7; }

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
  size_t count = 0;
  for (size_t at = out.find("-----------------\r\n"); at != std::string::npos;
       at = out.find("-----------------\r\n", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << out;
}

TEST(Accessors, PowerSwitchesAndFixedAnswers) {
  EXPECT_EQ(iot_onoff_pwr(0, 1), 1);
  EXPECT_EQ(iot_onoff_pwr(0, 2), 1);  // anything but 1 switches GPS off
  EXPECT_EQ(iot_onoff_pwr(1, 1), 0);
  for (int kind = 0; kind < 12; ++kind)
    EXPECT_EQ(iot_get_onoff_pwr(kind), kind == 5 || kind == 9 ? 1 : 0) << kind;
  EXPECT_EQ(iot_get_battery_info(), 0);
}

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

TEST(Core, OnlineReportIsAppended) {
  char text[64] = "State:";
  check_iot_online(text);
  EXPECT_STREQ(text, "State:WanIP_Failed;MQTT_Failed");
}

}  // namespace
