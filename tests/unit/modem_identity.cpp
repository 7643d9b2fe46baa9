// The ICCID as the SIM gives it (a stand-in for the SDK's read, so that any
// length can be served), its packed form, and the serial-number file built
// from the ICCID, the module's serial number from the modem peer, the IMEI
// and the BLE MAC.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "modem/lte_handle.hpp"
#include "unit/zv_fixture.hpp"

// Stand-ins: the SIM's ICCID and the BLE module's MAC, as a test sets them.
std::optional<std::string> g_iccid;
std::optional<std::array<uint8_t, 6>> g_mac;
extern "C" int ZV_SIM_GetICCID(char* iccid, int len) noexcept {
  if (iccid == nullptr || len < 1) return -1;
  std::memset(iccid, 0, static_cast<size_t>(len));
  if (!g_iccid) return -1;
  std::strncpy(iccid, g_iccid->c_str(), static_cast<size_t>(len) - 1);
  return 0;
}
extern "C" int iot_get_bt_mac(uint8_t* mac) noexcept {
  if (!g_mac) return 0;
  std::memcpy(mac, g_mac->data(), 6);
  return 1;
}

namespace {

using namespace telhub::test;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class Identity : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    g_iccid.reset();
    g_mac.reset();
  }
};

TEST_F(Identity, IccidOfElevenToTwentyNineCharacters) {
  struct Case {
    std::optional<std::string> sim;
    int length;
  } cases[] = {
      {"89860012345678901234", 20},
      {"8986112233445566778", 19},
      {std::string(11, '8'), 11},
      {std::string(10, '8'), 0},
      {std::string(29, '8'), 29},
      {std::string(30, '8'), 0},
      {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    g_iccid = c.sim;
    char out[32] = "untouched";
    EXPECT_EQ(get_iccid(out), c.length) << c.sim.value_or("none");
    EXPECT_STREQ(out, c.length > 0 ? c.sim->c_str() : "untouched");
  }
}

TEST_F(Identity, PackedIccidOnTheConsole) {
  g_iccid = "8986112233445566778";
  CaptureStdout();
  EXPECT_EQ(get_lte_iccid(), 1);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("--->>> ccid_buf <<<---"), std::string::npos) << out;
  EXPECT_NE(out.find("89 86 11 22 33 44 55 66"), std::string::npos) << out;
  EXPECT_NE(out.find("77 80"), std::string::npos) << out;
  g_iccid.reset();
  EXPECT_EQ(get_lte_iccid(), 0);
}

TEST_F(Identity, SerialNumberFile) {
  auto& modem = start_peer();
  std::filesystem::create_directories(root().path("/iot/conf"));
  struct Case {
    std::optional<std::string> iccid;
    const char* sn;
    std::optional<std::array<uint8_t, 6>> mac;
    const char* line;
  } cases[] = {
      {"8986112233445566778", "ABCDEFGH", std::nullopt, "8986112233445566778;ABCDEFGH;861234567890123;;"},
      {std::nullopt, "ABCDEFGH", std::array<uint8_t, 6>{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB},
       ";ABCDEFGH;861234567890123;01:23:45:67:89:AB;"},
      {"89860012345678901234", "ABCDE", std::nullopt, "89860012345678901234;;861234567890123;;"},  // 5: too short
      {"89860012345678901234", nullptr, std::nullopt, "89860012345678901234;;861234567890123;;"},  // no answer
  };
  for (const Case& c : cases) {
    g_iccid = c.iccid;
    g_mac = c.mac;
    if (c.sn != nullptr) {
      modem.set("Sn", c.sn);
    } else {
      modem.unset("Sn");
    }
    EXPECT_EQ(load_sn_info(), 1);
    EXPECT_EQ(root().read("/iot/conf/sn_list.txt"), c.line);
  }
}

}  // namespace
