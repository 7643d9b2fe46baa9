// The entry's ends: no device root, no library path, a reboot request; the
// signal set-up.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "common/zavo_common.hpp"
#include "core/iotsdk_main.hpp"
#include "core/tel_hub_main.hpp"
#include "platform/device_root.hpp"
#include "support/test_support.hpp"

namespace {

using namespace telhub::test;

// A normal exit gives 0 to 255; a death by signal gives -1000 minus the raw status, which matches
// no expected exit code.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// Where a child writes the library type it sees as it exits.
std::string g_type_file;

// Registered with atexit, so it runs only when the child leaves through exit() and records the
// library type as it is at that moment. If the file cannot be opened, nothing is written and the
// read below finds no "0".
void record_library_type() {
  if (std::FILE* file = std::fopen(g_type_file.c_str(), "w")) {
    std::fprintf(file, "%d", get_lib_load_telhub_name_type());
    std::fclose(file);
  }
}

TEST(Lifecycle, HostBuildWithoutRootExitsWithTwoAndCreatesNothing) {
  TempRoot dir;
  // No root at all, and a root that is not (or no longer) a directory.
  const std::string missing = (dir.scratch() / "missing" / "x").string();
  // An empty root and a path below a directory that does not exist must both end with code 2.
  for (const std::string& root : {std::string(), missing}) {
    SCOPED_TRACE(root);
    const int status = run_in_child([&] {
      // The working directory is the temporary root, so any write resolved against it would leave
      // the root non-empty.
      if (::chdir(dir.root().c_str()) != 0) ::_exit(99);
      telhub::platform::set_root(root);
      std::freopen((dir.scratch() / "err").c_str(), "w", stderr);
      call_iotmain("/iot/lib/libTelHub.so");
    });
    EXPECT_EQ(exit_code(status), 2);
    EXPECT_TRUE(fs::is_empty(dir.root()));
    EXPECT_FALSE(fs::exists(dir.scratch() / "missing"));
    const std::string err = read_file(dir.scratch() / "err");
    EXPECT_NE(err.find("TELHUB_ROOT"), std::string::npos) << err;
    // stderr must hold exactly one line, and that line must name TELHUB_ROOT.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// A null path prints the error text and still ends with 0, and the library type the child sees on
// its way out is 0.
TEST(Lifecycle, NullLibraryPathEndsWithZero) {
  TempRoot dir;
  const int status = run_in_child([&] {
    telhub::platform::set_root(dir.root().string());
    std::freopen((dir.scratch() / "out").c_str(), "w", stdout);
    g_type_file = (dir.scratch() / "type").string();
    std::atexit(record_library_type);
    call_iotmain(nullptr);
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_EQ(read_file(dir.scratch() / "out"), "call_iotmain error .");
  EXPECT_EQ(read_file(dir.scratch() / "type"), "0");  // as the child saw it on its way out
}

// A delayed reboot records "reboot" in the root's journal and ends the child with code 100.
TEST(Lifecycle, DelayedRebootIsJournaledAndEndsWithHundred) {
  TempRoot dir;
  const int status = run_in_child([&] {
    telhub::platform::set_root(dir.root().string());
    reboot_sys_delay();
  });
  EXPECT_EQ(exit_code(status), 100);
  EXPECT_EQ(dir.journal(), std::vector<std::string>{"reboot"});
}

// SIGUSR1 is 10 and SIGUSR2 is 12 on Linux, which is why those numbers appear in the expected
// lines. mlog returns 1 when it writes and 0 once SIGUSR2 has silenced it; zavoe_log is silenced
// too. The hourly log files under /iot/log are gathered from every day directory.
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
  // The SIGUSR1 line begins with digits directly before the handler's name, at the start of a
  // line.
  EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)[0-9]+SignalUser_Handle sig_num:10\n"))) << out;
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
  // rfind at position 0 only matches at the start, so the plain entry must come first and be
  // followed directly by the header of the second entry.
  EXPECT_EQ(trace.rfind("plain 7\n\n--- RQ415.462Q.v1.0.0.2022.05.09 ---\n", 0), 0u) << trace;
  EXPECT_TRUE(trace.ends_with(" \n--- x ---entry---\n")) << trace;
  telhub::platform::set_root("");

  // No root: nothing is written anywhere, not beside the working directory
  // and not in the machine's own /iot.
  TempRoot elsewhere;
  // Records whether the machine already had a trace, so the final check only asserts absence when
  // the file cannot have come from elsewhere.
  const bool machine_had_trace = fs::exists("/iot/log/iot_seg.txt");
  const int status = run_in_child([&] {
    if (::chdir(elsewhere.scratch().c_str()) != 0) ::_exit(99);
    telhub::platform::set_root("");
    if (mlog_seg(0, "lost\n") != 0) ::_exit(10);
    if (mlog_seg(1, "lost %d\n", 2) != 0) ::_exit(11);
  });
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_TRUE(fs::is_empty(elsewhere.root()));
  EXPECT_TRUE(fs::is_empty(elsewhere.scratch()));
  EXPECT_EQ(dir.read("/iot/log/iot_seg.txt"), trace);
  if (!machine_had_trace) {
    EXPECT_FALSE(fs::exists("/iot/log/iot_seg.txt"));
  }
}

// The console line goes out with write(2), as a signal handler must: it is
// there even when stdio's buffer is never flushed.
TEST(Lifecycle, SignalUserLineBypassesStdio) {
  TempRoot dir;
  const int status = run_in_child([&] {
    std::freopen((dir.scratch() / "out").c_str(), "w", stdout);
    // Full buffering, followed by _exit, discards anything stdio still holds, so the line can
    // reach the file only by a direct write.
    std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    SignalUser_Handle(SIGUSR1);
    ::_exit(0);  // drops whatever stdio still holds
  });
  EXPECT_EQ(exit_code(status), 0);
  const std::string out = read_file(dir.scratch() / "out");
  EXPECT_TRUE(std::regex_match(out, std::regex("[0-9]+SignalUser_Handle sig_num:10\n"))) << out;
}

TEST(Lifecycle, TermQuitAndPipeAreIgnoredAfterSignalSetUp) {
  for (const int sig : {SIGTERM, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    TempRoot dir;
    const int status = run_in_child([&] {
      telhub::platform::set_root(dir.root().string());
      // The default action is restored first, so if the signal is ignored it is because of
      // init_platform_sig; the child reaching its normal end with 0 shows the raised signal did
      // not terminate it.
      std::signal(sig, SIG_DFL);  // whatever the test runner left in place
      init_platform_sig();
      std::raise(sig);
    });
    EXPECT_EQ(exit_code(status), 0);
  }
}

}  // namespace
