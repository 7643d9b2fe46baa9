// The MCU/BLE link against the simulated bike's MCU: the '^' framer, the
// poller and the battery reports, the app's requests and relays, the ACC
// pulse, the BLE module services (forwarding, MAC, disconnect, reboot, the
// message queue), the watchdog, the device status and the port's hand-over
// to the BLE update.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bike/bike.hpp"
#include "bikebus/bt_handle.hpp"
#include "bikebus/bus_frame.hpp"
#include "bikebus/bus_link.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "config/iot_config.hpp"
#include "core/dev_ops.hpp"
#include "core/iotsdk_main.hpp"
#include "power/rq410_handle.hpp"
#include "sensors/gps_handle.hpp"
#include "sensors/sensor_handle.hpp"
#include "support/test_support.hpp"

namespace {

struct Sources {
  std::string imei = "861234567890123";
  std::string sn = "MQ41512345678";
  std::string iccid = "89860012345678901234";
  char csq = 23;
  iot_gps_info_t gps{};
  gsensor_info_t sensor{};
};
std::mutex g_sources_mutex;
Sources g_sources;

Sources sources() {
  std::lock_guard lock(g_sources_mutex);
  return g_sources;
}

int copy_text(const std::string& text, char* dst) {
  std::memcpy(dst, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

}  // namespace

// Stand-ins for the modem, positioning and motion sensing.
extern "C" int get_imei(char* dst) noexcept { return copy_text(sources().imei, dst); }
extern "C" int get_sn(char* dst) noexcept { return copy_text(sources().sn, dst); }
extern "C" int get_iccid(char* dst) noexcept { return copy_text(sources().iccid, dst); }
extern "C" int get_lte_csq(char* out) noexcept {
  *out = sources().csq;
  return 1;
}
extern "C" int iot_get_gps_info(iot_gps_info_t* info) noexcept {
  *info = sources().gps;
  return 1;
}
extern "C" int iot_get_gsensor_info(gsensor_info_t* info) noexcept {
  *info = sources().sensor;
  return 1;
}

namespace {

using namespace telhub::test;
using telhub::bikebus::lock_link;
using telhub::bikebus::McuFramer;
using telhub::bikebus::mcu_link;
using telhub::sim::bike::Bike;
using telhub::sim::bike::Bytes;
using telhub::sim::bike::from_hex;
using telhub::sim::bike::make_frame;
using telhub::sim::bike::make_mcu_frame;
using telhub::sim::bike::to_hex;

const uint8_t* u8(const Bytes& bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }
int len(const Bytes& bytes) { return static_cast<int>(bytes.size()); }

std::string compact(const Bytes& bytes) {
  std::string hex = to_hex(bytes);
  std::erase(hex, ' ');
  return hex;
}

battery_info_t battery() {
  battery_info_t b;
  get_battery_info_t(reinterpret_cast<uint8_t*>(&b));
  return b;
}

// The application's BLE callback: records the messages; the first one can
// be held until released.
struct Callback {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Bytes> messages;
  bool hold_first = false;
  bool released = false;
};
Callback g_callback;

int record_message(const uint8_t* data, int length) {
  std::unique_lock lock(g_callback.mutex);
  g_callback.messages.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  g_callback.cond.notify_all();
  if (g_callback.hold_first && g_callback.messages.size() == 1) {
    g_callback.cond.wait(lock, [] { return g_callback.released; });
  }
  return 1;
}
int no_event(const char*, const char*) { return 0; }

std::vector<Bytes> messages() {
  std::lock_guard lock(g_callback.mutex);
  return g_callback.messages;
}

// Both links up against the bike, pollers stopped, instant wire; the MCU
// has announced its MAC and the box has taken it.
class McuLink : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_sources_mutex);
      g_sources = Sources{};
    }
    {
      std::lock_guard lock(g_callback.mutex);
      g_callback.messages.clear();
      g_callback.hold_first = false;
      g_callback.released = false;
    }
    root_.write("/iot/conf/iot.ini", "[IotCfg]\n");
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
    bike_ = std::make_unique<Bike>(root_.root(), false);
    ASSERT_EQ(cmd("baud ttyHSL1 0"), "ok 0");
    ASSERT_EQ(cmd("baud ttyHSL2 0"), "ok 0");
    dev_opencpu_register(&dev_opencpu);
    const iot_cb callbacks{record_message, no_event};
    init_cb(&callbacks);
    opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
    opencpu_GD32_recv_register(dev_GD32_recv_handler);
    ASSERT_EQ(init_lock_usart(), 1);
    com_uart_read_thread_destroy();
    ASSERT_EQ(init_mcu_usart(), 1);
    ble_read_thread_destroy();
    sync_mcu();
    // The MCU announced its MAC when the box first spoke.
    ASSERT_TRUE(eventually([] { return battery().ble_mac[0] == 0xC8; }, 5s));
  }
  void TearDown() override {
    ble_read_thread_destroy();
    com_uart_read_thread_destroy();
    telhub::bikebus::stop_bt_thread();
    lock_link().stop();
    mcu_link().stop();
    lock_usart_CloseCom();
    CloseMCUCom();
    opencpu_GD32_recv_register(nullptr);
    opencpu_bluetooth_recv_register(nullptr);
    dev_opencpu_unregister();
    iniFileFree();
  }

  std::string cmd(const std::string& line) { return bike_->command(line); }
  std::string wait(const std::string& port, const std::string& prefix, int ms = 3000) {
    return cmd("wait " + port + " " + prefix + " " + std::to_string(ms));
  }
  // Everything the box wrote to the MCU so far has reached the bike.
  void sync_mcu() {
    const Bytes marker = make_frame(0x09, 0x06, 0x0001, "");
    ASSERT_EQ(write_com(u8(marker), len(marker)), len(marker));
    ASSERT_EQ(wait("ttyHSL2", "0209"), "ok " + to_hex(marker));
  }
  // Everything the MCU sent so far has been handled by the box: a main
  // battery report with a fresh value comes after it.
  void sync_box() {
    static uint8_t next = 0x40;
    const uint8_t value = ++next;
    ASSERT_EQ(cmd("send ttyHSL2 " + compact(make_frame(0x06, 0x07, 0xF404, Bytes(1, static_cast<char>(value))))), "ok");
    ASSERT_TRUE(eventually([&] { return battery().main_battery == value; }, 5s));
  }
  // The data of the box's answer to an app request.
  std::string app_data(const std::string& words) {
    const std::string answer = cmd("app " + words);
    const size_t at = answer.find("data=");
    return at == std::string::npos ? answer : answer.substr(at + 5);
  }

  WorkingRoot root_;
  std::unique_ptr<Bike> bike_;
};

TEST_F(McuLink, RecordStartsZeroAndTheTableHasItsRowsInOrder) {
  // Before any report but the MAC: zero, so bytes 46-47 of the telemetry
  // read 00 00 and the charging flag reads "not charging".
  const battery_info_t b = battery();
  EXPECT_EQ(b.voltage, 0);
  EXPECT_EQ(b.charging, 0);
  const std::vector<uint16_t> keys = {0xF403, 0xF401, 0xF400, 0xF41B, 0xF417, 0xF418, 0xF408, 0xF419, 0xF40B, 0xF409,
                                      0xF40A, 0xF40C, 0xF413, 0xF414, 0xF416, 0xF40D, 0xF402, 0xF404, 0xF41A};
  ASSERT_EQ(telhub::bikebus::ble_handle_item_count(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(telhub::bikebus::ble_handle_item_key(i), keys[i]) << i;
}

TEST_F(McuLink, PollerAsksThreeKeysFiveSecondsApartAndAChargingBatteryGetsItsStandby) {
  // Reports: one in range is kept, the others change nothing.
  const struct {
    const char* data;
    uint16_t voltage;
    uint8_t charging;
  } reports[] = {
      {"01 A4 01", 420, 1},  // kept
      {"01 A5 00", 420, 1},  // 421: out of range
      {"00 00 00", 420, 1},  // 0: out of range
      {"01 00", 420, 1},     // two data bytes: the charging byte is not there
      {"00 01 01", 1, 1},    // the lowest kept
  };
  for (const auto& r : reports) {
    const Bytes frame = make_frame(0x06, 0x07, 0xF402, from_hex(r.data));
    ASSERT_EQ(cmd("send ttyHSL2 " + compact(frame)), "ok");
    sync_box();
    EXPECT_EQ(battery().voltage, r.voltage) << r.data;
    EXPECT_EQ(battery().charging, r.charging) << r.data;
  }
  EXPECT_EQ(cmd("send ttyHSL2 02 06 07 02 F4 03 00 01 A4 01 65 6A 03"), "ok");
  sync_box();
  ASSERT_EQ(battery().voltage, 420);

  ASSERT_EQ(cmd("node 7 voltage 400 1"), "ok");
  {
    ManualSteadyClock clock;
    communication_with_ble();
    EXPECT_EQ(clock.elapsed(), 15s);
  }
  EXPECT_EQ(wait("ttyHSL2", "020706"), "ok 02 07 06 13 F4 00 00 3D B4 03");
  EXPECT_EQ(wait("ttyHSL2", "020706"), "ok 02 07 06 02 F4 00 00 2E D9 03");
  EXPECT_EQ(wait("ttyHSL2", "020706"), "ok 02 07 06 04 F4 00 00 B7 FE 03");
  EXPECT_EQ(wait("ttyHSL1", "020506"), "ok 02 05 06 33 F5 02 00 58 02 F4 6F 03");
  // The MCU's answers are in: version, 400 and charging, main battery.
  ASSERT_TRUE(eventually([] { return battery().voltage == 400; }, 5s));
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(battery().ble_version), 4), from_hex("01 02 03 04"));

  // Not charging: the pass ends without the standby command.
  ASSERT_EQ(cmd("send ttyHSL2 " + compact(make_frame(0x06, 0x07, 0xF402, from_hex("01 90 00")))), "ok");
  sync_box();
  ASSERT_EQ(cmd("answer 7 F402 silent"), "ok");
  {
    ManualSteadyClock clock;
    communication_with_ble();
  }
  EXPECT_EQ(wait("ttyHSL1", "020506", 500), "timeout");
}

TEST_F(McuLink, PollerThreadStopsAtOnce) {
  ble_read_thread_create();
  EXPECT_EQ(wait("ttyHSL2", "020706"), "ok 02 07 06 13 F4 00 00 3D B4 03");
  auto stopped = std::async(std::launch::async, [] { ble_read_thread_destroy(); });
  // Far inside the 5-s pause it was in.
  EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(wait("ttyHSL2", "020706", 5500), "timeout");
}

TEST_F(McuLink, AppRequestsAreAnsweredInBlePackages) {
  EXPECT_EQ(cmd("app F41B"), "ok 41 54 3E 00 05 10 02 04 06 1B F4 06 00 48 7A 65 6E 32 30 A5 13 03 0D 0A | "
                             "dst=04 src=06 key=F41B n=6 data=48 7A 65 6E 32 30");

  {
    std::lock_guard lock(g_sources_mutex);
    g_sources.sensor = gsensor_info_t{-1.5f, std::numeric_limits<float>::quiet_NaN(), 1e9f, 20.0f};
    g_sources.gps.longitude = 13.5;
    g_sources.gps.latitude = -52.25;
  }
  ASSERT_EQ(cmd("send ttyHSL2 " + compact(make_frame(0x06, 0x07, 0xF402, from_hex("01 9A 01")))), "ok");
  sync_box();
  const uint8_t status = battery().main_battery;
  const struct {
    const char* request;
    std::string data;
  } cases[] = {
      {"F418", "01 01 02 00"},
      {"F40D", "01 00 01 01"},
      {"F413", "01 02 03 04"},
      {"F414", "C8 2E 47 10 A0 5B"},
      {"F416", "01"},
      {"F419", "01"},
      {"F402", "9A 01"},  // 410, little-endian
      {"F41A", "01"},
      {"F404", to_hex(Bytes{static_cast<char>(status), '\0'})},
      {"F40B", "17"},
      {"F400", to_hex("861234567890123")},
      {"F417", to_hex("MQ41512345678")},
      {"F408", to_hex("89860012345678901234")},
      // -15000, NaN as 0, 1e13 kept at the largest int32.
      {"F40C", "68 C5 FF FF 00 00 00 00 FF FF FF 7F"},
      // 13500000 and -52250000.
      {"F40A", "60 FE CD 00 70 BA E2 FC"},
      {"F401 01", "01 00"},
      {"F401", "01 00"},
      {"F401 00", "00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_data(c.request), c.data) << c.request;

  // No IMEI: no answer.
  {
    std::lock_guard lock(g_sources_mutex);
    g_sources.imei = "12345";
  }
  EXPECT_EQ(cmd("app F400"), "timeout no answer");
}

TEST_F(McuLink, AppFramesForOtherNodesGoToTheLockLink) {
  EXPECT_EQ(cmd("send ttyHSL2 02 01 04 03 F1 02 00 21 01 52 24 03"), "ok");
  EXPECT_EQ(wait("ttyHSL1", "02010605F1"), "ok 02 01 06 05 F1 02 00 21 01 50 C9 03");
  // Any other key passes unchanged.
  const Bytes lock = make_frame(0x01, 0x04, 0x011A, from_hex("01 00"));
  EXPECT_EQ(cmd("send ttyHSL2 " + compact(lock)), "ok");
  EXPECT_EQ(wait("ttyHSL1", "0201041A"), "ok " + to_hex(lock));
}

// Each row reads only the data bytes the frame holds, whatever its length
// field says, and only the MCU's reports are stored.
TEST_F(McuLink, ShortAndForeignReportsChangeNothing) {
  const battery_info_t before = battery();
  const struct {
    uint16_t key;
    uint8_t src;
    const char* data;
  } cases[] = {
      {0xF413, 0x07, "09 09 09"},          // 3 of 4 version bytes
      {0xF414, 0x07, "09 09 09 09 09"},    // 5 of 6 MAC bytes
      {0xF413, 0x05, "09 09 09 09"},       // a version from the battery
      {0xF414, 0x01, "09 09 09 09 09 09"},  // a MAC from the motor
      {0xF404, 0x07, ""},                  // no status byte
      {0xF402, 0x07, "01 50"},             // no charging byte
  };
  for (const auto& c : cases) {
    // The length field claims 8 bytes more than the frame was given with.
    Bytes frame = make_frame(0x06, c.src, c.key, from_hex(c.data));
    frame[5] = static_cast<char>(frame[5] + 8);
    EXPECT_EQ(local_OpenCPU_frame(u8(frame), len(frame)), 1);
    const Bytes honest = make_frame(0x06, c.src, c.key, from_hex(c.data));
    EXPECT_EQ(dev_bluetooth_recv_handler(u8(honest), len(honest)), 1);
  }
  const battery_info_t after = battery();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  // An unknown key for the box: only logged.
  const Bytes unknown = make_frame(0x06, 0x04, 0xF4EE, "");
  EXPECT_EQ(dev_bluetooth_recv_handler(u8(unknown), len(unknown)), 1);
  EXPECT_EQ(dev_bluetooth_recv_handler(nullptr, 10), 0);
  EXPECT_EQ(dev_bluetooth_recv_handler(u8(unknown), 9), 0);
}

TEST_F(McuLink, AccPulseOnOffAndNothingForOtherCommands) {
  uint16_t out = 0xBEEF;
  {
    ManualSteadyClock clock;
    EXPECT_EQ(get_ctrl_ecu_info(u8(from_hex("01 00")), &out), 1);
    EXPECT_EQ(clock.elapsed(), 7s);
  }
  EXPECT_EQ(out, 1);
  const std::string reset = "ok 02 07 06 03 F4 02 00 01 00 EA F1 03";
  const std::string set = "ok 02 07 06 03 F4 02 00 00 00 DB C2 03";
  for (const std::string& frame : {reset, reset, set, set}) EXPECT_EQ(wait("ttyHSL2", "02070603"), frame);

  out = 0xBEEF;
  {
    ManualSteadyClock clock;
    EXPECT_EQ(get_ctrl_ecu_info(u8(from_hex("00 00")), &out), 1);
    EXPECT_EQ(clock.elapsed(), 1500ms);
  }
  EXPECT_EQ(out, 0);
  EXPECT_EQ(wait("ttyHSL2", "02070603"), reset);
  EXPECT_EQ(wait("ttyHSL2", "02070603"), set);

  // Another value: nothing sent, and the answer is a written 0, not
  // whatever the caller's buffer held.
  out = 0xBEEF;
  EXPECT_EQ(get_ctrl_ecu_info(u8(from_hex("07 00")), &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(wait("ttyHSL2", "02070603", 300), "timeout");
  EXPECT_TRUE(eventually([&] { return cmd("state").find("mcu.acc=0 mcu.acc_cmds=6") != std::string::npos; }, 3s))
      << cmd("state");
}

TEST_F(McuLink, ModuleControlFrames) {
  EXPECT_EQ(forward_date_lte2bt(u8(from_hex("AA BB CC")), 3), 1);
  EXPECT_EQ(wait("ttyHSL2", "5E"), "ok 5E 00 09 09 AA BB CC DD 32");
  const Bytes most(200, '\x11');
  EXPECT_EQ(sent2bt(u8(most), 200), 1);
  EXPECT_EQ(wait("ttyHSL2", "5E"), "ok " + to_hex(make_mcu_frame(0x09, most)));
  const Bytes too_much(201, '\x11');
  EXPECT_EQ(forward_date_lte2bt(u8(too_much), 201), 0);
  EXPECT_EQ(forward_date_lte2bt(nullptr, 3), 0);
  EXPECT_EQ(forward_date_lte2bt(u8(most), 0), 0);
  EXPECT_EQ(wait("ttyHSL2", "5E", 300), "timeout");

  ASSERT_EQ(cmd("node 7 link on"), "ok");
  EXPECT_EQ(disconnect_bt_device(), 1);
  EXPECT_EQ(wait("ttyHSL2", "5E"), "ok 5E 00 07 A2 01 AC A0");
  reboot_bt_device();
  EXPECT_EQ(wait("ttyHSL2", "5E"), "ok 5E 00 07 54 02 0D A7");
  EXPECT_EQ(get_bt_name_info(), 1);
  EXPECT_TRUE(eventually([&] { return cmd("state").find("mcu.reboots=1 mcu.disconnects=1 mcu.forwarded=2") !=
                                      std::string::npos; }, 3s)) << cmd("state");
  EXPECT_NE(cmd("state").find("mcu.link=off"), std::string::npos);

  // Device status: answered by the MCU with its kind, or not at all.
  EXPECT_EQ(mcu_device_status(6, 0), 1);
  EXPECT_EQ(wait("ttyHSL2", "5E"), "ok 5E 00 08 02 06 00 7E AD");
  ASSERT_EQ(cmd("node 7 status off"), "ok");
  EXPECT_EQ(mcu_device_status(3, 2), 0);

  // A port handed to the BLE update: nothing written.
  g_dfu_uart_status.store(1);
  EXPECT_EQ(disconnect_bt_device(), 0);
  g_dfu_uart_status.store(0);
}

TEST_F(McuLink, MacReadQueriesUntilAnswered) {
  // Start-up clears the record before it asks, so the quick answer stays.
  EXPECT_EQ(mcu_bt_init(), 1);
  EXPECT_EQ(wait("ttyHSL2", "5E"), "ok 5E 00 0D 0A 00 00 00 00 00 00 00 06 ED");
  // The answer is on its way back; once in, no read asks again.
  std::this_thread::sleep_for(300ms);
  uint8_t mac[6] = {};
  EXPECT_EQ(get_bt_mac_info(mac), 1);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(mac), 6), from_hex("C8 2E 47 10 A0 5B"));
  EXPECT_EQ(iot_get_bt_mac(mac), 1);
  EXPECT_EQ(wait("ttyHSL2", "5E", 300), "timeout") << "a known MAC is not asked for";

  // A silent module: three queries a second apart, then 0.
  ASSERT_EQ(cmd("node 7 mac silent"), "ok");
  EXPECT_EQ(mcu_bt_init(), 1);
  ASSERT_EQ(wait("ttyHSL2", "5E000D"), "ok 5E 00 0D 0A 00 00 00 00 00 00 00 06 ED");
  {
    ManualSteadyClock clock;
    EXPECT_EQ(get_bt_mac_info(mac), 0);
    EXPECT_EQ(clock.elapsed(), 3s);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wait("ttyHSL2", "5E000D").substr(0, 3), "ok ") << i;

  // An address beginning 00 00 00 is no address: asked again on every read.
  ASSERT_EQ(cmd("node 7 mac 00 00 00 11 22 33"), "ok");
  {
    ManualSteadyClock clock;
    EXPECT_EQ(get_bt_mac_info(mac), 0);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wait("ttyHSL2", "5E000D").substr(0, 3), "ok ") << i;

  // A reader waiting when the services close is woken, not left waiting on
  // a condition that is gone.
  ASSERT_EQ(cmd("node 7 mac silent"), "ok");
  auto reader = std::async(std::launch::async, [&] {
    uint8_t out[6];
    return get_bt_mac_info(out);
  });
  ASSERT_EQ(wait("ttyHSL2", "5E000D").substr(0, 3), "ok ");
  EXPECT_EQ(mcu_bt_deinit(), 1);
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0);
  EXPECT_EQ(wait("ttyHSL2", "5E000D", 300), "timeout") << "no query after the close";

  // Asked again after a new start, the module answers.
  ASSERT_EQ(cmd("node 7 mac C8 2E 47 10 A0 5B"), "ok");
  EXPECT_EQ(mcu_bt_init(), 1);
  EXPECT_EQ(get_bt_mac_info(mac), 1);
}

TEST_F(McuLink, MessageQueueKeepsFourInOrderWhileTheCallbackWorks) {
  {
    std::lock_guard lock(g_callback.mutex);
    g_callback.hold_first = true;
  }
  ASSERT_EQ(mcu_bt_init(), 1);
  // The phone's message through the MCU reaches the callback.
  ASSERT_EQ(cmd("node 7 phone 01 02"), "ok");
  ASSERT_TRUE(eventually([] { return messages().size() == 1; }, 5s));
  EXPECT_EQ(messages()[0], from_hex("01 02"));
  // The callback holds that one; five more come: four queued, one dropped.
  for (int i = 1; i <= 5; ++i) {
    const Bytes message(i == 2 ? 60 : 3, static_cast<char>(i));
    EXPECT_EQ(bt_msg_arrived_handle(u8(message), len(message)), 1);
  }
  {
    std::lock_guard lock(g_callback.mutex);
    g_callback.released = true;
  }
  g_callback.cond.notify_all();
  ASSERT_TRUE(eventually([] { return messages().size() == 5; }, 5s));
  const std::vector<Bytes> got = messages();
  EXPECT_EQ(got[1], Bytes(3, '\x01'));
  EXPECT_EQ(got[2], Bytes(47, '\x02')) << "60 bytes arrive as the 47 a slot holds";
  EXPECT_EQ(got[3], Bytes(3, '\x03'));
  EXPECT_EQ(got[4], Bytes(3, '\x04'));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(messages().size(), 5u) << "the fifth was dropped";

  // A burst while nothing blocks: every message, in order, none stranded.
  for (int i = 0; i < 4; ++i) bt_msg_arrived_handle(u8(Bytes(1, static_cast<char>(0x20 + i))), 1);
  ASSERT_TRUE(eventually([] { return messages().size() == 9; }, 5s));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(messages()[5 + i], Bytes(1, static_cast<char>(0x20 + i)));
}

TEST_F(McuLink, WatchdogArmsPingsAndDisarms) {
  {
    ManualSteadyClock clock;
    EXPECT_EQ(iot_ctl_mcu_watchdog(1), 1);
    EXPECT_EQ(clock.elapsed(), 700ms);
  }
  EXPECT_EQ(get_ping_status(), 1);
  for (const char* frame : {"ok 5E 00 09 FF A0 00 3C E3 53", "ok 5E 00 09 FF B1 00 3C E6 03",
                            "ok 5E 00 09 FF FF 00 3C F1 63", "ok 5E 00 09 FF FF 00 3C F1 63"}) {
    EXPECT_EQ(wait("ttyHSL2", "5E0009FF"), frame);
  }
  rp410_timer();
  EXPECT_EQ(wait("ttyHSL2", "5E0009FF"), "ok 5E 00 09 FF FF 00 3C F1 63");
  EXPECT_TRUE(eventually([&] { return cmd("state").find("mcu.wdt=armed mcu.wdt_timeout=60 mcu.pings=3 mcu.expiries=0") !=
                                      std::string::npos; }, 3s)) << cmd("state");

  EXPECT_EQ(iot_ctl_mcu_watchdog(0), 1);
  EXPECT_EQ(get_ping_status(), 0);
  EXPECT_EQ(wait("ttyHSL2", "5E0009FF"), "ok 5E 00 09 FF B0 00 01 F7 93");
  rp410_timer();
  EXPECT_EQ(wait("ttyHSL2", "5E0009FF", 300), "timeout");
  EXPECT_TRUE(eventually([&] { return cmd("state").find("mcu.wdt=off") != std::string::npos; }, 3s));

  // A disarm while the box arms waits for the arming and wins.
  auto arming = std::async(std::launch::async, [] { return iot_ctl_mcu_watchdog(1); });
  ASSERT_EQ(wait("ttyHSL2", "5E0009FF"), "ok 5E 00 09 FF A0 00 3C E3 53");
  EXPECT_EQ(iot_ctl_mcu_watchdog(0), 1);
  EXPECT_EQ(arming.get(), 1);
  EXPECT_EQ(get_ping_status(), 0);
  for (const char* frame : {"ok 5E 00 09 FF B1 00 3C E6 03", "ok 5E 00 09 FF FF 00 3C F1 63",
                            "ok 5E 00 09 FF FF 00 3C F1 63", "ok 5E 00 09 FF B0 00 01 F7 93"}) {
    EXPECT_EQ(wait("ttyHSL2", "5E0009FF"), frame);
  }

  // A port that cannot be written: arming says so.
  g_dfu_uart_status.store(1);
  {
    ManualSteadyClock clock;
    EXPECT_EQ(iot_ctl_mcu_watchdog(1), 0);
    EXPECT_EQ(iot_ctl_mcu_watchdog(0), 0);
  }
  g_dfu_uart_status.store(0);
}

TEST_F(McuLink, MainBatteryModeFromTheBackupRecord) {
  const struct {
    uint16_t value;
    uint8_t state;
    int main;
  } cases[] = {{0, 0, 1}, {0, 1, 1}, {3700, 0, 1}, {3700, 1, 0}, {3700, 2, 1}};
  for (const auto& c : cases) {
    mBakBatInfo.value.store(c.value);
    mBakBatInfo.state.store(c.state);
    EXPECT_EQ(iot_check_main_battery_mode(), c.main) << c.value << "/" << int(c.state);
  }
  mBakBatInfo.value.store(0);
  mBakBatInfo.state.store(0);
  EXPECT_EQ(init_rq410(), 1);
}

// The BLE update takes the port: the link neither reads nor writes it until
// it is given back.
TEST_F(McuLink, PortHandedToTheUpdateAndBack) {
  EXPECT_EQ(mcu_set_dfu_uart_status(1), 1);
  EXPECT_EQ(CloseMCUCom(), 1);
  EXPECT_FALSE(mcu_link().running());
  const Bytes frame = make_frame(0x06, 0x06, 0x0001, "");
  EXPECT_EQ(write_com(u8(frame), len(frame)), 0);
  // The update's own reader has the port alone: the MCU's bytes reach it.
  telhub::common::SerialPort dfu;
  ASSERT_EQ(dfu.open(root_.path("/dev/ttyHSL2"), {}), 0);
  ASSERT_EQ(cmd("send ttyHSL2 5E 00 07 B0 01 00 00"), "ok");
  uint8_t byte = 0;
  ASSERT_EQ(dfu.read_byte(&byte, 3s), 1);
  EXPECT_EQ(byte, 0x5E);
  dfu.close();

  EXPECT_EQ(OpenMCUCom(), 1);
  EXPECT_EQ(g_dfu_uart_status.load(), 0);
  EXPECT_TRUE(mcu_link().running());
  EXPECT_EQ(app_data("F41B"), "48 7A 65 6E 32 30");

  // Status 0 gives a closed port back too.
  EXPECT_EQ(mcu_set_dfu_uart_status(1), 1);
  CloseMCUCom();
  EXPECT_EQ(mcu_set_dfu_uart_status(0), 1);
  EXPECT_EQ(app_data("F418"), "01 01 02 00");
}

// Reports and readers at once: every copy is a whole record.
TEST_F(McuLink, ReadersRaceTheDispatcher) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const battery_info_t b = battery();
      if (b.voltage == 300) { EXPECT_EQ(b.charging, 1); }
      if (b.voltage == 301) { EXPECT_EQ(b.charging, 0); }
    }
  });
  for (int i = 0; i < 50; ++i) {
    const Bytes report = make_frame(0x06, 0x07, 0xF402, from_hex(i % 2 == 0 ? "01 2C 01" : "01 2D 00"));
    dev_bluetooth_recv_handler(u8(report), len(report));
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(battery().voltage, 301);
}

// The '^' frames and the bus frames of one byte stream.
TEST(McuFramer, CutsBothKindsAndFindsFramesInsideBadCandidates) {
  const Bytes bus = make_frame(0x06, 0x07, 0xF404, "\x01");
  const Bytes caret = make_mcu_frame(0x0A, from_hex("00 C8 2E 47 10 A0 5B"));
  Bytes bad_caret = caret;
  bad_caret.back() = static_cast<char>(bad_caret.back() ^ 1);
  const struct {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames;
    bool expire_at_end;
  } cases[] = {
      {"both kinds", bus + caret + bus, {bus, caret, bus}, false},
      {"garbage between", "\x11\x5E\x01" + caret + "\x02\x07" + bus, {caret, bus}, false},
      {"a bad CRC, then a good one", bad_caret + caret, {caret}, false},
      {"L below 6", from_hex("5E 00 05 01 02") + caret, {caret}, false},
      // A '^' start whose length swallows the frame after it: found once the
      // candidate is judged bad.
      {"a frame inside a long candidate", from_hex("5E 00 30 01") + caret + bus, {caret, bus}, true},
      {"a bus candidate cut by silence", from_hex("02 06 07 04 F4 40 00") + caret, {caret}, true},
  };
  for (const auto& c : cases) {
    McuFramer framer;
    std::vector<Bytes> got;
    const auto drain = [&] {
      for (auto event = framer.next(); event != McuFramer::Event::none; event = framer.next()) {
        if (event == McuFramer::Event::bad) continue;
        const auto f = framer.frame();
        got.emplace_back(reinterpret_cast<const char*>(f.data()), f.size());
      }
    };
    for (const char byte : c.stream) {
      framer.push(static_cast<uint8_t>(byte));
      drain();
    }
    while (c.expire_at_end && framer.pending() > 0) {
      framer.expire();
      drain();
    }
    EXPECT_EQ(got, c.frames) << c.name;
  }
}

TEST(McuFrame, BuilderMatchesTheWatchdogFrames) {
  uint8_t out[16];
  const uint8_t ping[3] = {0xFF, 0x00, 0x3C};
  ASSERT_EQ(telhub::bikebus::build_mcu_frame(out, 0xFF, ping), 9u);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(out), 9), from_hex("5E 00 09 FF FF 00 3C F1 63"));
  EXPECT_EQ(telhub::bikebus::build_mcu_frame(std::span<uint8_t>(out, 8), 0xFF, ping), 0u) << "too small";
}

}  // namespace
