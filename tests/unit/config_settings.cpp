// Settings of section "IotCfg": defaults, setter rules, the factory-boot flag,
// the MQTT settings record with its overrides and the time-sync override.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/iot_config.hpp"
#include "platform/device_root.hpp"
#include "config_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The motion sensor as the settings see it: every level applied to it.
std::vector<int> g_applied_levels;

}  // namespace

// Stands in for the SDK layer's sensor setting, so the test sees what is applied.
extern "C" int iot_set_measure_gsensor(int level, int a, int b) {
  // Every level is recorded, whatever the other arguments. The result is 1 only for the pair 10
  // and 60.
  g_applied_levels.push_back(level);
  return a == 10 && b == 60 ? 1 : 0;
}

namespace {


class Settings : public ConfigTest {
 protected:
  // Clears the levels so each test sees only what it applied itself.
  void SetUp() override { g_applied_levels.clear(); }
  // Reads the raw stored text. The "<missing>" default keeps an absent key apart from an empty
  // value.
  std::string stored(const char* key) {
    char out[64];
    iniGetValue("IotCfg", key, out, sizeof out, "<missing>");
    return out;
  }
  // A replacement whole gives the file a new inode, so an unchanged inode shows that nothing was
  // written. If stat fails, the result is 0.
  ino_t inode() const {
    struct stat st {};
    ::stat(root_.path(kIni).c_str(), &st);
    return st.st_ino;
  }
};

struct Getter {
  const char* key;
  int (*get)();
  int def;
};

// BleAuth appears twice because get_bleauth and get_bt_auth read the same key.
constexpr Getter kGetters[] = {
    {"SensorLevel", get_sensor_level, 1},
    {"GPSInterval", get_gps_interval, 10},
    {"LowPowerThreshold", get_lowpower_threshold, 20},
    {"BackupBatteryInterval", get_backupbattery_interval, 200},
    {"SleepInterval", get_sleep_interval, 180},
    {"checknv", get_enable_check_nv, 1},
    {"BleAuth", get_bleauth, 1},
    {"BleAuth", get_bt_auth, 1},
    {"LteTimeout", get_lte_reboot_timeout, 10800},
    {"BTAuthTimeout", get_bt_auth_timeout, 5},
    {"WorkingMode", get_workingMode, 10},
};

TEST_F(Settings, DefaultsForNoFileMissingKeysAndEmptyValues) {
  // The fixture starts with no file loaded, so every getter must fall back to its default.
  for (const Getter& g : kGetters) EXPECT_EQ(g.get(), g.def) << "no file: " << g.key;
  load("[IotCfg]\nOther = 1\n");
  for (const Getter& g : kGetters) EXPECT_EQ(g.get(), g.def) << "missing: " << g.key;
  std::string empty = "[IotCfg]\n";
  // Each key gets an empty value, and the repeated BleAuth line is written twice.
  for (const Getter& g : kGetters) empty += std::string(g.key) + " =\n";
  load(empty);
  for (const Getter& g : kGetters) EXPECT_EQ(g.get(), g.def) << "empty: " << g.key;
}

TEST_F(Settings, StoredValuesReadInDecimal) {
  load("[IotCfg]\nSensorLevel = 012\nGPSInterval = 0x10\nLowPowerThreshold = abc\nSleepInterval = '90'\n"
       "BackupBatteryInterval = 45 ; minutes\nLteTimeout = 100\nBTAuthTimeout = 40\nWorkingMode = 0\n");
  EXPECT_EQ(get_sensor_level(), 12);          // decimal, not octal
  EXPECT_EQ(get_gps_interval(), 0);           // "0x10" is 0 in decimal
  EXPECT_EQ(get_lowpower_threshold(), 0);     // not a number
  EXPECT_EQ(get_sleep_interval(), 90);        // quotes removed first
  EXPECT_EQ(get_backupbattery_interval(), 45);
  // LteTimeout 100 is read back as stored, though set_lte_reboot_timeout would raise it to 300.
  EXPECT_EQ(get_lte_reboot_timeout(), 100);   // only the setter keeps the minimum
  EXPECT_EQ(get_bt_auth_timeout(), 40);
  EXPECT_EQ(get_workingMode(), 0);
}

TEST_F(Settings, BleAuthReadsZeroOrOne) {
  // Any nonzero number reads as 1 and text that is not a number reads as 0, as the pairs show.
  for (const auto& [text, expected] : {std::pair{"0", 0}, {"1", 1}, {"7", 1}, {"-1", 1}, {"x", 0}}) {
    load(std::string("[IotCfg]\nBleAuth = ") + text + "\n");
    EXPECT_EQ(get_bleauth(), expected) << text;
    EXPECT_EQ(get_bt_auth(), expected) << text;
  }
}

// Each setter returns 1 and stores a clamped or replaced value: LteTimeout below 300 becomes 300,
// BTAuthTimeout outside 2..15 becomes 5, and any nonzero BleAuth becomes 1. Other values are
// stored as given, negatives included.
TEST_F(Settings, SetterRules) {
  const struct {
    int (*set)(int);
    int argument;
    const char* key;
    const char* stored;
  } cases[] = {
      {set_lte_reboot_timeout, 299, "LteTimeout", "300"},
      {set_lte_reboot_timeout, -5, "LteTimeout", "300"},
      {set_lte_reboot_timeout, 300, "LteTimeout", "300"},
      {set_lte_reboot_timeout, 7200, "LteTimeout", "7200"},
      {set_bt_auth_timeout, 1, "BTAuthTimeout", "5"},
      {set_bt_auth_timeout, 16, "BTAuthTimeout", "5"},
      {set_bt_auth_timeout, 2, "BTAuthTimeout", "2"},
      {set_bt_auth_timeout, 15, "BTAuthTimeout", "15"},
      {set_bt_auth, 0, "BleAuth", "0"},
      {set_bt_auth, 1, "BleAuth", "1"},
      {set_bt_auth, 2, "BleAuth", "1"},
      {set_bt_auth, -1, "BleAuth", "1"},
      {set_gps_interval, 30, "GPSInterval", "30"},
      {set_lowpower_threshold, -3, "LowPowerThreshold", "-3"},
      {set_backupbattery_interval, 60, "BackupBatteryInterval", "60"},
      {set_sleep_interval, 120, "SleepInterval", "120"},
      {set_workingMode, 0, "WorkingMode", "0"},
      {set_sensor_level, 12, "SensorLevel", "12"},
  };
  load("[IotCfg]\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + std::to_string(c.argument));
    EXPECT_EQ(c.set(c.argument), 1);
    EXPECT_EQ(stored(c.key), c.stored);
  }
  // Without a loaded file nothing can be stored, and the setters say so.
  iniFileFree();
  // With the file freed, every setter returns 0.
  for (const auto& c : cases) EXPECT_EQ(c.set(c.argument), 0) << c.key;
}

// Levels outside 0..9 are still stored, but only 0, 5 and 9 reach the sensor, so 12 ends up stored
// but never applied.
TEST_F(Settings, SensorLevelIsAppliedOnlyFromZeroToNine) {
  load("[IotCfg]\n");
  for (int level : {-1, 0, 5, 9, 10, 12}) EXPECT_EQ(set_sensor_level(level), 1);
  EXPECT_EQ(g_applied_levels, (std::vector<int>{0, 5, 9}));
  EXPECT_EQ(get_sensor_level(), 12);
  EXPECT_EQ(set_sensor_level_to_mcu(4), 1);
}

TEST_F(Settings, CheckNvIsRewrittenToOneUnlessItIsOne) {
  load("[IotCfg]\nchecknv = 2\n");
  // Only the value 1 reads as enabled, so 2 reads as 0.
  EXPECT_EQ(get_enable_check_nv(), 0);
  EXPECT_EQ(set_enable_check_nv(), 1);
  EXPECT_EQ(root_.read(kIni), "[IotCfg]\nchecknv = 1\n");
  EXPECT_EQ(get_enable_check_nv(), 1);

  const ino_t before = inode();
  EXPECT_EQ(set_enable_check_nv(), 0);
  EXPECT_EQ(inode(), before) << "nothing may be written when it already reads 1";

  load("[IotCfg]\n");
  EXPECT_EQ(set_enable_check_nv(), 1);  // a missing key is written too
  EXPECT_EQ(root_.read(kIni), "[IotCfg]\nchecknv = 1\n");
}

// check_factory_booting reports checknv as it stood at the last init_iotconfig. After the setter
// it keeps 0 until the next init, which returns 1.
TEST_F(Settings, FactoryBootFlagIsTakenOnceAtStartup) {
  root_.write(kIni, "[IotCfg]\nchecknv = 0\n");
  EXPECT_EQ(init_iotconfig(), 1);
  EXPECT_EQ(check_factory_booting(), 0);
  EXPECT_EQ(set_enable_check_nv(), 1);
  EXPECT_EQ(check_factory_booting(), 0);  // not re-read

  EXPECT_EQ(init_iotconfig(), 1);
  EXPECT_EQ(check_factory_booting(), 1);

  fs::remove(root_.path(kIni));
  // Without a file, init returns 0 and getters fall back to their defaults, for example 180 for
  // the sleep interval.
  EXPECT_EQ(init_iotconfig(), 0);
  EXPECT_EQ(get_sleep_interval(), 180);
}

TEST_F(Settings, MqttRecordBuiltIn) {
  EXPECT_EQ(get_mqttinfo(nullptr), 0);
  mqtt_info_t info;
  // Filling with 0x5a makes any field the call leaves untouched, or any string it leaves
  // unterminated, show up in the checks.
  std::memset(&info, 0x5a, sizeof info);
  CaptureStdout();
  ASSERT_EQ(get_mqttinfo(&info), 1);
  const std::string out = GetCapturedStdout();
  EXPECT_STREQ(info.hostip, "mqtt.telhub.example");
  EXPECT_EQ(info.port, 1883);
  EXPECT_EQ(info.keepalive, 300);
  EXPECT_STREQ(info.username, "ebikeiot");
  EXPECT_STREQ(info.password, "qrdLomuzaP");
  const std::string dashes = "\n---------------------------------------------------";
  // The printed host is cut to its first 15 characters, and only host and port are printed.
  EXPECT_EQ(out, dashes + "mqtt_conf->hostip:mqtt.telhub.exa" + dashes + "\n mqtt_conf->port:1883\n");
}

// Overrides come only from section IotCfg: the MqttPort in [Other] is ignored. A port counts if it
// lies in 1..65535 and a keepalive if it lies in 0..65535. Empty values and trailing text fall
// back to the built-in values.
TEST_F(Settings, MqttOverridesWhenPresentAndSound) {
  const struct {
    const char* lines;
    const char* host;
    int port;
    int keepalive;
  } cases[] = {
      {"MqttHost = 127.0.0.1\nMqttPort = 18830\nMqttKeepAlive = 5\n", "127.0.0.1", 18830, 5},
      {"MqttHost = 'broker.test'\n", "broker.test", 1883, 300},
      {"MqttPort = 65535\nMqttKeepAlive = 0\n", "mqtt.telhub.example", 65535, 0},
      {"MqttHost =\nMqttPort = 0\nMqttKeepAlive = -1\n", "mqtt.telhub.example", 1883, 300},
      {"MqttPort = 65536\nMqttKeepAlive = 65536\n", "mqtt.telhub.example", 1883, 300},
      {"MqttPort = 12x\nMqttKeepAlive = ten\n", "mqtt.telhub.example", 1883, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    load(std::string("[Other]\nMqttPort = 1\n[IotCfg]\n") + c.lines);
    mqtt_info_t info{};
    CaptureStdout();
    ASSERT_EQ(get_mqttinfo(&info), 1);
    GetCapturedStdout();
    EXPECT_STREQ(info.hostip, c.host);
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(info.keepalive, c.keepalive);
    EXPECT_STREQ(info.username, "ebikeiot");
  }
}

TEST_F(Settings, NtpServerOverride) {
  char out[16];
  std::memset(out, 'x', sizeof out);
  // Without a file the call returns 0 and still writes an empty string over the 'x' fill.
  EXPECT_EQ(get_ntp_server_override(out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  load("[IotCfg]\nNtpServer = 127.0.0.1:12345\n");
  char whole[64];
  EXPECT_EQ(get_ntp_server_override(whole, sizeof whole), 1);
  EXPECT_STREQ(whole, "127.0.0.1:12345");
  // A buffer of 8 takes 7 characters plus the terminator, giving "127.0.0", and the call still
  // returns 1.
  EXPECT_EQ(get_ntp_server_override(out, 8), 1);
  EXPECT_STREQ(out, "127.0.0");
  load("[IotCfg]\nNtpServer =\n");
  // An empty value counts as no override.
  EXPECT_EQ(get_ntp_server_override(whole, sizeof whole), 0);
}

}  // namespace
