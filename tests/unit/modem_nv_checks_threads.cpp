// The NV and EFS checks against the modem peer's settable NV table: what is
// read, what is written when a value is wrong, which texts the console
// shows, and when the check asks for a reboot. The steady clock is manual,
// so the check's 5-s start and its 1-, 2- and 3-s pauses pass at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "config/iot_config.hpp"
#include "modem/nv_handle.hpp"
#include "unit/zv_fixture.hpp"

// Stand-in for the delayed reboot: counted, never performed.
std::atomic<int> g_reboots{0};
extern "C" void reboot_system(void) noexcept { ++g_reboots; }

namespace {

using namespace telhub::test;
using telhub::sim::ModemPeer;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

constexpr const char* kUsage = "Efs/nv/item_files/modem/mmode/ue_usage_setting";
constexpr const char* kIms = "Efs/nv/item_files/ims/IMS_enable";

bool holds(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class NvCheck : public SdkTest {
 protected:
  void SetUp() override {
    SdkTest::SetUp();
    g_reboots = 0;
    iniFileFree();  // "checknv" at its default, 1
  }

  // Runs body with the console captured; what it printed.
  template <typename Body>
  std::string console(Body body) {
    CaptureStdout();
    body();
    return GetCapturedStdout();
  }

  // Commands the peer received that start with prefix.
  int received(const std::string& prefix) {
    const auto all = peer().received();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
  int writes() {
    return received("at+nvrw=1") + received("at+efsrw=1") + received("at+nvburs=0") + received("at+cgdcont=");
  }

  ManualSteadyClock clock_;
};

TEST_F(NvCheck, RightBoxNeedsNoReboot) {
  start_peer();
  const std::string out = console([] { nv_check_loop(); });
  for (const char* text : {" re check_nvburs ok.\n", " re check_cgdcont ok.\n", "gps ldm ok .\n", " re check_ps ok.\n",
                           " re check_data_qos ok.\n", " re check_ims ok.\n",
                           "check  NV success, don't need reboot system.\n"}) {
    EXPECT_TRUE(holds(out, text)) << text << "\n" << out;
  }
  EXPECT_EQ(g_reboots, 0);
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(clock_.elapsed(), 6000ms);  // the 5-s start and the GNSS check's 1-s pause
}

// A box whose service domain reads "0002": written, read back, reboot asked
// for; the repaired box then checks clean.
TEST_F(NvCheck, WrongServiceDomainIsRepairedOnce) {
  auto& modem = start_peer();
  modem.set("Nv850", "0002");
  std::string out = console([] { nv_check_loop(); });
  EXPECT_EQ(received("at+nvrw=1,850,\"0001\""), 1);
  EXPECT_EQ(writes(), 1);
  EXPECT_TRUE(holds(out, "set NV check_ps [\r\n+NVRW:\"0002\"\r\n\r\nOK\r\n]\n")) << out;
  EXPECT_TRUE(holds(out, "/check_ps PSOnly ok .\nset NV check_ps \n")) << out;
  EXPECT_TRUE(holds(out, "set NV reboot system.\n")) << out;
  EXPECT_FALSE(holds(out, "check  NV success"));
  EXPECT_EQ(g_reboots, 1);
  EXPECT_EQ(modem.get("Nv850"), "0001");

  modem.clear_received();
  out = console([] { nv_check_loop(); });
  EXPECT_TRUE(holds(out, "check  NV success, don't need reboot system.\n")) << out;
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(g_reboots, 1);
}

TEST_F(NvCheck, ContextNamedTwiceDeletesTheNextAndReboots) {
  auto& modem = start_peer();
  modem.set("Cgdcont", "1,2,2");
  const std::string out = console([] { nv_check_loop(); });
  EXPECT_EQ(received("at+cgdcont=3"), 1);
  EXPECT_TRUE(holds(out, "check_cgdcont ----check failed,call [at+cgdcont=3\r\n]--- \r\n")) << out;
  EXPECT_EQ(g_reboots, 1);
  // The check ends there.
  EXPECT_EQ(received("at+nvrw=0,5596"), 0);
  EXPECT_EQ(received("at+nvrw=0,850"), 0);
}

TEST_F(NvCheck, CheckNvZeroLeavesServiceDomainUsageAndImsAlone) {
  auto& modem = start_peer();
  modem.set("Nv850", "0002");
  root().write("/iot/conf/iot.ini", "[IotCfg]\nchecknv=0\n");
  ASSERT_EQ(iniFileLoad("iot/conf/iot.ini"), 1);
  const std::string out = console([] { nv_check_loop(); });
  EXPECT_TRUE(holds(out, "check NV Flag zero, don't need check NV.\n")) << out;
  EXPECT_EQ(received("at+nvburs=2"), 1);
  EXPECT_EQ(received("at+cgdcont?"), 1);
  EXPECT_EQ(received("at+nvrw=0,5596"), 1);
  EXPECT_EQ(received("at+nvrw=0,850"), 0);
  EXPECT_EQ(received("at+efsrw"), 0);
  EXPECT_EQ(g_reboots, 0);
}

// A modem that refuses the write: three attempts, each line with its number,
// and still the reboot, so that the next start tries again.
TEST_F(NvCheck, RefusedWriteStillAsksForTheReboot) {
  auto& modem = start_peer();
  modem.set("Nv850", "0002");
  modem.set_knobs({.refuse_writes = true});
  std::string out = console([] { EXPECT_EQ(check_ps(), 1); });
  EXPECT_EQ(received("at+nvrw=1,850"), 3);
  for (const char* text : {"/check_ps reset PSOnly 0 .\n", "/check_ps reset PSOnly 1 .\n",
                           "/check_ps reset PSOnly 2 .\nset NV check_ps \n"}) {
    EXPECT_TRUE(holds(out, text)) << text << "\n" << out;
  }
  EXPECT_EQ(clock_.elapsed(), 9000ms);  // 3 s after each write
  out = console([] { nv_check_loop(); });
  EXPECT_TRUE(holds(out, "set NV reboot system.\n")) << out;
  EXPECT_EQ(g_reboots, 1);
  EXPECT_EQ(modem.get("Nv850"), "0002");
}

// Every single check: a right value is left alone (2); a wrong one is
// written with the check's own command and read back.
TEST_F(NvCheck, SingleChecksWriteOnlyWhatIsWrong) {
  auto& modem = start_peer();
  struct Case {
    int (*check)();
    const char* key;
    const char* right;
    const char* wrong;
    const char* write;
    int repaired;
  } cases[] = {
      {check_ps, "Nv850", "0001", "0002", "at+nvrw=1,850,\"0001\"", 1},
      {enable_ps, "Nv850", "0002", "0001", "at+nvrw=1,850,\"0002\"", 1},
      {check_gps_ldm, "Nv5596", "0000", "0001", "at+nvrw=1,5596,\"0000\"", 2},
      {check_data_qos, kUsage, "01", "00", "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"01\"", 1},
      {enable_data_qos, kUsage, "00", "01", "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"00\"", 1},
      {disable_ims, kIms, "00", "01", "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"00\"", 1},
      {enable_ims, kIms, "01", "00", "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"01\"", 1},
  };
  for (const Case& c : cases) {
    modem.set(c.key, c.right);
    modem.clear_received();
    EXPECT_EQ(console([&] { EXPECT_EQ(c.check(), 2) << c.write; }).find("set NV"), std::string::npos);
    EXPECT_EQ(writes(), 0) << c.write;

    modem.set(c.key, c.wrong);
    modem.clear_received();
    console([&] { EXPECT_EQ(c.check(), c.repaired) << c.write; });
    EXPECT_EQ(received(c.write), 1) << c.write;
    EXPECT_EQ(writes(), 1) << c.write;
    EXPECT_EQ(modem.get(c.key), c.right) << c.write;
  }
  // An item the modem cannot read: 0, nothing written.
  modem.unset("Nv850");
  modem.clear_received();
  EXPECT_EQ(check_ps(), 0);
  EXPECT_EQ(writes(), 0);
}

// The reply's length decides before its content: 16 characters with the
// marker are correct, 15 are unreadable.
TEST_F(NvCheck, ReplyLengthThreshold) {
  auto& modem = start_peer();
  struct Case {
    const char* reply;
    int result;
  } cases[] = {
      {"+NVRW:\"0001\"\r\nOK", 2},
      {"NVRW:\"0001\"\r\nOK", 0},
      {"\r\nERROR\r\n", 0},
  };
  for (const Case& c : cases) {
    modem.add_command("AT+NVRW=0,850", [c](ModemPeer&, std::string_view) { return std::string(c.reply); });
    modem.clear_received();
    EXPECT_EQ(check_ps(), c.result) << c.reply;
    EXPECT_EQ(writes(), 0);
  }
}

TEST_F(NvCheck, BackupSettingWrittenWithoutReadBack) {
  auto& modem = start_peer();
  modem.set("Nvburs", "1");
  const std::string out = console([] { EXPECT_EQ(check_nvburs(), 1); });
  EXPECT_TRUE(holds(out, "check_nvburs need NV nvburs.\nset NV nvburs=0 \r\nOK\r\n \n")) << out;
  EXPECT_EQ(received("at+nvburs=2"), 1);
  EXPECT_EQ(received("at+nvburs=0"), 1);
  EXPECT_EQ(check_nvburs(), 2);
  modem.set_knobs({.garbage = true});
  EXPECT_EQ(check_nvburs(), 1);  // readable, not "nvburs: 0"
}

TEST_F(NvCheck, GenericChecks) {
  auto& modem = start_peer();
  EXPECT_EQ(check_nv_common("850", "0001"), 1);
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(check_nv_common("850", "0002"), 1);
  EXPECT_EQ(received("at+nvrw=1,850,\"0002\""), 1);
  EXPECT_EQ(modem.get("Nv850"), "0002");
  EXPECT_EQ(check_efs_common("/nv/item_files/ims/IMS_enable", "01"), 1);
  EXPECT_EQ(modem.get(kIms), "01");

  modem.set_knobs({.refuse_writes = true});
  modem.clear_received();
  const std::string out = console([] { EXPECT_EQ(check_nv_common("5596", "0001"), 0); });
  EXPECT_TRUE(holds(out, "set NV 5596 failed.\n")) << out;
  EXPECT_EQ(received("at+nvrw=1,5596"), 3);

  // Arguments that would break the command line reach nobody.
  modem.clear_received();
  EXPECT_EQ(check_nv_common("850\r\nat+reset", "0001"), 0);
  EXPECT_EQ(check_efs_common("/nv/x\",\"1", "00"), 0);
  EXPECT_EQ(check_nv_common(nullptr, "0001"), 0);
  EXPECT_EQ(check_efs_common("/nv/x", nullptr), 0);
  EXPECT_TRUE(modem.received().empty());
}

}  // namespace
