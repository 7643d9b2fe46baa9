// The order of start-up, of the SDK bring-up and the cadence of the
// supervision pass. Every step is replaced by a stand-in of the same name
// (the test program's definitions take the library's place), which records
// its call, so the order is seen as it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "bikebus/bt_handle.hpp"
#include "bikebus/iotsdk_ecu.hpp"
#include "bikebus/usart_ecu_handle.hpp"
#include "bikebus/usart_lock_handle.hpp"
#include "bikebus/usart_mcu_handle.hpp"
#include "cloud/iot_common.hpp"
#include "cloud/mqtt_handle.hpp"
#include "cloud/sntp_handle.hpp"
#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "core/iotsdk_main.hpp"
#include "core/tel_hub_main.hpp"
#include "modem/lte_handle.hpp"
#include "modem/nv_handle.hpp"
#include "power/rq410_handle.hpp"
#include "sensors/gps_handle.hpp"
#include "sensors/sensor_handle.hpp"
#include "support/test_support.hpp"

namespace {

std::vector<std::string> g_calls;
// What each stand-in of the SDK bring-up answers (1 when not listed).
std::map<std::string, int> g_results;

// Records the step and answers its entry in g_results, or 1 when the step is not listed.
int step(const char* name) {
  g_calls.emplace_back(name);
  const auto it = g_results.find(name);
  return it == g_results.end() ? 1 : it->second;
}

}  // namespace

// ---- Stand-ins ---------------------------------------------------------------
extern "C" {

// Records both arguments, so the expected list can tell the two calls "2,1" and "2,2" apart.
void mLogInit(int level, int mode) noexcept { g_calls.push_back("mLogInit " + std::to_string(level) + "," + std::to_string(mode)); }
void iot_log_init(int level, int mode) noexcept {
  g_calls.push_back("iot_log_init " + std::to_string(level) + "," + std::to_string(mode));
}
int init_iotsdk(void) noexcept { return step("init_iotsdk"); }
void factory_test_init(void) noexcept { step("factory_test_init"); }
int init_iotconfig(void) noexcept { return step("init_iotconfig"); }
int init_torva_handle(void) noexcept { return step("init_torva_handle"); }
// step answers 1 by default, so this returns 0 unless g_results gives another value.
int get_lte_ftm_mode(void) noexcept { return step("get_lte_ftm_mode") - 1; }
void init_platform_sig(void) noexcept { step("init_platform_sig"); }
int init_lte_common(void) noexcept { return step("init_lte_common"); }
int init_lte(void) noexcept { return step("init_lte"); }
int init_mqtt(void) noexcept { return step("init_mqtt"); }
int init_rq410x(void) noexcept { return step("init_rq410x"); }
int load_sntp(void) noexcept { return step("load_sntp"); }
void init_delay(void) noexcept { step("init_delay"); }
// all_init sets the flag before its clean-up, giving "(started)"; during supervision the fixture
// has left it at 0, giving the plain name that the cadence test counts.
void clean_dir_log(void) noexcept {
  // Start-up marks itself complete just before its first clean-up.
  step(telhub::core::init_success() == 1 ? "clean_dir_log (started)" : "clean_dir_log");
}
int load_auth_data_from_file(void) noexcept { return step("load_auth_data_from_file"); }
// Records the command text itself and consults no result, since it returns nothing.
void execute_command(const char* command) noexcept { g_calls.push_back(std::string("execute_command ") + command); }
int load_sn_info(void) noexcept { return step("load_sn_info"); }
int check_default_nv(void) noexcept { return step("check_default_nv"); }
void disable_oom_score_adj(void) noexcept { step("disable_oom_score_adj"); }

int init_lte_gpio(void) noexcept { return step("init_lte_gpio"); }
int init_lna_gpio(void) noexcept { return step("init_lna_gpio"); }
int init_can_gpio(void) noexcept { return step("init_can_gpio"); }
int sensor_mdm_init(void) noexcept { return step("sensor_mdm_init"); }
int init_mcu_usart(void) noexcept { return step("init_mcu_usart"); }
int init_lock_usart(void) noexcept { return step("init_lock_usart"); }
int init_ecu_usart(void) noexcept { return step("init_ecu_usart"); }
int init_torva_ecu(void) noexcept { return step("init_torva_ecu"); }
int mcu_bt_init(void) noexcept { return step("mcu_bt_init"); }
int init_gps(void) noexcept { return step("init_gps"); }
int init_rq410(void) noexcept { return step("init_rq410"); }

void check_lte_network(void) noexcept { step("check_lte_network"); }
void check_disk_statfs(void) noexcept { step("check_disk_statfs"); }

}  // extern "C"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Each test starts with no calls, no configured results and the flag at 0; TearDown clears the
// flag again.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_results.clear();
    telhub::core::set_init_success(0);
  }
  void TearDown() override { telhub::core::set_init_success(0); }
};

// all_init returns 0, leaves the flag at 1 and prints the version and load lines first.
TEST_F(Startup, AllInitRunsItsStepsInOrder) {
  CaptureStdout();
  EXPECT_EQ(all_init(), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(g_calls, (std::vector<std::string>{
                         "mLogInit 2,1",
                         "mLogInit 2,2",
                         "iot_log_init 2,2",
                         "init_iotsdk",
                         "factory_test_init",
                         "init_iotconfig",
                         "init_torva_handle",
                         "get_lte_ftm_mode",
                         "init_platform_sig",
                         "init_lte_common",
                         "init_lte",
                         "init_mqtt",
                         "init_rq410x",
                         "load_sntp",
                         "init_delay",
                         "clean_dir_log (started)",
                         "load_auth_data_from_file",
                         "execute_command app_init_success",
                         "load_sn_info",
                         "check_default_nv",
                         "disable_oom_score_adj",
                     }));
  EXPECT_EQ(telhub::core::init_success(), 1);
  EXPECT_TRUE(out.starts_with("IoT Version:RQ415.462Q.v1.0.0.2022.05.09\r\nLoad ...\r\n")) << out;
}

// The six link and service steps run one after another, whatever each
// answers; the bring-up is good when their results OR-ed give 1.
TEST_F(Startup, SdkBringUpOrderAndResult) {
  const std::vector<std::string> all_steps{"init_lte_gpio",  "init_lna_gpio",  "init_can_gpio",  "sensor_mdm_init",
                                           "init_mcu_usart", "init_lock_usart", "init_ecu_usart", "init_torva_ecu",
                                           "mcu_bt_init",    "init_gps",        "init_rq410"};
  struct Case {
    const char* name;
    std::map<std::string, int> results;
    int expected;
    const char* printed;
  };
  const Case cases[] = {
      {"all good", {}, 1, "SDK Version:iot_torva_V1.0.0-2022.05.17\n"},
      {"some fail", {{"init_lock_usart", 0}, {"init_gps", 0}}, 1, "SDK Version:"},
      {"all fail", {{"init_lock_usart", 0}, {"init_ecu_usart", 0}, {"init_torva_ecu", 0}, {"mcu_bt_init", 0},
                    {"init_gps", 0}, {"init_rq410", 0}}, 0, "## ret != IOT_SUCCESS\r"},
      {"odd result", {{"init_gps", 2}}, 0, "## ret != IOT_SUCCESS\r"},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    g_results = c.results;
    CaptureStdout();
    EXPECT_EQ(init_iot(nullptr), c.expected) << c.name;
    EXPECT_NE(GetCapturedStdout().find(c.printed), std::string::npos) << c.name;
    EXPECT_EQ(g_calls, all_steps) << c.name;
  }

  // A failing init_mcu_usart stops the bring-up after the first five steps and prints only its own
  // failure line.
  g_calls.clear();
  g_results = {{"init_mcu_usart", 0}};
  CaptureStdout();
  EXPECT_EQ(init_iot(nullptr), 0);
  EXPECT_EQ(GetCapturedStdout(), "## init_mcu_usart failed\r");
  EXPECT_EQ(g_calls, std::vector<std::string>(all_steps.begin(), all_steps.begin() + 5));
}

// One pass: LTE supervision, the disk check, a one-second sleep; the first
// log clean-up after 7200 passes, each further one after 7201.
TEST_F(Startup, SupervisionCadence) {
  // The one-second sleeps advance a manual clock, so 21606 passes take no real time and the
  // elapsed time must be exactly one second per pass.
  const telhub::test::ManualSteadyClock clock;
  // Enough passes for three clean-ups plus five more, which shows that no fourth one comes early.
  constexpr int kPasses = 7200 + 7201 + 7201 + 5;
  std::vector<int> cleanups;
  // The counter returned by each pass is fed into the next; it starts at 1.
  int counter = 1;
  for (int pass = 1; pass <= kPasses; ++pass) {
    g_calls.clear();
    counter = telhub::core::supervise_once(counter);
    ASSERT_GE(g_calls.size(), 2u) << pass;
    ASSERT_EQ(g_calls[0], "check_lte_network") << pass;
    ASSERT_EQ(g_calls[1], "check_disk_statfs") << pass;
    if (g_calls.size() == 3 && g_calls[2] == "clean_dir_log") cleanups.push_back(pass);
    ASSERT_LE(g_calls.size(), 3u) << pass;
  }
  // The first clean-up comes at pass 7200, then 7200 + 7201 = 14401, then 14401 + 7201 = 21602.
  EXPECT_EQ(cleanups, (std::vector<int>{7200, 14401, 21602}));
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(kPasses));
}

}  // namespace
