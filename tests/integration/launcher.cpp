// The launcher and the service together in a temporary device root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/test_support.hpp"

namespace {

using namespace telhub::test;

// The limit given to every wait for the service's start-up banner.
constexpr auto kStartup = 20s;

// Gone, or a zombie waiting for whoever adopted it.
bool gone(pid_t pid) {
  // An empty read counts as gone. The state field sits two characters after the last ')', because
  // the command name may itself contain ')'. 'Z' means a zombie.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Overlapping matches count, because the next search starts at at + 1. For example, "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The real service under the launcher in a fresh root, past its start-up.
class Service : public ::testing::Test {
 protected:
  // Each test starts only once the supervision loop is running and the service's pid is known.
  // Otherwise the ASSERT skips the test body.
  void SetUp() override {
    root.install_library();
    launcher = std::make_unique<Child>(start_launcher(root));
    ASSERT_TRUE(launcher->wait_for_output("supervision loop running", kStartup)) << launcher->output();
    pid = service_pid(root);
    ASSERT_GT(pid, 0);
  }

  TempRoot root;
  std::unique_ptr<Child> launcher;
  pid_t pid = -1;
};

TEST_F(Service, StartsAndStopsOnSigterm) {
  const std::string out = launcher->output();
  // The banners are matched verbatim, including their line endings.
  EXPECT_NE(out.find("Runing lib:/iot/lib/libTelHub.so,nt[1]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("IoT Version:RQ415.462Q.v1.0.0.2022.05.09\r\nLoad ...\r\n"), std::string::npos);
  EXPECT_NE(out.find("factory test init"), std::string::npos);

  launcher->signal(SIGTERM);
  // SIGTERM must end the launcher with status 0 within 10 s. The service must then disappear, or
  // be left a zombie, within 5 s more.
  const int status = launcher->wait(10s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(eventually([&] { return gone(pid); }, 5s)) << "the service outlived its launcher";
}

TEST_F(Service, DoesNotOutliveAKilledLauncher) {
  // SIGKILL gives the launcher no chance to act, yet the service must still go.
  launcher->signal(SIGKILL);
  launcher->wait(5s);
  EXPECT_TRUE(eventually([&] { return gone(pid); }, 5s));
}

TEST(Launcher, SpareSlotRunsAsTypeTwo) {
  TempRoot root;
  root.install_library("/iot/lib/libTelHubEx.so");
  // A choice file naming the spare slot, with a CRLF ending, runs it as type 2.
  root.write("/iot/conf/libiot.ini", "/iot/lib/libTelHubEx.so\r\n");
  Child launcher = start_launcher(root);
  EXPECT_TRUE(launcher.wait_for_output("Runing lib:/iot/lib/libTelHubEx.so,nt[2]\n", kStartup)) << launcher.output();
}

TEST(Launcher, FallsBackToTheOtherSlot) {
  const struct {
    const char* name;
    const char* choice;
    const char* broken;  // content of the named slot, or nullptr when absent
    const char* installed;
    const char* banner;
  } cases[] = {
      {"missing spare", "/iot/lib/libTelHubEx.so", nullptr, "/iot/lib/libTelHub.so",
       "Runing lib:/iot/lib/libTelHub.so,nt[1]"},
      {"corrupt spare", "/iot/lib/libTelHubEx.so", "not a library", "/iot/lib/libTelHub.so",
       "Runing lib:/iot/lib/libTelHub.so,nt[1]"},
      {"corrupt main", "/iot/lib/libTelHub.so", "\x7f" "ELF truncated", "/iot/lib/libTelHubEx.so",
       "Runing lib:/iot/lib/libTelHubEx.so,nt[2]"},
      // A choice that is neither slot: the main slot first, then the spare.
      {"other file, main installed", "/iot/lib/libOther.so", nullptr, "/iot/lib/libTelHub.so",
       "Runing lib:/iot/lib/libTelHub.so,nt[1]"},
      {"other file, spare installed", "/iot/lib/libOther.so", nullptr, "/iot/lib/libTelHubEx.so",
       "Runing lib:/iot/lib/libTelHubEx.so,nt[2]"},
      // A relative choice lies beneath the root like any other.
      {"relative path", "iot/lib/libTelHubEx.so", nullptr, "/iot/lib/libTelHubEx.so",
       "Runing lib:iot/lib/libTelHubEx.so,nt[0]"},
  };
  // Each case uses its own root. The broken content is written at the chosen path before the other
  // slot is installed, so only the fallback can load.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.write("/iot/conf/libiot.ini", c.choice);
    if (c.broken != nullptr) root.write(c.choice, c.broken);
    root.install_library(c.installed);
    Child launcher = start_launcher(root);
    EXPECT_TRUE(launcher.wait_for_output(c.banner, kStartup)) << launcher.output();
  }
}

TEST(Launcher, ShortChoiceMeansTheMainSlot) {
  TempRoot root;
  root.install_library();
  root.write("/iot/conf/libiot.ini", "/a.so");  // five bytes: no usable choice
  Child launcher = start_launcher(root);
  EXPECT_TRUE(launcher.wait_for_output("Runing lib:/iot/lib/libTelHub.so,nt[1]", kStartup)) << launcher.output();
}

TEST_F(Service, CrashTraceIsAppendedAndTheServiceStartsAgain) {
  const pid_t first = pid;
  // SIGSEGV ends the service with status 1, which the launcher treats as a crash and starts again.
  ASSERT_EQ(::kill(first, SIGSEGV), 0);
  ASSERT_TRUE(launcher->wait_for_output("supervision loop running", kStartup, 2)) << launcher->output();
  EXPECT_NE(launcher->output().find("service ended with status 1; starting it again"), std::string::npos);

  const std::string trace = root.read("/iot/log/iot_seg.txt");
  // rfind(…, 0) == 0 means the trace file begins with the version header.
  EXPECT_EQ(trace.rfind("\n--- RQ415.462Q.v1.0.0.2022.05.09 ---\n", 0), 0u) << trace;
  EXPECT_NE(trace.find("--- sigsegv_handler ---entry---\n"), std::string::npos) << trace;
  EXPECT_TRUE(trace.ends_with("--- sigsegv_handler ---end---\n")) << trace;
  EXPECT_GE(count(trace, "\n"), 6) << "expected backtrace lines: " << trace;

  // A second crash appends to the same file.
  ASSERT_TRUE(eventually([&] { return service_pid(root) != first && service_pid(root) > 0; }, kStartup));
  ASSERT_EQ(::kill(service_pid(root), SIGSEGV), 0);
  // A second crash must add a second end marker to the same file rather than replace it.
  ASSERT_TRUE(eventually([&] { return count(root.read("/iot/log/iot_seg.txt"), "---end---") == 2; }, kStartup));
}

TEST_F(Service, SigpipeAndSigusr1DoNotEndIt) {
  ASSERT_EQ(::kill(pid, SIGPIPE), 0);
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  // SIGUSR1 is signal 10 on Linux. Its handler only logs it, and SIGPIPE leaves no trace. A single
  // "Runing lib:" shows there was no restart.
  ASSERT_TRUE(launcher->wait_for_output("SignalUser_Handle sig_num:10\n", 10s)) << launcher->output();
  EXPECT_FALSE(gone(pid));
  EXPECT_EQ(count(launcher->output(), "Runing lib:"), 1) << launcher->output();
}

TEST(Launcher, RestartPolicyFollowsTheExitStatus) {
  const struct {
    const char* codes;
    int runs;
    int launcher_status;
  } cases[] = {
      {"100\n0\n", 2, 0},  // reboot: start again
      {"1\n1\n0\n", 3, 0},  // crash: start again
      {"0\n", 1, 0},        // orderly end
      {"7\n", 1, 7},        // anything else: give up with that status
  };
  // With the fake service, "100\n0\n" works like this: the first run exits 100, the launcher
  // starts it again, the second run exits 0, and the launcher ends with 0 after 2 runs. A 7 ends
  // the launcher with 7 after one run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codes);
    TempRoot root;
    root.install_fake_service();
    root.write("/exit_codes", c.codes);
    Child launcher = start_launcher(root);
    const int status = launcher.wait(30s);
    ASSERT_TRUE(WIFEXITED(status)) << status << launcher.output();
    EXPECT_EQ(WEXITSTATUS(status), c.launcher_status);
    EXPECT_EQ(count(root.read("/runs.log"), "run /iot/lib/libTelHub.so\n"), c.runs);
  }
}

TEST(Launcher, GivesUpWhenNoSlotLoads) {
  TempRoot root;
  // An empty root has no library in either slot, so the launcher must exit nonzero with its
  // message.
  Child launcher = start_launcher(root);
  const int status = launcher.wait(10s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(launcher.output().find("no library slot could be loaded"), std::string::npos) << launcher.output();
}

TEST(Launcher, RefusesToRunWithoutARoot) {
  TempRoot dir;
  const std::string missing = (dir.scratch() / "missing" / "x").string();
  const std::string file = (dir.scratch() / "plain-file").string();
  std::ofstream(file) << "not a directory";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"unset", {}},
      {"empty", {{"TELHUB_ROOT", ""}}},
      {"missing directory", {{"TELHUB_ROOT", missing}}},
      {"a file", {{"TELHUB_ROOT", file}}},
  };
  // For each bad TELHUB_ROOT the launcher must exit 2 with one line naming the variable. It must
  // create nothing in the directory and must not create the missing path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child launcher({TELHUB_LAUNCHER}, c.env, dir.scratch() / "out", dir.root());
    const int status = launcher.wait(10s);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string out = launcher.output();
    EXPECT_EQ(count(out, "\n"), 1) << out;
    EXPECT_NE(out.find("TELHUB_ROOT"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_empty(dir.root()));
    EXPECT_FALSE(fs::exists(dir.scratch() / "missing"));
  }
}

TEST(Launcher, StopsDuringTheRestartPause) {
  TempRoot root;
  root.install_fake_service();
  root.write("/exit_codes", "100\n");  // reboots for ever
  Child launcher = start_launcher(root);
  // The service reboots for ever. After at least two runs, SIGINT during a restart pause must
  // still end the launcher with 0 within 5 s.
  ASSERT_TRUE(eventually([&] { return count(root.read("/runs.log"), "run ") >= 2; }, 20s));
  launcher.signal(SIGINT);
  const int status = launcher.wait(5s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
