// The factory-test flag /media/ram/iotdebug.ini through the launcher: 1 stops
// start-up for good right after the configuration step, 0 or no file lets the
// service start as usual.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>

#include "support/test_support.hpp"

namespace {

using namespace telhub::test;

constexpr auto kStartup = 20s;

bool has_oom_exemption(const TempRoot& root) {
  for (const std::string& line : root.journal()) {
    if (line.starts_with("system echo '-17' > /proc/") && line.ends_with("/oom_adj")) return true;
  }
  return false;
}

// The service: the launcher's child process.
pid_t child_of(pid_t parent) {
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the command may hold blanks, so start after the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      return std::stoi(name);
    }
  }
  return -1;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(FactoryFreeze, FlagOneStopsStartupAfterTheConfiguration) {
  TempRoot root;
  root.install_library();
  root.write("/media/ram/iotdebug.ini", "1");
  Child launcher = start_launcher(root);
  ASSERT_TRUE(launcher.wait_for_output("factory test init", kStartup)) << launcher.output();
  const pid_t service = child_of(launcher.pid());
  ASSERT_GT(service, 0);

  // Given the time a normal start needs several times over, nothing further comes.
  EXPECT_FALSE(launcher.wait_for_output("supervision loop running", 3s)) << launcher.output();
  EXPECT_FALSE(has_oom_exemption(root));
  EXPECT_TRUE(alive(service));
  EXPECT_TRUE(launcher.running());

  // No signal handlers were installed: SIGUSR1 keeps its default and ends it.
  ASSERT_EQ(::kill(service, SIGUSR1), 0);
  EXPECT_TRUE(eventually([&] { return child_of(launcher.pid()) != service; }, 10s));
  EXPECT_EQ(launcher.output().find("sig_num:10"), std::string::npos) << launcher.output();
}

TEST(FactoryFreeze, FlagZeroOrNoFileStartsNormally) {
  for (const char* flag : std::initializer_list<const char*>{"0", nullptr}) {
    SCOPED_TRACE(flag != nullptr ? flag : "no file");
    TempRoot root;
    root.install_library();
    if (flag != nullptr) root.write("/media/ram/iotdebug.ini", flag);
    Child launcher = start_launcher(root);
    EXPECT_TRUE(launcher.wait_for_output("supervision loop running", kStartup)) << launcher.output();
    EXPECT_TRUE(eventually([&] { return has_oom_exemption(root); }, kStartup));
  }
}

}  // namespace
