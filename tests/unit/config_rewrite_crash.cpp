// A process killed in the middle of replacing the configuration or the library
// choice leaves the old file or the new one, whole, never a torn or empty one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "config/file_replace.hpp"
#include "config/iot_config.hpp"
#include "platform/device_root.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;
using telhub::config::ReplaceStep;

std::atomic<int> g_cut_at{-1};

void kill_at_step(ReplaceStep step) {
  if (static_cast<int>(step) == g_cut_at.load()) ::raise(SIGKILL);
}

struct Cut {
  const char* name;
  int step;  // -1: no cut
  bool replaced;
};

constexpr Cut kCuts[] = {
    {"before the first byte", static_cast<int>(ReplaceStep::kWrite), false},
    {"half written", static_cast<int>(ReplaceStep::kPartialWrite), false},
    {"before the flush", static_cast<int>(ReplaceStep::kFsync), false},
    {"before the rename", static_cast<int>(ReplaceStep::kRename), false},
    {"before the directory flush", static_cast<int>(ReplaceStep::kDirSync), true},
    {"no cut", -1, true},
};

// Runs write in a child that dies at the cut; returns its wait status.
int run_cut(const TempRoot& root, const Cut& cut, void (*write)()) {
  return run_in_child([&] {
    if (::chdir(root.root().c_str()) != 0) ::_exit(99);
    telhub::platform::set_root(root.root().string());
    g_cut_at = cut.step;
    telhub::config::set_replace_fault_hook(kill_at_step);
    write();
  });
}

void expect_status(int status, const Cut& cut) {
  if (cut.step < 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
}

std::string big_config(const char* sleep) {
  std::string text = "[IotCfg]\nSleepInterval = " + std::string(sleep) + " ; seconds\n";
  for (int i = 0; i < 400; ++i) text += "Key" + std::to_string(i) + " = " + std::to_string(i * 7) + "\n";
  return text;
}

TEST(RewriteCrash, ConfigurationIsOldOrNewAfterEveryCut) {
  const std::string before = big_config("300");
  const std::string after = big_config("120");
  for (const Cut& cut : kCuts) {
    SCOPED_TRACE(cut.name);
    TempRoot root;
    root.write("/iot/conf/iot.ini", before);
    const int status = run_cut(root, cut, [] {
      if (iniFileLoad("iot/conf/iot.ini") != 1) ::_exit(98);
      if (iniSetString("IotCfg", "SleepInterval", "120") != 1) ::_exit(97);
    });
    expect_status(status, cut);
    EXPECT_EQ(root.read("/iot/conf/iot.ini"), cut.replaced ? after : before);

    // The next start reads a whole file and can write again over any leftover.
    const int again = run_cut(root, kCuts[5], [] {
      if (iniFileLoad("iot/conf/iot.ini") != 1) ::_exit(98);
      if (iniSetString("IotCfg", "SleepInterval", "60") != 1) ::_exit(97);
    });
    EXPECT_TRUE(WIFEXITED(again) && WEXITSTATUS(again) == 0) << again;
    EXPECT_EQ(root.read("/iot/conf/iot.ini"), big_config("60"));
    EXPECT_FALSE(root.exists("/iot/conf/iot.ini.tmp"));
  }
}

TEST(RewriteCrash, LibraryChoiceIsOldOrNewAfterEveryCut) {
  for (const Cut& cut : kCuts) {
    SCOPED_TRACE(cut.name);
    TempRoot root;
    root.write("/iot/conf/libiot.ini", "/iot/lib/libTelHub.so");
    const int status = run_cut(root, cut, [] {
      if (set_so_libiot("/iot/lib/libTelHubEx.so") != 1) ::_exit(97);
    });
    expect_status(status, cut);
    EXPECT_EQ(root.read("/iot/conf/libiot.ini"), cut.replaced ? "/iot/lib/libTelHubEx.so" : "/iot/lib/libTelHub.so");
  }
}

}  // namespace
