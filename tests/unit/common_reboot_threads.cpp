// The reboot and power-off paths in the host build (each in a child process:
// a journaled restart ends the process with status 100), and log lines
// written from many threads at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_channel.hpp"
#include "common/zavo_common.hpp"
#include "modem/nv_handle.hpp"
#include "platform/clock.hpp"
#include "platform/device_root.hpp"
#include "support/test_support.hpp"

// Stand-in for the AT channel: records what the reboot ladder sends and
// answers with g_at_answer.
std::string g_at_commands;
int g_at_answer = 0;
extern "C" int exec_at(const char* command, char*, int) noexcept {
  g_at_commands += command;
  return g_at_answer;
}

namespace {

using namespace std::chrono_literals;
using telhub::test::run_in_child;
using telhub::test::TempRoot;

class Reboot : public ::testing::Test {
 protected:
  void SetUp() override { telhub::platform::set_root(root_.root().string()); }

  // Runs the helper in a child; after the helper returns the child leaves a
  // mark and waits, so only the helper's own thread can end it.
  int run(const std::function<void()>& helper) {
    const std::string mark = root_.path("/returned").string();
    return run_in_child(
        [&] {
          std::freopen(root_.path("/console.txt").c_str(), "w", stdout);
          helper();
          std::fclose(std::fopen(mark.c_str(), "w"));
          std::this_thread::sleep_for(60s);
        },
        60s);
  }

  TempRoot root_;
};

bool exited_with(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST_F(Reboot, ImmediatePathRestartsOnTheCallersThread) {
  const int status = run([] { reboot_system_now(); });
  EXPECT_TRUE(exited_with(status, 100)) << status;
  EXPECT_EQ(root_.journal(), (std::vector<std::string>{"reboot"}));
  EXPECT_FALSE(root_.exists("/returned"));
}

// A thread blocked reading an idle FIFO holds that stream's lock for as long
// as it waits; a restart must not wait for it.
TEST_F(Reboot, RestartIsNotHeldByAThreadBlockedInARead) {
  const std::string fifo = root_.path("/idle.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> reading{false};
  const int status = run([&] {
    // Opened for reading and writing: the read never sees an end.
    std::FILE* stream = std::fopen(fifo.c_str(), "r+e");
    if (stream == nullptr) ::_exit(10);
    std::thread([&] {
      char line[64];
      reading = true;
      std::fgets(line, sizeof line, stream);
    }).detach();
    while (!reading) std::this_thread::yield();
    std::this_thread::sleep_for(100ms);  // let it settle inside fgets
    reboot_system_now();
  });
  EXPECT_TRUE(exited_with(status, 100)) << status;
  EXPECT_EQ(root_.journal(), (std::vector<std::string>{"reboot"}));
}

// While the kernel refuses to restart, the ladder falls back to the modem's
// own reset on the AT channel and the service goes on.
TEST_F(Reboot, RefusedRestartFallsBackToTheModemReset) {
  root_.write("/sim/refuse-restart", "");
  g_at_answer = 7;
  const int status = run_in_child([] {
    if (reboot_system_now() != 7) ::_exit(10);
    if (g_at_commands != "at+RESET\r\n") ::_exit(11);
  });
  EXPECT_TRUE(exited_with(status, 0)) << status;  // the call returned: no restart
  EXPECT_TRUE(root_.journal().empty());
}

TEST_F(Reboot, DelayedPathsLetTheCallerGoOn) {
  for (void (*helper)() : {reboot_system, reboot_sys}) {
    std::filesystem::remove(root_.path("/returned"));
    std::filesystem::remove(root_.path("/sim/journal.log"));
    const int status = run(helper);
    EXPECT_TRUE(exited_with(status, 100)) << status;
    EXPECT_EQ(root_.journal(), (std::vector<std::string>{"reboot"}));
    EXPECT_TRUE(root_.exists("/returned"));
  }
}

TEST_F(Reboot, SysRqSequenceThroughTheMachineSeam) {
  const int status = run([] { reboot_system_immediately(); });
  EXPECT_TRUE(exited_with(status, 100)) << status;
  EXPECT_EQ(root_.journal(), (std::vector<std::string>{
                                 "system echo 1 > /proc/sys/kernel/sysrq",
                                 "system echo s > /proc/sysrq-trigger",
                                 "system echo u > /proc/sysrq-trigger",
                                 "system echo b > /proc/sysrq-trigger",
                                 "reboot",
                             }));
}

TEST_F(Reboot, ReloadEndsTheProcessWithStatusZero) {
  const int status = run(reload_app);
  EXPECT_TRUE(exited_with(status, 0)) << status;
  EXPECT_TRUE(root_.exists("/returned"));
  EXPECT_TRUE(root_.journal().empty());
}

TEST_F(Reboot, PowerOffAsksTheModemOnItsOwnThread) {
  const std::string console = root_.path("/console.txt").string();
  const int status = run_in_child([&] {
    std::freopen(console.c_str(), "w", stdout);
    poweroff_system();
    // The first request goes out at once; the service carries on meanwhile.
    telhub::test::eventually(
        [&] {
          std::fflush(stdout);
          return telhub::test::read_file(console).find("......at+Poweroff........\r") != std::string::npos;
        },
        20s);
  });
  EXPECT_TRUE(exited_with(status, 0)) << status;
  EXPECT_EQ(root_.read("/console.txt"), "......at+Poweroff........\r");
  EXPECT_TRUE(root_.journal().empty());
}

std::time_t fixed_clock() { return 1652101500; }

TEST(LogThreads, LinesFromManyThreadsStayWhole) {
  TempRoot root;
  telhub::platform::set_root(root.root().string());
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  telhub::platform::set_wall_clock(fixed_clock);
  mLogInit(2, 2);
  iot_log_init(2, 2);

  constexpr int kThreads = 6;
  constexpr int kLines = 150;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &go] {
      while (!go) std::this_thread::yield();
      const std::string filler(300 + t * 500, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        if (i % 10 == 0) {
          zavoe_log(1, "%d/%d %s\n", t, i, filler.c_str());
        } else {
          mlog(1, "%d/%d %s\n", t, i, filler.c_str());
        }
      }
    });
  }
  // Settings change under the writers, as the user signal does.
  threads.emplace_back([&go] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
      mLogInit(2, 2);
      iot_log_init(2, 2);
    }
  });
  go = true;
  for (std::thread& thread : threads) thread.join();

  std::istringstream lines(root.read("/iot/log/20220509/13.log"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // "<IOT|SDK>-DEBUG-1652101500- <thread>/<n> <filler of that thread>"
    const std::string tail = line.substr(std::min<size_t>(line.size(), 4));
    ASSERT_TRUE(line.starts_with("IOT-") || line.starts_with("SDK-")) << line.substr(0, 80);
    ASSERT_TRUE(tail.starts_with("DEBUG-1652101500- ")) << line.substr(0, 80);
    const size_t space = line.find(' ', 23);
    ASSERT_NE(space, std::string::npos) << line.substr(0, 80);
    const int t = line[22] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    EXPECT_EQ(line.substr(space + 1), std::string(300 + t * 500, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, kThreads * kLines);
  telhub::platform::set_wall_clock(nullptr);
  mLogInit(0, 1);
  iot_log_init(0, 0);
}

}  // namespace
