// The ECU message set against the simulated bike: the poller's table and
// cadence, what each handler row stores and answers, the app relays, the
// lock and light commands with their ways to fail, and the record's readers
// racing the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bike/bike.hpp"
#include "bikebus/bus_link.hpp"
#include "bikebus/iotsdk_ecu.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "config/iot_config.hpp"
#include "core/dev_ops.hpp"
#include "sensors/gps_handle.hpp"
#include "sensors/sensor_handle.hpp"
#include "support/test_support.hpp"

namespace {

// What the box's other modules give the answers, set per case.
struct Sources {
  std::string imei = "861234567890123";
  std::string sn = "MQ41512345678";
  std::string iccid = "89860012345678901234";
  char csq = 23;
  int gps_result = 1;
  iot_gps_info_t gps{};
  int sensor_result = 1;
  gsensor_info_t sensor{};
  uint16_t battery_voltage = 415;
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

// Stand-ins for the modem, positioning, motion sensing and the MCU link.
extern "C" int get_imei(char* dst) noexcept { return copy_text(sources().imei, dst); }
extern "C" int get_sn(char* dst) noexcept { return copy_text(sources().sn, dst); }
extern "C" int get_iccid(char* dst) noexcept { return copy_text(sources().iccid, dst); }
extern "C" int get_lte_csq(char* out) noexcept {
  *out = sources().csq;
  return 1;
}
extern "C" int iot_get_gps_info(iot_gps_info_t* info) noexcept {
  const Sources s = sources();
  if (s.gps_result != 1) std::memset(info, 0x7F, sizeof *info);  // whatever a failed read leaves
  else *info = s.gps;
  return s.gps_result;
}
extern "C" int iot_get_gsensor_info(gsensor_info_t* info) noexcept {
  const Sources s = sources();
  *info = s.sensor;
  return s.sensor_result;
}
extern "C" int get_battery_info_t(uint8_t* dst) noexcept {
  std::memset(dst, 0, 15);
  const uint16_t voltage = sources().battery_voltage;
  std::memcpy(dst, &voltage, 2);
  return 1;
}

namespace {

using namespace telhub::test;
using telhub::bikebus::lock_link;
using telhub::bikebus::mcu_link;
using telhub::sim::bike::Bike;
using telhub::sim::bike::Bytes;
using telhub::sim::bike::from_hex;
using telhub::sim::bike::make_frame;
using telhub::sim::bike::to_hex;

const uint8_t* u8(const Bytes& bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }
int len(const Bytes& bytes) { return static_cast<int>(bytes.size()); }
Bytes bytes_of(const void* data, size_t count) { return Bytes(static_cast<const char*>(data), count); }
Bytes le16(unsigned v) { return Bytes{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
Bytes le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// Hex without blanks, as `wait` takes its prefix.
std::string compact(const Bytes& bytes) {
  std::string hex = to_hex(bytes);
  std::erase(hex, ' ');
  return hex;
}

mc_info_t record() {
  mc_info_t r;
  get_mc_info_t(&r);
  return r;
}
Bytes record_bytes() {
  const mc_info_t r = record();
  return bytes_of(&r, sizeof r);
}
uint8_t bits() {
  uint8_t b = 0;
  get_Bits_Field8_t(&b);
  return b;
}
void set_bits_to(uint8_t wanted) {
  telhub::bikebus::clear_field8_bits(0xFF);
  for (const auto& [mask, key] : {std::pair{BITS_FIELD8_MAIN_POWER, 0xF107}, {BITS_FIELD8_MOTOR_LOCKED, 0x011A},
                                  {BITS_FIELD8_LIGHT_ON, 0x0119}}) {
    if ((wanted & mask) == 0) continue;
    const Bytes on = make_frame(0x06, 0x01, static_cast<uint16_t>(key), key == 0xF107 ? "\x02" : "\x01");
    dev_GD32_recv_handler(u8(on), len(on));
  }
}

// The box's links up against the bike, pollers stopped, instant wire; the
// record and the bits as a fresh box has them.
class EcuLink : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_sources_mutex);
      g_sources = Sources{};
    }
    root_.write("/iot/conf/iot.ini", "[IotCfg]\n");
    ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
    bike_ = std::make_unique<Bike>(root_.root(), false);
    ASSERT_EQ(cmd("baud ttyHSL1 0"), "ok 0");
    ASSERT_EQ(cmd("baud ttyHSL2 0"), "ok 0");
    dev_opencpu_register(&dev_opencpu);
    ASSERT_EQ(init_mcu_usart(), 1);
    // The poller's first question stays unanswered; the bike has taken it
    // once a later frame has come through.
    ASSERT_EQ(cmd("node 1 silent on"), "ok");
    ASSERT_EQ(init_lock_usart(), 1);
    com_uart_read_thread_destroy();
    sync_bike();
    ASSERT_EQ(cmd("node 1 silent off"), "ok");
    telhub::bikebus::clear_field8_bits(0xFF);
    opencpu_GD32_recv_register(dev_GD32_recv_handler);
  }
  void TearDown() override {
    com_uart_read_thread_destroy();
    lock_link().stop();
    mcu_link().stop();
    lock_usart_CloseCom();
    CloseMCUCom();
    opencpu_GD32_recv_register(nullptr);
    dev_opencpu_unregister();
    iniFileFree();
  }

  std::string cmd(const std::string& line) { return bike_->command(line); }
  // The next unit from the box on a port starting with prefix.
  std::string wait(const std::string& port, const std::string& prefix, int ms = 3000) {
    return cmd("wait " + port + " " + prefix + " " + std::to_string(ms));
  }
  // Everything the box wrote so far has reached the bike.
  void sync_bike() {
    const Bytes marker = make_frame(0x09, 0x06, 0x0001, "");
    ASSERT_EQ(lock_write_com(u8(marker), len(marker)), len(marker));
    ASSERT_EQ(wait("ttyHSL1", "0209"), "ok " + to_hex(marker));
  }
  // A frame handled as the dispatcher hands it over.
  void receive(const Bytes& frame) { dev_GD32_recv_handler(u8(frame), len(frame)); }
  std::string state() { return cmd("state"); }
  // The bike's count of units from the box on the lock line.
  std::string received() {
    const std::string line = state();
    const size_t at = line.find("ttyHSL1.rx=");
    return line.substr(at, line.find(' ', at) - at);
  }

  WorkingRoot root_;
  std::unique_ptr<Bike> bike_;
};

TEST_F(EcuLink, TheRecordReadsAllOnesUntilAFrameComesAndTheTableHasItsRows) {
  // The link was started with nothing answered: whatever earlier cases
  // stored is gone.
  EXPECT_EQ(record_bytes(), Bytes(116, '\xFF'));
  EXPECT_EQ(bits(), 0);
  const uint16_t keys[] = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0101, 0x010D,
                           0x0117, 0x011B, 0x011C, 0x0120, 0x0121, 0x070A, 0x090B, 0x1002, 0xF105, 0xF106,
                           0xF107, 0x0711, 0x0710, 0x011A, 0x0119, 0xF400, 0xF401, 0xF41B, 0xF41C, 0xF417,
                           0xF418, 0xF408, 0xF419, 0xF40B, 0xF409, 0xF40A, 0xF40C, 0xF413, 0xF414, 0xF416,
                           0xF40D, 0xF402, 0xF504, 0xF505, 0xF506, 0xF507, 0xF508};
  ASSERT_EQ(telhub::bikebus::handle_item_count(), std::size(keys));
  for (size_t row = 0; row < std::size(keys); ++row) EXPECT_EQ(telhub::bikebus::handle_item_key(row), keys[row]) << row;
}

// One pass: the fifteen frames in table order, 500 ms apart on the steady
// clock; the bike's answers fill the record and the bits.
TEST_F(EcuLink, OnePollPassAsksInTableOrderAndFillsTheRecord) {
  const char* kTable[] = {
      "02 01 06 0D 01 00 00 83 88 03", "02 01 06 02 10 00 00 3E 28 03", "02 01 06 17 01 00 00 8F FB 03",
      "02 01 06 11 07 00 00 B6 6E 03", "02 01 06 10 07 00 00 02 18 03", "02 01 06 20 01 00 00 4B 86 03",
      "02 01 06 1A 01 00 00 09 C2 03", "02 01 06 19 01 00 00 D5 59 03", "02 01 06 06 F1 00 00 CE 75 03",
      "02 01 06 07 F1 00 00 7A 03 03", "02 05 06 04 F5 00 00 C7 42 03", "02 05 06 05 F5 00 00 73 34 03",
      "02 05 06 06 F5 00 00 AF AF 03", "02 05 06 07 F5 00 00 1B D9 03", "02 05 06 08 F5 00 00 F5 0D 03",
  };
  {
    ManualSteadyClock clock;
    GD_uart_read();
    EXPECT_EQ(clock.elapsed(), 15 * 500ms);
  }
  for (const char* frame : kTable) EXPECT_EQ(wait("ttyHSL1", "02"), std::string("ok ") + frame);
  EXPECT_EQ(wait("ttyHSL1", "02", 300), "timeout") << "one pass sends fifteen frames";

  // The still bike: odometer 0x12345, range 69, no error, no power, no
  // speed, support 3; 87 %, 40.83 V, no current, 25 degrees, 12.18 Ah.
  Bytes expected = from_hex("45230100 4500 00000000 0000 0000 0000 0000 03") + Bytes(6, '\xFF') +
                   from_hex("57 F30F 0000 19 C204") + Bytes(116 - 33, '\xFF');
  ASSERT_TRUE(eventually([&] { return record_bytes() == expected; }, 5s)) << to_hex(record_bytes());
  EXPECT_EQ(bits(), BITS_FIELD8_MAIN_POWER) << "unlocked, light off, main power on";
}

TEST_F(EcuLink, ThePollerStopsBetweenFramesAndStartsAgainAtTheTop) {
  const std::string odo = "ok 02 01 06 0D 01 00 00 83 88 03";
  ASSERT_EQ(com_uart_read_thread_create(), 0);
  EXPECT_EQ(wait("ttyHSL1", "02"), odo);
  EXPECT_EQ(wait("ttyHSL1", "02"), "ok 02 01 06 02 10 00 00 3E 28 03");
  ASSERT_EQ(com_uart_read_thread_destroy(), 0);
  sync_bike();
  const std::string before = received();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(received(), before) << "a stopped poller sent something";
  ASSERT_EQ(com_uart_read_thread_create(), 0);
  EXPECT_EQ(wait("ttyHSL1", "02"), odo) << "a new pass begins with the first frame";
  ASSERT_EQ(com_uart_read_thread_destroy(), 0);
  sync_bike();
  const std::string log = read_file(cmd("log ttyHSL1"));
  EXPECT_EQ(log.find("garbage"), std::string::npos) << "a frame was cut:\n" << log;
}

// Each stored value from its key, and nothing else of the record touched.
TEST_F(EcuLink, EachValueRowStoresItsFieldAndNothingElse) {
  struct Case {
    const char* name;
    Bytes frame;
    size_t offset;
    Bytes stored;
  };
  const Case cases[] = {
      {"odo", from_hex("02 06 01 0D 01 04 00 45 23 01 00 7F AF 03"), 0, from_hex("45 23 01 00")},
      {"range 123456789 / 10000", make_frame(0x06, 0x01, 0x0120, le32(123456789)), 4, le16(12345)},
      {"range past 16 bits", make_frame(0x06, 0x01, 0x0120, le32(0xFFFFFFF0u)), 4, le16(0xFFFF)},
      {"error, zero-extended", make_frame(0x06, 0x01, 0x1002, from_hex("34 12 EE EE")), 6, le32(0x1234)},
      {"motor power", make_frame(0x06, 0x01, 0x0711, le16(0x0110)), 10, le16(0x0110)},
      {"rider power", make_frame(0x06, 0x01, 0x0710, le16(0x0020)), 12, le16(0x0020)},
      {"speed and cadence", make_frame(0x06, 0x01, 0xF106, from_hex("00 00 C0 3E 00 4B")), 14,
       le16(251) + le16(75)},
      {"support level", make_frame(0x06, 0x01, 0x0117, "\x04"), 18, "\x04"},
      {"state of charge", make_frame(0x06, 0x05, 0xF507, "\x57"), 25, "\x57"},
      {"pack voltage", make_frame(0x06, 0x05, 0xF505, le16(4083)), 26, le16(4083)},
      {"current, signed", make_frame(0x06, 0x05, 0xF506, le16(0xFF9C)), 28, le16(0xFF9C)},
      {"temperature 253 / 10", from_hex("02 06 05 04 F5 02 00 FD 00 07 5A 03"), 30, "\x19"},
      {"temperature past a byte", make_frame(0x06, 0x05, 0xF504, le16(9000)), 30, "\xFF"},
      {"capacity", make_frame(0x06, 0x05, 0xF508, le16(1218)), 31, le16(1218)},
      {"serial number", make_frame(0x06, 0x01, 0x0004, "TVMC2022A000000000000042"), 34, "TVMC2022A000000000000042"},
      {"software version", make_frame(0x06, 0x01, 0x0002, from_hex("01 00 02 00")), 58, from_hex("01 00 02 00")},
      {"boot version, nobody waiting", make_frame(0x06, 0x01, 0x0003, from_hex("02 00 00 00")), 62,
       from_hex("02 00 00 00")},
  };
  for (const Case& c : cases) {
    clear_mc_info_t();
    receive(c.frame);
    Bytes expected(116, '\xFF');
    expected.replace(c.offset, c.stored.size(), c.stored);
    EXPECT_EQ(to_hex(record_bytes()), to_hex(expected)) << c.name;
  }
  // Another node's identity is not the motor controller's.
  clear_mc_info_t();
  receive(make_frame(0x06, 0x03, 0x0004, "TVHD62A00000000000000007"));
  receive(make_frame(0x06, 0x03, 0x0002, from_hex("03 00 01 00")));
  EXPECT_EQ(record_bytes(), Bytes(116, '\xFF'));
}

TEST_F(EcuLink, StatusBitsFollowTheirKeys) {
  struct Step {
    uint16_t key;
    const char* data;
    uint8_t bits_after;
  };
  const Step steps[] = {
      {0xF107, "01", 0x00}, {0xF107, "02", 0x01}, {0xF107, "01", 0x01}, {0xF107, "07", 0x01},
      {0x011A, "01", 0x03}, {0x0119, "03", 0x0B}, {0x011A, "02", 0x09}, {0xF107, "00", 0x08},
      {0x0119, "00", 0x00},
  };
  for (const Step& s : steps) {
    receive(make_frame(0x06, 0x01, s.key, from_hex(s.data)));
    EXPECT_EQ(bits(), s.bits_after) << std::hex << s.key << " " << s.data;
  }
}

// A frame shorter than its row reads, in a slot whose bytes behind it are
// stale: logged and ignored, nothing stored, nothing relayed or answered.
TEST_F(EcuLink, AFrameShorterThanItsRowReadsIsIgnored) {
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case cases[] = {
      {"serial number of 23", make_frame(0x06, 0x01, 0x0004, Bytes(23, 'S'))},
      {"odo of 3", make_frame(0x06, 0x01, 0x010D, "\x01\x02\x03")},
      {"range of 3", make_frame(0x06, 0x01, 0x0120, "\x01\x02\x03")},
      {"error of 1", make_frame(0x06, 0x01, 0x1002, "\x01")},
      {"support level of 0", make_frame(0x06, 0x01, 0x0117, "")},
      {"speed and cadence of 5", make_frame(0x06, 0x01, 0xF106, Bytes(5, '\x11'))},
      {"app status of 8", make_frame(0x04, 0x01, 0xF106, Bytes(8, '\x11'))},
      {"app control of 1", make_frame(0x06, 0x01, 0xF105, "\x25")},
      {"main power of 0", make_frame(0x06, 0x01, 0xF107, "")},
      {"lock reply of 0", make_frame(0x02, 0x01, 0x011A, "")},
      {"light reply of 0", make_frame(0x06, 0x01, 0x0119, "")},
      {"temperature of 1", make_frame(0x06, 0x05, 0xF504, "\x01")},
      {"charge of 0", make_frame(0x06, 0x05, 0xF507, "")},
      {"capacity of 1", make_frame(0x06, 0x05, 0xF508, "\x01")},
      {"working mode, length says 1, frame holds 0", make_frame(0x06, 0x03, 0xF401, "")},
  };
  for (const Case& c : cases) {
    uint8_t slot[256];
    std::memset(slot, 0xAB, sizeof slot);
    std::memcpy(slot, c.frame.data(), c.frame.size());
    int length = len(c.frame);
    if (std::string(c.name).starts_with("working mode")) {
      slot[5] = 1;  // the length field claims a byte the frame does not bring
    }
    clear_mc_info_t();
    dev_GD32_recv_handler(slot, length);
    EXPECT_EQ(record_bytes(), Bytes(116, '\xFF')) << c.name;
    EXPECT_EQ(bits(), 0) << c.name;
  }
  // The frame for the app goes to it as it is (the lock link passes every
  // such frame on); its relay does not.
  const Bytes for_app = make_frame(0x04, 0x01, 0xF106, Bytes(8, '\x11'));
  EXPECT_EQ(wait("ttyHSL2", "41543E"), "ok " + to_hex(Bytes("AT>") + from_hex("00 05 12") + for_app + "\r\n"));
  EXPECT_EQ(wait("ttyHSL2", "41543E", 300), "timeout") << "something was relayed";
  EXPECT_EQ(wait("ttyHSL1", "02", 300), "timeout") << "something was answered";
}

TEST_F(EcuLink, DisplayControlIsRelayedToTheAppWithItsOwnLengthAndEnd) {
  ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(make_frame(0x06, 0x01, 0xF105, from_hex("25 01 00 00")))), "ok");
  EXPECT_EQ(wait("ttyHSL2", "41543E"), "ok 41 54 3E 00 05 0E 02 04 03 03 F1 04 00 35 00 00 00 C9 A8 03 0D 0A");
  // Two data bytes are enough; the app still gets four, and its own end byte.
  receive(make_frame(0x06, 0x01, 0xF105, from_hex("2F 00")));
  EXPECT_EQ(wait("ttyHSL2", "41543E"),
            "ok " + to_hex(Bytes("AT>") + from_hex("00 05 0E") + make_frame(0x04, 0x03, 0xF103, from_hex("1F 00 00 00")) +
                           "\r\n"));
}

TEST_F(EcuLink, DisplayStatusToTheAppIsRelayedAsItsStatusFrame) {
  // The controller's nine data bytes: the app gets the frame itself and its
  // own twenty-byte status frame, data length 10, end 03.
  const Bytes status = make_frame(0x04, 0x01, 0xF106, from_hex("D7 11 C4 3E 22 4B 03 07 C5"));
  ASSERT_EQ(status.size(), 19u);
  ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(status)), "ok");
  EXPECT_EQ(wait("ttyHSL2", "41543E"), "ok " + to_hex(Bytes("AT>") + from_hex("00 05 13") + status + "\r\n"));
  const Bytes relayed = make_frame(0x04, 0x03, 0xF104, from_hex("45 00 C4 3E 57 4B 03 03 00 00"));
  ASSERT_EQ(relayed.size(), 20u);
  EXPECT_EQ(wait("ttyHSL2", "41543E"), "ok " + to_hex(Bytes("AT>") + from_hex("00 05 14") + relayed + "\r\n"));
  // The app asking the motor controller itself: its answer comes to node 4.
  const Bytes ask = make_frame(0x01, 0x04, 0xF106, "");
  ASSERT_EQ(lock_write_com(u8(ask), len(ask)), len(ask));
  EXPECT_EQ(wait("ttyHSL2", "41543E00051302040106F1").substr(0, 3), "ok ");
  EXPECT_EQ(wait("ttyHSL2", "41543E00051402040304F1"),
            "ok " + to_hex(Bytes("AT>") + from_hex("00 05 14") +
                           make_frame(0x04, 0x03, 0xF104, from_hex("45 00 00 00 57 00 03 00 00 00")) + "\r\n"));
}

// The bike asks the box: each key's answer, from the display to the box and
// back with the nodes swapped; a missing source gives no answer.
TEST_F(EcuLink, InformationRequestsAreAnswered) {
  struct Case {
    const char* name;
    uint16_t key;
    Bytes request_data;
    std::function<void(Sources&)> given;
    std::optional<Bytes> answer;
  };
  const auto none = [](Sources&) {};
  const Case cases[] = {
      {"IMEI", 0xF400, "", none, Bytes("861234567890123")},
      {"short IMEI", 0xF400, "", [](Sources& s) { s.imei = "123456789"; }, std::nullopt},
      {"serial number", 0xF417, "", none, Bytes("MQ41512345678")},
      {"short serial number", 0xF417, "", [](Sources& s) { s.sn = "1234"; }, std::nullopt},
      {"ICCID", 0xF408, "", none, Bytes("89860012345678901234")},
      {"short ICCID", 0xF408, "", [](Sources& s) { s.iccid = "8986"; }, std::nullopt},
      {"app version", 0xF418, "", none, from_hex("00 02 01 01")},
      {"BLE app version", 0xF413, "", none, from_hex("00 02 01 01")},
      {"GD app version", 0xF40D, "", none, from_hex("00 02 01 01")},
      {"LTE network", 0xF419, "", none, from_hex("01")},
      {"BLE connected", 0xF416, "", none, from_hex("01")},
      {"BLE MAC", 0xF414, "", none, bytes_of(telhub::bikebus::kBleMacAnswer, 6)},
      {"CSQ", 0xF40B, "", none, from_hex("17")},
      {"GPS signal, low 16 bits", 0xF409, "", [](Sources& s) { s.gps.snr = 0x12345; }, le16(0x2345)},
      {"GPS signal, failed read", 0xF409, "", [](Sources& s) { s.gps_result = 0; }, le16(0)},
      {"position", 0xF40A, "",
       [](Sources& s) {
         s.gps.longitude = 113.9123456;
         s.gps.latitude = -22.5431234;
       },
       le32(113912345) + le32(static_cast<uint32_t>(-22543123))},
      {"position, failed read", 0xF40A, "", [](Sources& s) { s.gps_result = 0; }, Bytes(8, '\0')},
      {"position, NaN and past int32", 0xF40A, "",
       [](Sources& s) {
         s.gps.longitude = std::nan("");
         s.gps.latitude = -3000.0;
       },
       le32(0) + le32(0x80000000u)},
      {"gyroscope, negative gives 0", 0xF40C, "",
       [](Sources& s) { s.sensor = {-0.5f, 0.25f, 1.5f, 30.0f}; }, le32(0) + le32(2500) + le32(15000)},
      {"gyroscope, NaN, huge and -inf", 0xF40C, "",
       [](Sources& s) { s.sensor = {std::nanf(""), 1e9f, -std::numeric_limits<float>::infinity(), 0.0f}; },
       le32(0) + le32(0xFFFFFFFFu) + le32(0)},
      {"gyroscope, failed read", 0xF40C, "",
       [](Sources& s) {
         s.sensor = {1.0f, 1.0f, 1.0f, 1.0f};
         s.sensor_result = 0;
       },
       Bytes(12, '\0')},
      {"battery voltage", 0xF402, "", none, le16(415)},
      {"model", 0xF41B, "", none, Bytes("Hzen20")},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(g_sources_mutex);
      g_sources = Sources{};
      c.given(g_sources);
    }
    ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(make_frame(0x06, 0x03, c.key, c.request_data))), "ok");
    const std::string prefix = compact(make_frame(0x03, 0x06, c.key, "").substr(0, 5));
    if (c.answer) {
      EXPECT_EQ(wait("ttyHSL1", prefix), "ok " + to_hex(make_frame(0x03, 0x06, c.key, *c.answer))) << c.name;
    } else {
      EXPECT_EQ(wait("ttyHSL1", prefix, 300), "timeout") << c.name;
    }
  }
}

// Working mode: a request with data stores it as 0 or 1 and echoes the byte;
// one without reads it.
TEST_F(EcuLink, WorkingModeIsStoredAsABooleanAndEchoed) {
  struct Step {
    const char* data;
    const char* answer;
    int stored;
  };
  const Step steps[] = {{"05", "05 00", 1}, {"", "01 00", 1}, {"00", "00 00", 0}, {"", "00 00", 0}};
  for (const Step& s : steps) {
    ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(make_frame(0x06, 0x03, 0xF401, from_hex(s.data)))), "ok");
    EXPECT_EQ(wait("ttyHSL1", "02030601F4"), "ok " + to_hex(make_frame(0x03, 0x06, 0xF401, from_hex(s.answer))))
        << s.data;
    EXPECT_EQ(get_workingMode(), s.stored) << s.data;
  }
}

struct Command {
  const char* name;
  int (*run)(const uint8_t* cmd, uint16_t* out) noexcept;
  uint16_t key;
  Bytes body;
  uint8_t bits;       // lock and light bits afterwards
  const char* state;  // in the bike's state line afterwards
};

// Lock and light through the motor controller, answering at once.
TEST_F(EcuLink, LockAndLightCommandsTurnTheMotorControllersState) {
  const Command commands[] = {
      {"lock", get_ctrl_lock_info, 0x011A, from_hex("01 00"), BITS_FIELD8_MOTOR_LOCKED, "bike.locked=1"},
      {"light on", get_ctrl_light_info, 0x0119, from_hex("01 00"), BITS_FIELD8_MOTOR_LOCKED | BITS_FIELD8_LIGHT_ON,
       "bike.light=1"},
      {"unlock", get_ctrl_lock_info, 0x011A, from_hex("00 00"), BITS_FIELD8_LIGHT_ON, "bike.locked=0"},
      {"light off", get_ctrl_light_info, 0x0119, from_hex("00 00"), 0, "bike.light=0"},
  };
  for (const Command& c : commands) {
    uint16_t out = 7;
    EXPECT_EQ(c.run(u8(c.body), &out), 11) << c.name;
    EXPECT_EQ(out, 1) << c.name;
    EXPECT_EQ(wait("ttyHSL1", "020102"), "ok " + to_hex(make_frame(0x01, 0x02, c.key, c.body))) << c.name;
    EXPECT_EQ(bits() & (BITS_FIELD8_MOTOR_LOCKED | BITS_FIELD8_LIGHT_ON), c.bits) << c.name;
    EXPECT_NE(state().find(c.state), std::string::npos) << c.name << ": " << state();
  }
  EXPECT_EQ(to_hex(make_frame(0x01, 0x02, 0x011A, from_hex("01 00"))), "02 01 02 1A 01 02 00 01 00 80 FE 03");
  EXPECT_EQ(to_hex(make_frame(0x01, 0x02, 0x0119, from_hex("01 00"))), "02 01 02 19 01 02 00 01 00 60 30 03");
  // A value the motor refuses: it answers its state, three times, never confirming.
  uint16_t out = 7;
  EXPECT_EQ(get_ctrl_lock_info(u8(from_hex("02 00")), &out), 11);
  EXPECT_EQ(out, 0);
  const std::string refused = "ok " + to_hex(make_frame(0x01, 0x02, 0x011A, from_hex("02 00")));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wait("ttyHSL1", "020102"), refused) << "try " << i;
  EXPECT_EQ(wait("ttyHSL1", "020102", 300), "timeout");
  EXPECT_EQ(get_ctrl_lock_info(nullptr, &out), 0);
  EXPECT_EQ(out, 0);
}

TEST_F(EcuLink, ASilentMotorControllerIsAskedThreeTimesTwoSecondsApart) {
  ASSERT_EQ(cmd("node 1 silent on"), "ok");
  uint16_t out = 7;
  {
    ManualSteadyClock clock;
    EXPECT_EQ(get_ctrl_lock_info(u8(from_hex("01 00")), &out), 0);
    EXPECT_EQ(clock.elapsed(), 6s);
  }
  EXPECT_EQ(out, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(wait("ttyHSL1", "020102"), "ok 02 01 02 1A 01 02 00 01 00 80 FE 03") << "try " << i;
  }
  EXPECT_EQ(wait("ttyHSL1", "020102", 300), "timeout");
}

// Unasked frames to the box's control address while a command waits never
// confirm it, even when their first data byte is the command's.
TEST_F(EcuLink, StrayFramesDuringACommandDoNotConfirmIt) {
  ASSERT_EQ(cmd("answer 1 011A 00"), "ok");  // the motor controller says "unlocked" each time
  const Bytes strays[] = {
      from_hex("02 02 01 03 00 01 00 01 4E 1D 03"),    // a boot version
      make_frame(0x02, 0x01, 0xF107, "\x01"),          // main power
      make_frame(0x02, 0x01, 0x011A, ""),              // a lock reply without data
      make_frame(0x02, 0x03, 0x011A, "\x01"),          // the display's
  };
  for (const Bytes& stray : strays) {
    ASSERT_EQ(cmd("node 1 stray " + to_hex(stray)), "ok");
    uint16_t out = 7;
    EXPECT_EQ(get_ctrl_lock_info(u8(from_hex("01 00")), &out), 11) << to_hex(stray);
    EXPECT_EQ(out, 0) << to_hex(stray);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(wait("ttyHSL1", "0201021A01").substr(0, 3), "ok ");
  }
}

// A reply to the wrong node is not the command's; the next try's right one is.
TEST_F(EcuLink, AReplyToTheWrongNodeIsNotTaken) {
  ASSERT_EQ(cmd("node 1 to 6"), "ok");
  uint16_t out = 7;
  auto pending = std::async(std::launch::async, [&] { return get_ctrl_lock_info(u8(from_hex("01 00")), &out); });
  // The wrong-node reply came (its lock bit is kept) and the command still waits.
  ASSERT_TRUE(eventually([] { return (bits() & BITS_FIELD8_MOTOR_LOCKED) != 0; }, 3s));
  EXPECT_TRUE(lock_link().request().waiting());
  ASSERT_EQ(cmd("node 1 to asker"), "ok");
  EXPECT_EQ(pending.get(), 11);
  EXPECT_EQ(out, 1);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(wait("ttyHSL1", "0201021A01").substr(0, 3), "ok ") << "try " << i;
  EXPECT_EQ(wait("ttyHSL1", "0201021A01", 300), "timeout");
}

// Replies that come after the last try change the bit but complete nothing.
TEST_F(EcuLink, RepliesAfterTheLastTryAreUnasked) {
  ASSERT_EQ(cmd("node 1 late 300"), "ok");
  uint16_t out = 7;
  {
    ManualSteadyClock clock;
    EXPECT_EQ(get_ctrl_light_info(u8(from_hex("01 00")), &out), 0);
  }
  EXPECT_EQ(out, 0);
  ASSERT_TRUE(eventually([&] { return state().find("ttyHSL1.tx=3") != std::string::npos; }, 5s)) << state();
  // The box takes frames in order: once a later one is handled, so are the
  // three replies.
  ASSERT_EQ(cmd("send ttyHSL1 " + to_hex(make_frame(0x06, 0x01, 0xF107, "\x02"))), "ok");
  ASSERT_TRUE(eventually([] { return (bits() & BITS_FIELD8_MAIN_POWER) != 0; }, 3s));
  EXPECT_NE(bits() & BITS_FIELD8_LIGHT_ON, 0);
  ASSERT_EQ(cmd("node 1 late 0"), "ok");
  EXPECT_EQ(get_ctrl_light_info(u8(from_hex("00 00")), &out), 11);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(bits() & BITS_FIELD8_LIGHT_ON, 0);
}

// Telemetry reads the bits and clears what it reported: a bit set between
// the read and the clear is kept for the next report.
TEST_F(EcuLink, ClearingReportedBitsKeepsOneSetInBetween) {
  set_bits_to(BITS_FIELD8_MOTOR_LOCKED);
  uint8_t reported = 0;
  ASSERT_EQ(get_Bits_Field8_t(&reported), 1);
  EXPECT_EQ(reported, BITS_FIELD8_MOTOR_LOCKED);
  receive(make_frame(0x06, 0x01, 0x0119, "\x01"));
  telhub::bikebus::clear_field8_bits(reported);
  EXPECT_EQ(bits(), BITS_FIELD8_LIGHT_ON);
  // The exported clear clears what the last read returned, the same way.
  receive(make_frame(0x06, 0x01, 0xF107, "\x02"));
  get_Bits_Field8_t(&reported);
  receive(make_frame(0x06, 0x01, 0x011A, "\x01"));
  // A reader that only looks (the motion loop) does not change what is cleared.
  EXPECT_EQ(telhub::bikebus::peek_field8_bits() & BITS_FIELD8_MOTOR_LOCKED, BITS_FIELD8_MOTOR_LOCKED);
  clear_Bits_Field8_t();
  EXPECT_EQ(bits(), BITS_FIELD8_MOTOR_LOCKED);
  EXPECT_EQ(get_Bits_Field8_t(nullptr), 0);
  EXPECT_EQ(get_mc_info_t(nullptr), 0);
}

// Readers copy the record and the bits while the dispatcher writes them:
// every copy holds values as the frames carried them, never a mix.
TEST_F(EcuLink, ReadersNeverSeeAHalfWrittenRecord) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const mc_info_t r = record();
      const bool odo_ok =
          r.odo == 0xFFFFFFFFu || r.odo == 0x11111111u || r.odo == 0x22222222u || r.odo == 0x33333333u;
      const bool speed_ok = (r.BikeSpeed == 0xFFFF && r.Candence == 0xFFFF) || (r.BikeSpeed == 0 && r.Candence == 0) ||
                            (r.BikeSpeed == 0x3FF && r.Candence == 0xFF);
      if (!odo_ok || !speed_ok) ++torn;
      uint8_t b = 0;
      get_Bits_Field8_t(&b);
      telhub::bikebus::clear_field8_bits(b);
    }
  });
  std::string burst;
  for (int i = 0; i < 100; ++i) {
    burst += to_hex(make_frame(0x06, 0x01, 0x010D, i % 2 ? "\x11\x11\x11\x11" : "\x22\x22\x22\x22"));
    burst += to_hex(make_frame(0x06, 0x01, 0xF106, i % 2 ? Bytes(6, '\0') : from_hex("00 00 C0 FF 00 FF")));
    burst += to_hex(make_frame(0x06, 0x01, 0x011A, i % 2 ? "\x01" : "\x00"));
  }
  burst += to_hex(make_frame(0x06, 0x01, 0x010D, "\x33\x33\x33\x33"));
  ASSERT_EQ(cmd("send ttyHSL1 " + burst), "ok");
  EXPECT_TRUE(eventually([] { return record().odo == 0x33333333u; }, 10s));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(EcuTorva, ValuesLandAtTheirOffsets) {
  ASSERT_EQ(init_torva_ecu(), 1);
  torva_info_t info;
  ASSERT_EQ(iot_get_torva_info(&info), 1);
  EXPECT_EQ(bytes_of(&info, sizeof info), Bytes(28, '\0'));
  struct Case {
    uint16_t key;
    uint32_t value;
    size_t offset;
    Bytes stored;
  };
  const Case cases[] = {
      {0x0008, 0x01020304, 0, le32(0x01020304)}, {0x010D, 0x12345, 4, le32(0x12345)},
      {0x0120, 0xA0B0C0D0, 8, le32(0xA0B0C0D0)}, {0x0117, 3, 12, le16(3)},
      {0x011A, 1, 14, le16(1)},                  {0x011B, 0x7FFF, 16, le16(0x7FFF)},
      {0x011C, 2, 18, le16(2)},                  {0x0121, 0x10005, 20, le16(5)},
      {0x070A, 88, 22, le16(88)},                {0x090B, 0xFFFF, 24, le16(0xFFFF)},
      {0x1002, 0x1234, 26, le16(0x1234)},
  };
  Bytes expected(28, '\0');
  for (const Case& c : cases) {
    const torva_msg_t msg{c.key, 0, c.value};
    EXPECT_EQ(torva_handle_data(&msg, sizeof msg), 1) << std::hex << c.key;
    expected.replace(c.offset, c.stored.size(), c.stored);
    iot_get_torva_info(&info);
    EXPECT_EQ(to_hex(bytes_of(&info, sizeof info)), to_hex(expected)) << std::hex << c.key;
  }
  const torva_msg_t unknown{0xF105, 0, 5};
  EXPECT_EQ(torva_handle_data(&unknown, sizeof unknown), 1);
  EXPECT_EQ(torva_handle_data(&unknown, sizeof unknown - 1), 0);
  EXPECT_EQ(torva_handle_data(nullptr, sizeof unknown), 0);
  EXPECT_EQ(handle_torva_ui32_msg(&unknown, 25), 0) << "past the record";
  EXPECT_EQ(handle_torva_ui16_msg(&unknown, -1), 0);
  iot_get_torva_info(&info);
  EXPECT_EQ(to_hex(bytes_of(&info, sizeof info)), to_hex(expected));
  EXPECT_EQ(iot_get_torva_info(nullptr), 0);
  ASSERT_EQ(init_torva_ecu(), 1);
  iot_get_torva_info(&info);
  EXPECT_EQ(bytes_of(&info, sizeof info), Bytes(28, '\0'));
}

TEST(EcuHooks, HooksForOtherModelsDoNothing) {
  set_foc_ota(1);
  call_reload_battery_from_foc();
  set_helix_r7_moving_lock();
  set_helix_r7_moving_unlock();
  EXPECT_EQ(get_foc_ota(), 0);
  EXPECT_EQ(helix_r7_ecu_get_lock_status(), 0);
  EXPECT_EQ(init_torva_display(), 1);
  EXPECT_EQ(init_torva_lock(), 1);
  const Bytes frame = make_frame(0x06, 0x01, 0x010D, "\x01\x02\x03\x04");
  EXPECT_EQ(dev_ECU_recv_handler(u8(frame), len(frame)), 0);
}

}  // namespace
