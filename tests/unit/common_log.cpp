// The two log channels in file and console mode, hex dumps, the console
// printers, day directories and the module SDK's log hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/log_channel.hpp"
#include "common/zavo_common.hpp"
#include "common/zv_ol_log.hpp"
#include "platform/clock.hpp"
#include "platform/device_root.hpp"
#include "support/test_support.hpp"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using telhub::test::TempRoot;

// With TZ forced to UTC in SetUp, this second falls in hour 13 of the day directory 20220509, so
// every line logged at it lands in /iot/log/20220509/13.log.
constexpr std::time_t k20220509_1305 = 1652101500;  // Monday 13:05:00 UTC
// The last second of that day: one second later both the date and the hour roll over, which
// FirstLineAfterMidnightOpensTheNewDay relies on.
constexpr std::time_t k20220509_2359 = 1652140799;  // 23:59:59 UTC

// Tests move the clock by storing here; fixed_clock, installed as the platform wall clock, reads
// it, so log stamps, hour files and day directories all follow g_now.
std::atomic<std::time_t> g_now{k20220509_1305};
std::time_t fixed_clock() { return g_now.load(); }

class LogTest : public ::testing::Test {
 protected:
  // Pins the time zone so local and UTC hours agree, points the device root at a fresh temporary
  // tree and resets the clock before each test.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The previous root and whether one was configured are kept so TearDown can put the process
    // back as it found it.
    saved_root_ = telhub::platform::root();
    saved_configured_ = telhub::platform::root_configured();
    telhub::platform::set_root(root_.root().string());
    g_now = k20220509_1305;
    telhub::platform::set_wall_clock(fixed_clock);
  }
  // Undoes SetUp and returns both channels to their load settings: the service log at threshold 0
  // on the console and the SDK log off.
  void TearDown() override {
    telhub::platform::set_wall_clock(nullptr);
    mLogInit(0, 1);
    iot_log_init(0, 0);
    // A root that was never configured is restored as the empty root rather than as the saved
    // string.
    telhub::platform::set_root(saved_configured_ ? saved_root_ : "");
  }
  // read, write, exists and path take device paths such as /iot/log/... and resolve them beneath
  // the temporary root.
  TempRoot root_;

 private:
  std::string saved_root_;
  bool saved_configured_ = false;
};

// Bytes 0x00 to 0x0f followed by 0xab: a count of 16 fills exactly one dump row and 17 spills the
// single byte "ab" onto a second row.
const std::string kData = [] {
  std::string bytes;
  for (int i = 0; i < 17; ++i) bytes += static_cast<char>(i == 16 ? 0xAB : i);
  return bytes;
}();

// Each line is "<channel>-<LEVEL>-<epoch seconds>- " plus the formatted text; levels 0, 1 and 2
// are named ERROR, DEBUG and TRACE, and mlog returns 1 when the line was written and 0 when it was
// filtered.
TEST_F(LogTest, FileModeWritesBothChannelsIntoTheHourFile) {
  mLogInit(2, 2);
  iot_log_init(2, 2);
  EXPECT_EQ(mlog(0, "%d/%s error\n", 7, "f"), 1);
  EXPECT_EQ(zavoe_log(0, "sdk %s\r\n", "error"), 0);  // the SDK log reports 0 in every case
  EXPECT_EQ(mlog(1, "debug\n"), 1);
  EXPECT_EQ(zavoe_log(1, "debug\n"), 0);
  EXPECT_EQ(mlog(2, "trace\n"), 1);
  EXPECT_EQ(zavoe_log(2, "trace\n"), 0);
  EXPECT_EQ(mlog(3, "plain\n"), 0);  // above the threshold 2
  EXPECT_EQ(zavoe_log(3, "plain\n"), 0);
  // No line end is added, so this text ends the file without a newline.
  EXPECT_EQ(mlog(2, "no line end"), 1);

  EXPECT_EQ(root_.read("/iot/log/20220509/13.log"),
            "IOT-ERROR-1652101500- 7/f error\n"
            "SDK-ERROR-1652101500- sdk error\r\n"
            "IOT-DEBUG-1652101500- debug\n"
            "SDK-DEBUG-1652101500- debug\n"
            "IOT-TRACE-1652101500- trace\n"
            "SDK-TRACE-1652101500- trace\n"
            "IOT-TRACE-1652101500- no line end");
  // Only the hour of the current clock gets a file.
  EXPECT_FALSE(root_.exists("/iot/log/20220509/12.log"));
}

// The hour file is opened for appending, so text already there stays in front of the new line.
TEST_F(LogTest, FilesAreAppendedAcrossCalls) {
  root_.write("/iot/log/20220509/13.log", "earlier\n");
  mLogInit(2, 2);
  EXPECT_EQ(mlog(1, "later\n"), 1);
  EXPECT_EQ(root_.read("/iot/log/20220509/13.log"), "earlier\nIOT-DEBUG-1652101500- later\n");
}

TEST_F(LogTest, FirstLineAfterMidnightOpensTheNewDay) {
  mLogInit(2, 2);
  iot_log_init(2, 2);
  g_now = k20220509_2359;
  EXPECT_EQ(mlog(1, "before\n"), 1);
  g_now = k20220509_2359 + 1;
  EXPECT_FALSE(root_.exists("/iot/log/20220510"));
  EXPECT_EQ(mlog(1, "after\n"), 1);
  zavoe_log(1, "sdk after\n");
  EXPECT_EQ(root_.read("/iot/log/20220509/23.log"), "IOT-DEBUG-1652140799- before\n");
  EXPECT_EQ(root_.read("/iot/log/20220510/00.log"),
            "IOT-DEBUG-1652140800- after\nSDK-DEBUG-1652140800- sdk after\n");
}

// One console-mode call: the mLogInit settings, the level passed to mlog, the expected return
// value and the exact console output.
struct FilterCase {
  int threshold;
  int mode;
  unsigned level;
  int result;
  const char* console;  // what reaches standard output
};

// Mode 0 is off, 2 is the file and every other value is the console; a threshold of -1 becomes the
// largest unsigned value, so every level passes, and levels without a name print "IOT-<epoch>- "
// with no level word.
TEST_F(LogTest, ThresholdAndModeDecideInConsoleMode) {
  const FilterCase cases[] = {
      {0, 1, 0, 1, "IOT-ERROR-1652101500- x\n"},
      {0, 1, 1, 0, ""},
      {2, 1, 2, 1, "IOT-TRACE-1652101500- x\n"},
      {2, 1, 3, 0, ""},
      {2, 0, 0, 0, ""},                           // off
      {2, 7, 1, 1, "IOT-DEBUG-1652101500- x\n"},  // any other mode is the console
      {-1, 1, 3, 1, "IOT-1652101500- x\n"},       // the threshold compares unsigned
      {-1, 1, 4000000000u, 1, "IOT-1652101500- x\n"},
      {-1, -1, 9, 1, "IOT-1652101500- x\n"},
  };
  for (const FilterCase& c : cases) {
    mLogInit(c.threshold, c.mode);
    CaptureStdout();
    EXPECT_EQ(mlog(c.level, "%s\n", "x"), c.result) << c.threshold << "/" << c.mode << "/" << c.level;
    EXPECT_EQ(GetCapturedStdout(), c.console) << c.threshold << "/" << c.mode << "/" << c.level;
  }
  // Console mode never creates the log directory.
  EXPECT_FALSE(root_.exists("/iot/log"));
}

// mLogInit and iot_log_init keep separate settings: here the service log is switched off while the
// SDK log prints, so mlog returns 0 and only the SDK line appears.
TEST_F(LogTest, SdkChannelHasItsOwnSettings) {
  // At load the SDK log is off while the service log prints errors.
  mLogInit(2, 1);
  iot_log_init(0, 0);
  CaptureStdout();
  zavoe_log(0, "silent\n");
  EXPECT_EQ(GetCapturedStdout(), "");
  iot_log_init(2, 1);
  mLogInit(2, 0);
  CaptureStdout();
  EXPECT_EQ(zavoe_log(2, "%d\n", 5), 0);
  EXPECT_EQ(mlog(2, "%d\n", 5), 0);
  EXPECT_EQ(GetCapturedStdout(), "SDK-TRACE-1652101500- 5\n");
}

// A 200000-character line is written in full, so mlog has no fixed-size buffer that would cut it.
TEST_F(LogTest, LongLinesAreWrittenWhole) {
  mLogInit(2, 2);
  const std::string text(200000, 'z');
  EXPECT_EQ(mlog(1, "%s\n", text.c_str()), 1);
  EXPECT_EQ(root_.read("/iot/log/20220509/13.log"), "IOT-DEBUG-1652101500- " + text + "\n");
}

// A plain file at /iot/log stops the day directory from being made; the service calls then return
// 0, the SDK calls return 0 as they always do, and the file is left untouched.
TEST_F(LogTest, UnwritableLogLosesTheLineQuietly) {
  mLogInit(2, 2);
  iot_log_init(2, 2);
  root_.write("/iot/log", "a file where the directory belongs");
  EXPECT_EQ(mlog(0, "lost\n"), 0);
  EXPECT_EQ(mlogHex(0, kData.data(), 4), 0);
  EXPECT_EQ(zavoe_log(0, "lost\n"), 0);
  EXPECT_EQ(zavoe_logHex(0, kData.data(), 4), 0);
  EXPECT_EQ(root_.read("/iot/log"), "a file where the directory belongs");

  // With the empty root, the service calls still return 0 and nothing is written.
  telhub::platform::set_root("");  // no device root at all
  EXPECT_EQ(mlog(0, "lost\n"), 0);
  EXPECT_EQ(mlogHex(0, kData.data(), 4), 0);
}

// A hex dump is framed by one of these rules; the console rule is longer than the file one.
constexpr const char* kFileRule = "-------------------------------\r\n";
constexpr const char* kConsoleRule = "-----------------------------------\r\n";

// The dump body expected for one byte count, in the file layout and in the console layout.
struct HexCase {
  int count;
  std::string file_body;
  std::string console_body;
};

// Each byte prints as "xx "; after the eighth byte of a row the file adds two spaces and the
// console three, a row ends after 16 bytes with CRLF, and a non-empty dump ends with one more
// CRLF, so 16 bytes end in two CRLFs and 0 bytes give an empty body.
const HexCase kHexCases[] = {
    {0, "", ""},
    {3, "00 01 02 \r\n", "00 01 02 \r\n"},
    {8, "00 01 02 03 04 05 06 07   \r\n", "00 01 02 03 04 05 06 07    \r\n"},
    {16,
     "00 01 02 03 04 05 06 07   08 09 0a 0b 0c 0d 0e 0f   \r\n\r\n",
     "00 01 02 03 04 05 06 07    08 09 0a 0b 0c 0d 0e 0f    \r\n\r\n"},
    {17,
     "00 01 02 03 04 05 06 07   08 09 0a 0b 0c 0d 0e 0f   \r\nab \r\n",
     "00 01 02 03 04 05 06 07    08 09 0a 0b 0c 0d 0e 0f    \r\nab \r\n"},
};

// Both channels write the same framed dump; the hour file is deleted after each call so every read
// shows one dump alone.
TEST_F(LogTest, HexDumpsInFiles) {
  mLogInit(2, 2);
  iot_log_init(2, 2);
  for (const HexCase& c : kHexCases) {
    const std::string expected = kFileRule + c.file_body + kFileRule;
    EXPECT_EQ(mlogHex(1, kData.data(), c.count), 1);
    EXPECT_EQ(root_.read("/iot/log/20220509/13.log"), expected) << c.count;
    std::filesystem::remove(root_.path("/iot/log/20220509/13.log"));
    EXPECT_EQ(zavoe_logHex(1, kData.data(), c.count), 0);
    EXPECT_EQ(root_.read("/iot/log/20220509/13.log"), expected) << c.count;
    std::filesystem::remove(root_.path("/iot/log/20220509/13.log"));
  }
  EXPECT_EQ(mlogHex(3, kData.data(), 4), 0);  // filtered like a line
  EXPECT_EQ(mlogHex(1, kData.data(), -5), 1);  // a negative count dumps nothing
  // Only the negative-count dump reached the file, as two rules with nothing between them; the
  // level-3 dump wrote nothing.
  EXPECT_EQ(root_.read("/iot/log/20220509/13.log"), std::string(kFileRule) + kFileRule);
}

// Every printer closes with the console rule, but only the two channel dumps open with it:
// zavoe_logHex adds a CRLF first, while dhex and display_hex open with a titled header line (dhex
// also prints "-[<epoch>l[") made of 10 or 11 dashes, the title, then 24 dashes.
TEST_F(LogTest, HexDumpsOnTheConsole) {
  mLogInit(2, 1);
  iot_log_init(2, 1);
  for (const HexCase& c : kHexCases) {
    CaptureStdout();
    EXPECT_EQ(mlogHex(1, kData.data(), c.count), 1);
    EXPECT_EQ(GetCapturedStdout(), kConsoleRule + c.console_body + kConsoleRule) << c.count;
    CaptureStdout();
    zavoe_logHex(1, kData.data(), c.count);
    EXPECT_EQ(GetCapturedStdout(), "\r\n" + std::string(kConsoleRule) + c.console_body + kConsoleRule) << c.count;
    CaptureStdout();
    dhex("--->>> mqtt send --->>>", kData.data(), c.count);
    EXPECT_EQ(GetCapturedStdout(), "\r\n-[1652101500l[" + std::string(10, '-') + "--->>> mqtt send --->>>" +
                                       std::string(24, '-') + "\r\n" + c.console_body + kConsoleRule)
        << c.count;
    CaptureStdout();
    display_hex("frame", kData.data(), c.count);
    EXPECT_EQ(GetCapturedStdout(), "\r\n" + std::string(11, '-') + "frame" + std::string(24, '-') + "\r\n" +
                                       c.console_body + kConsoleRule)
        << c.count;
  }
  // No level and no mode: the console printers print even with both logs off.
  mLogInit(2, 0);
  CaptureStdout();
  dhex(nullptr, nullptr, 4);
  // With a null title dhex prints only the 10 and 24 dashes, 34 in all, and null data with a count
  // of 4 prints an empty body.
  EXPECT_EQ(GetCapturedStdout(), "\r\n-[1652101500l[" + std::string(34, '-') + "\r\n" + kConsoleRule);
}

// Both return the length of the formatted text without the stamp: "12/f hello\n" is 11 characters
// and "x" is 1; dmsg ends its stamp with "- " and display_msg with ": ", and the pattern allows
// one to three millisecond digits.
TEST_F(LogTest, TimestampedConsoleLines) {
  mLogInit(2, 0);
  CaptureStdout();
  EXPECT_EQ(dmsg("%d/%s hello\n", 12, "f"), 11);
  EXPECT_EQ(display_msg("%s", "x"), 1);
  const std::string out = GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d/\d\d \d\d:\d\d:\d\d\.\d{1,3}- 12/f hello\n)"
                                               R"(\d\d/\d\d \d\d:\d\d:\d\d\.\d{1,3}: x)")))
      << out;
}

// Both day-directory helpers write "/iot/log/<YYYYMMDD>" into the caller's buffer and return that
// buffer, and iot_get_day_date writes the bare date; days_back steps back whole calendar days.
TEST_F(LogTest, DayDirectoriesFollowTheLocalDate) {
  struct Case {
    std::time_t now;
    int days_back;
    const char* date;
  };
  // 1646094600 is 00:30 on the first of March, so one day back crosses into February and 366 days
  // back reach February 28 of the year before.
  const Case cases[] = {
      {k20220509_1305, 0, "20220509"},
      {k20220509_1305, 3, "20220506"},
      {1646094600, 1, "20220228"},  // 2022-03-01 00:30
      {1646094600, 366, "20210228"},
  };
  for (const Case& c : cases) {
    g_now = c.now;
    char dir[32] = "";
    char sdk_dir[32] = "";
    char date[16] = "";
    EXPECT_EQ(iot_get_day_dir(dir, c.days_back), dir);
    EXPECT_EQ(std::string(dir), std::string("/iot/log/") + c.date);
    EXPECT_STREQ(get_day_dir(sdk_dir, c.days_back), dir);
    EXPECT_STREQ(iot_get_day_date(date, c.days_back), c.date);
  }
  // The local date, not the UTC one.
  ::setenv("TZ", "UTC-10", 1);
  ::tzset();
  g_now = k20220509_2359;
  char date[16] = "";
  EXPECT_STREQ(iot_get_day_date(date, 0), "20220510");
  mLogInit(2, 2);
  EXPECT_EQ(mlog(1, "x\n"), 1);
  EXPECT_TRUE(root_.exists("/iot/log/20220510/09.log"));
}

// Missing parents are made one by one; an existing directory and a trailing slash both return 0,
// while a plain file in the path, the empty string and null return -1.
TEST_F(LogTest, MkdirsCreatesParentsFirst) {
  EXPECT_EQ(iot_mkdirs("/iot/log/a/b/c"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root_.path("/iot/log/a/b/c")));
  EXPECT_EQ(iot_mkdirs("/iot/log/a/b/c"), 0);  // already there
  EXPECT_EQ(mkdirs("/iot/log/a/b/d/"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root_.path("/iot/log/a/b/d")));
  root_.write("/iot/file", "x");
  EXPECT_EQ(iot_mkdirs("/iot/file/sub"), -1);
  EXPECT_EQ(iot_mkdirs(""), -1);
  EXPECT_EQ(iot_mkdirs(nullptr), -1);
}

// Every call the hook receives is kept here as its level and text, so each case can count and
// inspect them.
std::vector<std::pair<uint32_t, std::string>> g_hook_calls;
void hook(uint32_t level, const char* text) { g_hook_calls.emplace_back(level, text); }

// The hook receives the level ANDed with the mask rather than the raw level, and its text is
// "[<last path component>]<function>|<line in at least three digits>::<message>\n".
TEST(ZvOlLog, MaskAndCallbackDecide) {
  struct Case {
    uint32_t mask;
    zv_ol_log_callback callback;
    uint32_t level;
    bool passed;
  };
  const Case cases[] = {
      {0, hook, ZV_OL_LOG_ERROR, false},                    // silent until set
      {ZV_OL_LOG_DEBUG, nullptr, ZV_OL_LOG_ERROR, false},   // no callback
      {0x3, hook, 0x4, false},
      {0x3, hook, 0x1, true},
      {ZV_OL_LOG_WARNING, hook, ZV_OL_LOG_ERROR, true},     // more severe passes
      {ZV_OL_LOG_WARNING, hook, ZV_OL_LOG_WARNING, true},
      {ZV_OL_LOG_WARNING, hook, ZV_OL_LOG_NOTICE, false},   // less severe does not
      {ZV_OL_LOG_ERROR, hook, ZV_OL_LOG_DEBUG, false},
  };
  // Silent at load (every case below leaves the record cleared again).
  EXPECT_EQ(st_zv_lib_log.level.load(), 0u);
  EXPECT_EQ(st_zv_lib_log.callback.load(), nullptr);
  for (const Case& c : cases) {
    g_hook_calls.clear();
    ZV_OL_Liblog_Level_Set(c.mask, c.callback);
    EXPECT_EQ(st_zv_lib_log.level.load(), c.mask);
    EXPECT_EQ(st_zv_lib_log.callback.load(), c.callback);
    zv_ol_log(c.level, "wwan/zv_wwan", "ZV_WWAN_StartDataCall", 7, "code %d", 3);
    ASSERT_EQ(g_hook_calls.size(), c.passed ? 1u : 0u) << c.mask << "/" << c.level;
    if (c.passed) {
      EXPECT_EQ(g_hook_calls[0].first, c.level & c.mask);
      EXPECT_EQ(g_hook_calls[0].second, "[zv_wwan]ZV_WWAN_StartDataCall|007::code 3\n");
    }
  }
  // Clears the mask and callback so later tests find the SDK log silent again.
  ZV_OL_Liblog_Level_Set(0, nullptr);
}

// The path is cut after its last '/' or '\\', null names print as empty, 1234 keeps all four
// digits, and "%%" is formatted to one '%'.
TEST(ZvOlLog, TextLayout) {
  ZV_OL_Liblog_Level_Set(ZV_OL_LOG_DEBUG, hook);
  g_hook_calls.clear();
  zv_ol_log(ZV_OL_LOG_ERROR, "../../qmi/nas/src/zv_qmi_nas", "f", 1234, "%s", "x");
  zv_ol_log(ZV_OL_LOG_ERROR, "C:\\sdk\\zv_dev.c", "g", 0, "%%");
  zv_ol_log(ZV_OL_LOG_ERROR, nullptr, nullptr, 5, "y");
  const std::string long_text(5000, 'q');
  zv_ol_log(ZV_OL_LOG_ERROR, "a/b", "h", 1, "%s", long_text.c_str());
  ASSERT_EQ(g_hook_calls.size(), 4u);
  EXPECT_EQ(g_hook_calls[0].second, "[zv_qmi_nas]f|1234::x\n");
  EXPECT_EQ(g_hook_calls[1].second, "[zv_dev.c]g|000::%\n");
  EXPECT_EQ(g_hook_calls[2].second, "[]|005::y\n");
  // Cut to the SDK's 1024-byte buffer, the line end kept.
  const std::string& cut = g_hook_calls[3].second;
  // 1024 bytes less the terminating NUL leaves 1023 characters, and the last of them is the
  // newline.
  EXPECT_EQ(cut.size(), 1023u);
  EXPECT_EQ(cut.substr(0, 12), "[b]h|001::qq");
  EXPECT_EQ(cut.back(), '\n');
  ZV_OL_Liblog_Level_Set(0, nullptr);
}

}  // namespace
