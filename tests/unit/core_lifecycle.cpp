// The entry's ends: no device root, no library path, a reboot request.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "common/zavo_common.hpp"
#include "core/iotsdk_main.hpp"
#include "core/tel_hub_main.hpp"
#include "platform/device_root.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

TEST(Lifecycle, HostBuildWithoutRootExitsWithTwoAndCreatesNothing) {
  TempRoot dir;
  const int status = run_in_child([&] {
    if (::chdir(dir.root().c_str()) != 0) ::_exit(99);
    telhub::platform::set_root("");
    std::freopen((dir.scratch() / "err").c_str(), "w", stderr);
    call_iotmain("/iot/lib/libTelHub.so");
  });
  EXPECT_EQ(exit_code(status), 2);
  EXPECT_TRUE(fs::is_empty(dir.root()));
  const std::string err = read_file(dir.scratch() / "err");
  EXPECT_NE(err.find("TELHUB_ROOT"), std::string::npos) << err;
}

TEST(Lifecycle, NullLibraryPathEndsWithZero) {
  TempRoot dir;
  const int status = run_in_child([&] {
    telhub::platform::set_root(dir.root().string());
    std::freopen((dir.scratch() / "out").c_str(), "w", stdout);
    call_iotmain(nullptr);
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_EQ(read_file(dir.scratch() / "out"), "call_iotmain error .");
  EXPECT_EQ(get_lib_load_telhub_name_type(), 0);
}

TEST(Lifecycle, DelayedRebootIsJournaledAndEndsWithHundred) {
  TempRoot dir;
  const int status = run_in_child([&] {
    telhub::platform::set_root(dir.root().string());
    reboot_sys_delay();
  });
  EXPECT_EQ(exit_code(status), 100);
  EXPECT_EQ(dir.journal(), std::vector<std::string>{"reboot"});
}

TEST(Lifecycle, Sigusr2SilencesBothLogsAndSigusr1OnlyPrints) {
  TempRoot dir;
  const int status = run_in_child([&] {
    telhub::platform::set_root(dir.root().string());
    std::freopen((dir.scratch() / "out").c_str(), "w", stdout);
    mLogInit(2, 2);
    iot_log_init(2, 2);
    SignalUser_Handle(SIGUSR1);
    if (mlog(0, "still here\n") != 1) ::_exit(10);
    SignalUser_Handle(SIGUSR2);
    if (mlog(0, "silenced\n") != 0) ::_exit(11);
    zavoe_log(0, "silenced too\n");
  });
  EXPECT_EQ(exit_code(status), 0);
  const std::string out = read_file(dir.scratch() / "out");
  EXPECT_NE(out.find("SignalUser_Handle sig_num:10\n"), std::string::npos) << out;
  EXPECT_NE(out.find("SignalUser_Handle sig_num:12\n"), std::string::npos) << out;
  std::string logs;
  for (const auto& day : fs::directory_iterator(dir.path("/iot/log")))
    for (const auto& hour : fs::directory_iterator(day.path())) logs += read_file(hour.path());
  EXPECT_NE(logs.find("still here"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("silenced"), std::string::npos) << logs;
}

TEST(Lifecycle, CrashTraceEntryWithAndWithoutHeader) {
  TempRoot dir;
  telhub::platform::set_root(dir.root().string());
  EXPECT_EQ(mlog_seg(0, "plain %d\n", 7), 0);
  EXPECT_EQ(mlog_seg(1, "--- %s ---entry---\n", "x"), 0);
  const std::string trace = dir.read("/iot/log/iot_seg.txt");
  EXPECT_EQ(trace.rfind("plain 7\n\n--- RQ415.462Q.v1.0.0.2022.05.09 ---\n", 0), 0u) << trace;
  EXPECT_TRUE(trace.ends_with(" \n--- x ---entry---\n")) << trace;
  telhub::platform::set_root("");
  EXPECT_EQ(mlog_seg(0, "lost\n"), 0);  // no root: nothing is written anywhere
}

}  // namespace
