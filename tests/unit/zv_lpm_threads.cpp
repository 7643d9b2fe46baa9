// The SDK's low-power API: wake-up events from the power peer's pipe, POSIX
// timers, and autosleep with the USB wake-lock check. One device root for
// the whole program: the wake-up monitor runs for the life of the process.
#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <vector>

#include "power/power_peer.hpp"
#include "support/test_support.hpp"
#include "zv_common_api/lpm/src/zv_lpm_api.hpp"

namespace {

using namespace telhub::test;

std::mutex g_mutex;
std::vector<std::pair<char, int>> g_calls;

void handler_a(int event, void*) {
  std::lock_guard lock(g_mutex);
  g_calls.emplace_back('a', event);
}
void handler_b(int event, void*) {
  std::lock_guard lock(g_mutex);
  g_calls.emplace_back('b', event);
}
std::vector<std::pair<char, int>> calls() {
  std::lock_guard lock(g_mutex);
  return g_calls;
}
void clear_calls() {
  std::lock_guard lock(g_mutex);
  g_calls.clear();
}

int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    n += text == name;
  }
  ::closedir(dir);
  return n;
}

std::mutex g_syslog_mutex;
std::vector<std::string> g_syslog;
void syslog_sink(const char* line) {
  std::lock_guard lock(g_syslog_mutex);
  g_syslog.emplace_back(line);
}

class ZvLpm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new WorkingRoot;
    power_ = new telhub::sim::PowerPeer(root_->root());
    telhub::zv::set_lpm_syslog_sink(syslog_sink);
  }
  static void TearDownTestSuite() {
    telhub::zv::set_lpm_syslog_sink(nullptr);
    delete power_;
    delete root_;
  }
  void SetUp() override { clear_calls(); }
  static WorkingRoot* root_;
  static telhub::sim::PowerPeer* power_;
};
WorkingRoot* ZvLpm::root_ = nullptr;
telhub::sim::PowerPeer* ZvLpm::power_ = nullptr;

TEST_F(ZvLpm, WakeUpEventsFromThePipe) {
  ASSERT_EQ(ZV_Lpm_Init(handler_a), 0);
  struct stat st {};
  ASSERT_EQ(::stat(root_->path("/tmp/wakemsgid_fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  ASSERT_TRUE(power_->wake(6));
  ASSERT_TRUE(eventually([] { return calls().size() == 1; }, 2s));
  EXPECT_EQ(calls()[0], std::make_pair('a', 6));

  // 9 is no event; the next event still comes.
  ASSERT_TRUE(power_->wake(9));
  ASSERT_TRUE(power_->wake(1));
  ASSERT_TRUE(eventually([] { return calls().size() == 2; }, 2s));
  EXPECT_EQ(calls()[1], std::make_pair('a', 1));

  // Several numbers in one read, each delivered.
  clear_calls();
  ASSERT_TRUE(power_->write_raw("6\n6\n"));
  ASSERT_TRUE(eventually([] { return calls().size() == 2; }, 2s));
  ASSERT_TRUE(power_->write_raw("4\n5\n6\n"));
  ASSERT_TRUE(eventually([] { return calls().size() == 5; }, 2s));
  EXPECT_EQ(calls(), (std::vector<std::pair<char, int>>{{'a', 6}, {'a', 6}, {'a', 4}, {'a', 5}, {'a', 6}}));
  // A number cut by the 4-byte read comes whole; garbage is no event.
  clear_calls();
  ASSERT_TRUE(power_->write_raw("x\n0\n"));
  ASSERT_TRUE(power_->write_raw("1\n23\n3\n"));
  ASSERT_TRUE(eventually([] { return calls().size() == 2; }, 2s));
  EXPECT_EQ(calls(), (std::vector<std::pair<char, int>>{{'a', 1}, {'a', 3}}));
}

TEST_F(ZvLpm, SecondInitReplacesTheHandlerWithoutASecondMonitor) {
  ASSERT_EQ(ZV_Lpm_Init(handler_a), 0);
  ASSERT_EQ(ZV_Lpm_Init(handler_b), 0);
  EXPECT_EQ(threads_named("zv_lpm_monitor"), 1);
  ASSERT_TRUE(power_->wake(5));
  ASSERT_TRUE(eventually([] { return calls().size() == 1; }, 2s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls(), (std::vector<std::pair<char, int>>{{'b', 5}}));
}

std::atomic<int> g_fired{0};
std::atomic<int> g_value{0};
void on_timer(union sigval value) {
  g_value = value.sival_int;
  ++g_fired;
}

TEST_F(ZvLpm, TimersOneShotAndPeriodic) {
#if defined(__SANITIZE_THREAD__)
  // glibc starts SIGEV_THREAD notifications on a helper thread that
  // ThreadSanitizer does not know, and it faults there; the other presets
  // run this test.
  GTEST_SKIP() << "SIGEV_THREAD timers are not supported under ThreadSanitizer";
#endif
  timer_t timer{};
  EXPECT_EQ(ZV_Posix_Timer_Enable(&timer, on_timer, 7, 1, 2), -1);
  EXPECT_EQ(ZV_Posix_Timer_Enable(&timer, on_timer, 7, 0, 1), -1);  // would arm nothing
  EXPECT_EQ(ZV_Posix_Timer_Enable(&timer, nullptr, 7, 1, 0), -1);
  EXPECT_EQ(ZV_Posix_Timer_Enable(nullptr, on_timer, 7, 1, 0), -1);
  EXPECT_EQ(g_fired.load(), 0);

  ASSERT_EQ(ZV_Posix_Timer_Enable(&timer, on_timer, 42, 1, 0), 0);
  ASSERT_TRUE(eventually([] { return g_fired.load() == 1; }, 3s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(g_fired.load(), 1);  // once
  EXPECT_EQ(g_value.load(), 42);
  EXPECT_EQ(ZV_Posix_Timer_Disable(timer), 0);

  g_fired = 0;
  ASSERT_EQ(ZV_Posix_Timer_Enable(&timer, on_timer, 3, 1, 1), 0);
  ASSERT_TRUE(eventually([] { return g_fired.load() >= 2; }, 4s));
  EXPECT_EQ(ZV_Posix_Timer_Disable(timer), 0);
}

TEST_F(ZvLpm, AutosleepDropsTheUsbWakeLockWithoutACable) {
  power_->set_usb_online(false);
  power_->set_usb_wakelock(0);
  ASSERT_EQ(ZV_Autosleep_Enable(), 0);
  EXPECT_EQ(power_->autosleep(), "mem");
  const auto journal = root_->journal();
  EXPECT_EQ(journal, (std::vector<std::string>{"system echo 1 > /sys/devices/virtual/android_usb/android0/dusb",
                                               "system echo 0 > /sys/devices/virtual/android_usb/android0/dusb"}));
  {
    std::lock_guard lock(g_syslog_mutex);
    EXPECT_EQ(g_syslog, std::vector<std::string>{"zv_check_usb_wakelock:suspend usb lock.\n"});
    g_syslog.clear();
  }
  // A cable in, or a wake lock the check reads as 1: nothing switched.
  power_->set_usb_online(true);
  ASSERT_EQ(ZV_Autosleep_Enable(), 0);
  power_->set_usb_online(false);
  power_->set_usb_wakelock(1);
  ASSERT_EQ(ZV_Autosleep_Enable(), 0);
  EXPECT_EQ(root_->journal().size(), 2u);
  // An unreadable wake-up list is logged and the check goes on.
  std::filesystem::remove(root_->path("/sys/kernel/debug/wakeup_sources"));
  ASSERT_EQ(ZV_Autosleep_Enable(), 0);
  EXPECT_EQ(root_->journal().size(), 4u);
  {
    std::lock_guard lock(g_syslog_mutex);
    EXPECT_EQ(g_syslog.front(), "zv_check_usb_wakelock:sscanf error\n\n");
  }
  power_->set_usb_wakelock(0);
  std::filesystem::remove(root_->path("/sys/power/autosleep"));
  EXPECT_EQ(ZV_Autosleep_Enable(), -1);
}

}  // namespace
