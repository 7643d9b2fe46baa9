// Setting up the low-power manager, each case in a child of its own (it
// starts once per process): the interval rule, one thread and one timer
// however often it is called, the wake lock's creation failure, and the
// wake-up pipe's events reaching the manager through the module SDK.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/zavo_common.hpp"
#include "config/iot_config.hpp"
#include "power/lpm_handle.hpp"
#include "power/power_peer.hpp"
#include "power/rq410_handle.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Threads of this process with the given name.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    n += text == name;
  }
  if (dir != nullptr) ::closedir(dir);
  return n;
}

void configure(const WorkingRoot& root, const std::string& interval) {
  root.write("/iot/conf/iot.ini", "[IotCfg]\nchecknv=1\nBackupBatteryInterval=" + interval + "\n");
  ASSERT_EQ(init_iotconfig(), 1);
  mLogInit(2, 1);
  mBakBatInfo.value = 3900;
  mBakBatInfo.state = 1;
}

#define CHILD_EXPECT(cond) \
  if (!(cond)) {           \
    std::fprintf(stderr, "failed: %s\n", #cond); \
    std::_Exit(1);         \
  }

TEST(LpmInit, ZeroIntervalNoTimerAndTheWakeLockErrorIsSeen) {
  WorkingRoot root;
  // No power peer: sys/power is missing, so the wake lock cannot be made.
  EXPECT_EQ(run_in_child([&] {
              configure(root, "0");
              CaptureStdout();
              init_lpm();
              init_lpm();
              const std::string out = GetCapturedStdout();
              CHILD_EXPECT(out.find("init_lpm *** mBackupBattery_interval:0 \n") != std::string::npos);
              CHILD_EXPECT(out.find("mBackupBattery_interval", out.find("mBackupBattery_interval") + 1) ==
                           std::string::npos);
              CHILD_EXPECT(out.find("init_lpm Create wake lock error!\n") != std::string::npos);
              CHILD_EXPECT(m_disable_rtc.load() == 1);
              // On the backup battery the state machine stays in state 3.
              CHILD_EXPECT(eventually([] { return threads_named("lpm_backup") == 1; }, 2s));
              std::this_thread::sleep_for(200ms);
              CHILD_EXPECT(get_lpm_status() == IOT_LPM_MAIN_BATTERY);
            }),
            0);
}

TEST(LpmInit, HugeIntervalIsClampedAndEventsComeThroughThePipe) {
  WorkingRoot root;
  EXPECT_EQ(run_in_child([&] {
              // The peer in the child: no thread of the parent's is forked.
              telhub::sim::PowerPeer power(root.root());
              configure(root, "2147483647");
              CaptureStdout();
              init_lpm();
              init_lpm();
              std::string out = GetCapturedStdout();
              CHILD_EXPECT(out.find("mBackupBattery_interval:2147483640 \n") != std::string::npos);
              CHILD_EXPECT(m_disable_rtc.load() == 0);
              // Each thread names itself once it runs.
              CHILD_EXPECT(eventually([] { return threads_named("lpm_backup") == 1; }, 2s));
              CHILD_EXPECT(eventually([] { return threads_named("zv_lpm_monitor") == 1; }, 2s));
              // Garbage, a no-wake id, then two ids in one write: each is logged,
              // the monitor keeps reading.
              CaptureStdout();
              power.write_raw("x\n");
              power.write_raw("9\n");
              power.write_raw("1\n2\n");
              std::this_thread::sleep_for(500ms);  // the monitor reads each write as it comes
              out = GetCapturedStdout();
              CHILD_EXPECT(out.find("read id is default.\n") != std::string::npos);
              CHILD_EXPECT(out.find("read id is 1, event ZV_MDM_WAKEUP_NEW_SMS.\n") != std::string::npos);
              CHILD_EXPECT(out.find("read id is 2, event ZV_MDM_VOICE_NEW_CALL.\n") != std::string::npos);
              CHILD_EXPECT(out.find("Wakeup success") == std::string::npos);
              // The one wake lock, created once.
              CHILD_EXPECT(power.wait_writes(1, 3s));
              CHILD_EXPECT(power.write_count() == 1u);
              CHILD_EXPECT(telhub::sim::PowerPeer::show(power.writes().front()) ==
                           "wake_lock=LPM_LOCK_KEY 1000+7\\0");
            }),
            0);
}

}  // namespace
