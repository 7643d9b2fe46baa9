// Retention of /iot/log: the daily pass, the free-space trigger, removal of
// the oldest day directory, and the disk-size queries behind them.
#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/log_channel.hpp"
#include "common/zavo_common.hpp"
#include "platform/clock.hpp"
#include "platform/device_root.hpp"
#include "platform/disk.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using telhub::test::TempRoot;

// Noon in UTC, so lines logged by the passes go to /iot/log/20220509/12.log.
constexpr std::time_t k20220509_1200 = 1652097600;  // UTC

std::atomic<std::time_t> g_now{k20220509_1200};
// Installed as the wall clock in SetUp; tests move time by storing into g_now.
std::time_t fixed_clock() { return g_now.load(); }

// A disk with this many 4 KiB blocks free (and 100000 in all); -1 fails.
std::atomic<long> g_free_blocks{-1};
// A 100000-block disk of 4096-byte blocks: free space is f_bfree times f_bsize (1000 blocks give
// 4096000 bytes) and the total is 409600000 bytes; a negative g_free_blocks fails the call with
// -1.
int fake_statfs(const char*, struct statfs* out) {
  if (g_free_blocks < 0) return -1;
  *out = {};
  out->f_bsize = 4096;
  out->f_blocks = 100000;
  out->f_bfree = g_free_blocks;
  out->f_bavail = 0;  // only the super-user's reserve is left
  return 0;
}

class Retention : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    telhub::platform::set_root(root_.root().string());
    g_now = k20220509_1200;
    telhub::platform::set_wall_clock(fixed_clock);
    fs::create_directories(root_.path("/iot/log"));
  }
  // Puts back the real clock and statfs and returns the service log to its load settings, since
  // some tests switch it to file mode.
  void TearDown() override {
    telhub::platform::set_wall_clock(nullptr);
    telhub::platform::set_statfs(nullptr);
    mLogInit(0, 1);
  }

  // Each day directory gets one 10.log so it is not empty when a pass removes it.
  void day_dir(const std::string& name) const { root_.write("/iot/log/" + name + "/10.log", "line\n"); }

  // Names directly inside /iot/log, following /iot/log itself when it is a link; files and links
  // are listed as well as directories.
  std::set<std::string> log_entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.path("/iot/log"))) names.insert(entry.path().filename());
    return names;
  }

  // A directory outside the log directory that a link points to.
  fs::path outside_dir() const {
    const fs::path dir = root_.scratch() / "outside";
    fs::create_directories(dir);
    std::ofstream(dir / "keep") << "keep";
    return dir;
  }

  TempRoot root_;
};

// Only today and the three days before survive; older dates, non-date names such as tmp and a date
// after the clock are deleted, while the plain file and the link stay, and each deletion is logged
// as "delete file: <name>".
TEST_F(Retention, DailyPassKeepsTodayAndThreeDaysBefore) {
  for (const char* day : {"20220509", "20220508", "20220507", "20220506", "20220505", "20220504", "20220503"}) {
    day_dir(day);
  }
  day_dir("tmp");
  day_dir("20220510");  // a day ahead of the clock is not one of the four
  root_.write("/iot/log/iot_seg.txt", "trace\n");
  const fs::path outside = outside_dir();
  fs::create_directory_symlink(outside, root_.path("/iot/log/20200101"));
  mLogInit(2, 2);

  CaptureStdout();
  clean_dir_log();
  GetCapturedStdout();

  EXPECT_EQ(log_entries(), (std::set<std::string>{"20220509", "20220508", "20220507", "20220506", "iot_seg.txt",
                                                  "20200101"}));
  EXPECT_EQ(root_.read("/iot/log/20220506/10.log"), "line\n");
  EXPECT_TRUE(fs::exists(outside / "keep"));  // a link is left alone, and not followed
  const std::string log = root_.read("/iot/log/20220509/12.log");
  EXPECT_NE(log.find("delete file: 20220505\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("delete file: tmp\r\n"), std::string::npos) << log;
}

// Logs kept on a data partition behind a link: /iot/log itself is followed,
// both clean-ups delete inside the partition, and links inside it still are
// left alone.
TEST_F(Retention, LinkedLogDirectoryIsCleaned) {
  const fs::path partition = root_.scratch() / "data" / "log";
  fs::create_directories(partition);
  fs::remove_all(root_.path("/iot/log"));
  fs::create_directory_symlink(partition, root_.path("/iot/log"));
  for (const char* day : {"20220509", "20220506", "20220505", "20220401"}) day_dir(day);
  const fs::path outside = outside_dir();
  fs::create_directory_symlink(outside, partition / "20200101");

  CaptureStdout();
  clean_dir_log();
  GetCapturedStdout();
  EXPECT_EQ(log_entries(), (std::set<std::string>{"20220509", "20220506", "20200101"}));
  EXPECT_FALSE(fs::exists(partition / "20220505"));

  telhub::platform::set_statfs(fake_statfs);
  g_free_blocks = 0;
  CaptureStdout();
  // The call counter is shared by the whole process, so 61 calls in a row include at least one
  // check whatever earlier tests left it at.
  for (int i = 0; i < 61; ++i) check_disk_statfs();
  GetCapturedStdout();
  EXPECT_EQ(log_entries(), (std::set<std::string>{"20220509", "20200101"}));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::is_symlink(root_.path("/iot/log")));
}

// Directories are made beneath the root only: a root that has gone away is
// not made again, nor its parents.
TEST_F(Retention, MkdirsStaysBeneathTheRoot) {
  EXPECT_EQ(iot_mkdirs("/iot/log/20220509/"), 0);
  EXPECT_EQ(iot_mkdirs("/a/b/c"), 0);
  EXPECT_TRUE(fs::is_directory(root_.path("/a/b/c")));
  EXPECT_EQ(iot_mkdirs("/a/b/c"), 0);  // already there

  const fs::path gone = root_.scratch() / "gone" / "root";
  telhub::platform::set_root(gone.string());
  mLogInit(2, 2);
  EXPECT_EQ(iot_mkdirs("/iot/log/20220509"), -1);
  EXPECT_EQ(mlog(0, "lost\n"), 0);
  EXPECT_FALSE(fs::exists(root_.scratch() / "gone"));
}

// The daily pass refuses to run while the clock reads 1616223268 or less, printing "clean_dir_log
// Date error return" and deleting nothing; one second later it runs.
TEST_F(Retention, DailyPassNeedsATrustedClock) {
  day_dir("20200101");
  struct Case {
    std::time_t now;
    bool deletes;
  };
  for (const Case c : {Case{1616223268, false}, Case{1616223269, true}}) {
    g_now = c.now;
    CaptureStdout();
    clean_dir_log();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(root_.exists("/iot/log/20200101"), !c.deletes) << c.now;
    EXPECT_EQ(out.find("clean_dir_log Date error return\n") != std::string::npos, !c.deletes) << out;
  }
}

// Neither pass makes the log directory again, and force_clean_log still prints its entry line.
TEST_F(Retention, DailyPassWithoutLogDirectory) {
  fs::remove_all(root_.path("/iot/log"));
  CaptureStdout();
  clean_dir_log();
  force_clean_log();
  EXPECT_NE(GetCapturedStdout().find("force_clean_log entry ...\n"), std::string::npos);
  EXPECT_FALSE(root_.exists("/iot/log"));
}

// Each force_clean_log call removes one directory: names that are not all digits first, then the
// smallest number; the plain file 00000001 and the link 0 are never taken.
TEST_F(Retention, ForceCleanTakesTheSmallestNumberNonDigitNamesFirst) {
  for (const char* day : {"20220503", "tmp", "20220501", "20220502"}) day_dir(day);
  root_.write("/iot/log/00000001", "a plain file is no candidate");
  const fs::path outside = outside_dir();
  fs::create_directory_symlink(outside, root_.path("/iot/log/0"));

  const char* expected_order[] = {"tmp", "20220501", "20220502", "20220503"};
  std::set<std::string> left = log_entries();
  for (const char* victim : expected_order) {
    CaptureStdout();
    force_clean_log();
    const std::string out = GetCapturedStdout();
    left.erase(victim);
    EXPECT_EQ(log_entries(), left) << out;
  }
  CaptureStdout();
  force_clean_log();  // nothing left to take
  const std::string out = GetCapturedStdout();
  // With no candidates only the entry line is printed.
  EXPECT_EQ(out, "force_clean_log entry ...\n");
  EXPECT_EQ(log_entries(), (std::set<std::string>{"00000001", "0"}));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

// remove_id names the directory chosen, "*** remove:" precedes each entry removed inside it and
// "### remove:" the directory itself.
TEST_F(Retention, ForceCleanPrintsWhatItRemoves) {
  day_dir("20220501");
  CaptureStdout();
  force_clean_log();
  EXPECT_EQ(GetCapturedStdout(),
            "force_clean_log entry ...\n"
            "force_clean_log remove_id:/iot/log/20220501\n"
            "*** remove:/iot/log/20220501/10.log\n"
            "### remove:/iot/log/20220501\n");
}

// Each of these returns -1 and removes nothing: "." and "..", a name climbing out through "..", a
// link, an empty or null name, a null base and a missing entry.
TEST_F(Retention, RemoveFilesStaysInsideItsDirectory) {
  const fs::path outside = outside_dir();
  fs::create_directory_symlink(outside, root_.path("/iot/log/link"));
  day_dir("20220501");
  struct Case {
    const char* base;
    const char* name;
  };
  const Case refused[] = {{"/iot/log", ".."}, {"/iot/log", "."}, {"/iot/log", "20220501/.."}, {"/iot/log", "link"},
                          {"/iot/log", ""},   {"/iot/log", nullptr}, {nullptr, "x"}, {"/iot/log", "missing"}};
  for (const Case& c : refused) {
    CaptureStdout();
    EXPECT_EQ(remove_files(c.base, c.name), -1) << (c.name ? c.name : "null");
    GetCapturedStdout();
  }
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(root_.exists("/iot/log/20220501/10.log"));
  EXPECT_TRUE(root_.exists("/iot/log/link"));
}

// Only entries directly inside the named directory are removed: the empty subdirectory of 20220501
// goes, but the non-empty nested directory of 20220502 fails, so the call returns -1 after still
// removing 10.log.
TEST_F(Retention, RemoveFilesDoesNotDescend) {
  day_dir("20220501");
  fs::create_directories(root_.path("/iot/log/20220501/empty"));
  root_.write("/iot/log/20220502/nested/file", "x");
  root_.write("/iot/log/20220502/10.log", "x");
  CaptureStdout();
  EXPECT_EQ(remove_files("/iot/log", "20220501"), 0);
  EXPECT_EQ(remove_files("/iot/log", "20220502"), -1);  // its nested directory is not empty
  const std::string out = GetCapturedStdout();
  // Failed removals name their own cause, the entry's and then the directory's.
  EXPECT_NE(out.find("*** remove:/iot/log/20220502/nested\nremove file:-1\nDirectory not empty\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("remove:-1\nDirectory not empty\n### remove:/iot/log/20220502\n"), std::string::npos) << out;
  EXPECT_FALSE(root_.exists("/iot/log/20220501"));
  EXPECT_TRUE(root_.exists("/iot/log/20220502/nested/file"));
  EXPECT_FALSE(root_.exists("/iot/log/20220502/10.log"));
}

// 1000 blocks are 4096000 bytes, under the 5242880-byte (5 MiB) limit, so a check removes the
// oldest day directory.
TEST_F(Retention, DiskCheckRunsOnEvery61stCall) {
  telhub::platform::set_statfs(fake_statfs);
  for (const char* day : {"20220501", "20220502", "20220503"}) day_dir(day);
  g_free_blocks = 1000;  // 4096000 bytes, under 5 MiB

  // The call counter belongs to the process: run up to the first check.
  int calls = 0;
  CaptureStdout();
  // Stops at the first check, wherever the shared counter stood, so the next check is exactly 61
  // calls away.
  while (root_.exists("/iot/log/20220501") && calls < 61) {
    check_disk_statfs();
    ++calls;
  }
  std::string out = GetCapturedStdout();
  ASSERT_FALSE(root_.exists("/iot/log/20220501"));
  EXPECT_NE(out.find("+++ check_root_disk: 4096000 / 5242880\n"), std::string::npos) << out;

  CaptureStdout();
  for (int i = 0; i < 60; ++i) check_disk_statfs();
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_TRUE(root_.exists("/iot/log/20220502"));
  CaptureStdout();
  // check_root_disk counts in the same cycle of 61 as check_disk_statfs, so this call makes the
  // check and takes the next oldest day.
  check_root_disk();  // the 61st
  GetCapturedStdout();
  EXPECT_FALSE(root_.exists("/iot/log/20220502"));
  EXPECT_TRUE(root_.exists("/iot/log/20220503"));

  // Enough space (counting the super-user's reserve): nothing goes.
  g_free_blocks = 1280;  // exactly 5 MiB
  CaptureStdout();
  for (int i = 0; i < 61; ++i) check_disk_statfs();
  EXPECT_EQ(GetCapturedStdout(), "+++ check_root_disk: 5242880 / 5242880\n");
  EXPECT_TRUE(root_.exists("/iot/log/20220503"));

  // statfs failing counts as a full disk.
  g_free_blocks = -1;
  CaptureStdout();
  for (int i = 0; i < 61; ++i) check_disk_statfs();
  EXPECT_NE(GetCapturedStdout().find("+++ check_root_disk: 0 / 5242880\n"), std::string::npos);
  EXPECT_FALSE(root_.exists("/iot/log/20220503"));
}

// Against the real filesystem only sane bounds are checked; with the fake the sizes are blocks
// times block size, and a failing statfs returns 0 and prints one message per query.
TEST_F(Retention, DiskSizes) {
  const uint64_t rom = get_rom_size();
  const uint64_t free_bytes = get_free_size();
  EXPECT_GT(rom, 0u);
  EXPECT_LE(free_bytes, rom);

  telhub::platform::set_statfs(fake_statfs);
  g_free_blocks = 1000;
  EXPECT_EQ(get_free_size(), 4096000u);
  EXPECT_EQ(get_rom_size(), 409600000u);
  g_free_blocks = -1;
  CaptureStdout();
  EXPECT_EQ(get_free_size(), 0u);
  EXPECT_EQ(get_rom_size(), 0u);
  EXPECT_EQ(GetCapturedStdout(), "get_free_size statfs failed.\nget_rom_size statfs failed.\n");
}

}  // namespace
