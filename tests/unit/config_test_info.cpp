// The factory test's information queries: which reader each query reaches,
// in which order the words are tried, the retries of the identity readers and
// the production-test flag. The readers of the other subsystems are replaced
// here by recording stand-ins with the same names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/iot_config.hpp"
#include "platform/device_root.hpp"
#include "config_fixture.hpp"
#include "support/test_support.hpp"

namespace {

std::vector<std::string> g_calls;
int g_failures_left = 0;  // identity reads that fail before one succeeds

int identity(const char* name, const char* value, char* dst) {
  g_calls.push_back(name);
  if (g_failures_left > 0) {
    --g_failures_left;
    std::strcpy(dst, "partial");
    return 0;
  }
  std::strcpy(dst, value);
  return static_cast<int>(std::strlen(value));
}

}  // namespace

extern "C" {
int get_sn(char* dst) { return identity("sn", "SN0042", dst); }
int get_imei(char* dst) { return identity("imei", "861234567890123", dst); }
int get_iccid(char* dst) { return identity("iccid", "89860012345678901234", dst); }
int enable_usb(void) {
  g_calls.push_back("usb on");
  return 1;
}
int disable_usb(void) {
  g_calls.push_back("usb off");
  return 1;
}
int check_default_nv(void) {
  g_calls.push_back("nv check");
  return 1;
}
void check_iot_online(char* text) noexcept {
  g_calls.push_back("online");
  std::strcat(text, "WanIP_OK;MQTT_Failed");
}
}

namespace {

using namespace telhub::test;

class TestInfo : public ConfigTest {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_failures_left = 0;
  }
};

// First in this program: nothing has asked a query yet.
TEST_F(TestInfo, ProductionTestFlagIsSetByTheFirstQuery) {
  EXPECT_EQ(mp_testing(), 0);
  char answer[64] = "";
  EXPECT_EQ(get_test_info("nothing known", answer), 0);
  EXPECT_EQ(mp_testing(), 1);
  EXPECT_EQ(get_test_info("IoTVersion", answer), 1);
  EXPECT_EQ(mp_testing(), 1);
}

TEST_F(TestInfo, TheFirstContainedWordDecides) {
  const struct {
    const char* query;
    int result;
    const char* answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"SN", 1, "SN0042", {"sn"}},
      {"IMEI", 1, "861234567890123", {"imei"}},
      {"read ICCID now", 1, "89860012345678901234", {"iccid"}},
      {"IMEI and SN", 1, "SN0042", {"sn"}},              // SN comes first in the table
      {"ICCID,IMEI", 1, "861234567890123", {"imei"}},    // IMEI before ICCID
      {"IoTVersion", 1, "RQ415.462Q.v1.0.0.2022.05.09", {}},
      {"IotOnline", 1, "WanIP_OK;MQTT_Failed", {"online"}},
      {"UsbForceOn", 1, "OK", {"usb on"}},
      {"UsbForceOff", 1, "OK", {"usb off"}},
      {"imei", 0, "untouched", {}},  // words are case-sensitive
      {"IOTVERSION", 0, "untouched", {}},
      {"", 0, "untouched", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    g_calls.clear();
    char answer[64] = "untouched";
    EXPECT_EQ(get_test_info(c.query, answer), c.result);
    EXPECT_STREQ(answer, c.answer);
    EXPECT_EQ(g_calls, c.calls);
  }
  char answer[8];
  EXPECT_EQ(get_test_info(nullptr, answer), 0);
  EXPECT_EQ(get_test_info("SN", nullptr), 0);
}

TEST_F(TestInfo, IdentityReadersAreTriedThreeTimes) {
  char answer[64] = "";
  g_failures_left = 2;
  EXPECT_EQ(get_test_info("SN", answer), 1);
  EXPECT_STREQ(answer, "SN0042");
  EXPECT_EQ(g_calls, (std::vector<std::string>{"sn", "sn", "sn"}));

  // Three failures: the query still counts as answered with what the reader left.
  g_calls.clear();
  g_failures_left = 5;
  EXPECT_EQ(get_test_info("IMEI", answer), 1);
  EXPECT_STREQ(answer, "partial");
  EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(TestInfo, QrCodeStartsTheNvCheckOnlyWhenTheFlagChanged) {
  root_.write("/iot/conf/iot.ini", "[IotCfg]\nchecknv = 0\n");
  ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  char answer[64] = "";
  EXPECT_EQ(get_test_info("QRCode", answer), 1);
  EXPECT_STREQ(answer, "OK");
  EXPECT_EQ(g_calls, std::vector<std::string>{"nv check"});
  EXPECT_EQ(root_.read("/iot/conf/iot.ini"), "[IotCfg]\nchecknv = 1\n");

  g_calls.clear();
  EXPECT_EQ(get_test_info("QRCode", answer), 1);
  EXPECT_STREQ(answer, "OK");
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
