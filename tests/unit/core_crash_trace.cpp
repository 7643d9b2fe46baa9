// The crash trace in /iot/log/iot_seg.txt: a real segmentation fault in a
// child process, and the header's time stamp.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "core/tel_hub_main.hpp"
#include "platform/device_root.hpp"
#include "support/test_support.hpp"

// The functions that crash. The test programs export their symbols, so the
// trace can name them through dladdr().
extern "C" __attribute__((noinline, no_sanitize("null"))) void telhub_test_store_through_null() noexcept {
  // The store through null faults inside this function, so the program counter the handler reads
  // lies within it, and the pc line checked below can name telhub_test_store_through_null.
  volatile int* volatile target = nullptr;  // neither the load nor the store may go
  *target = 42;
}

// A separate, non-inlined caller gives the trace a second frame, and on ARM its return address is
// what the link register holds when the leaf faults.
extern "C" __attribute__((noinline)) void telhub_test_crash_caller() noexcept {
  telhub_test_store_through_null();
  asm volatile("" ::: "memory");  // keeps the call above from becoming a jump
}

namespace {

using namespace telhub::test;

// The path is relative to the device root: the child writes it under the root set with set_root,
// and TempRoot::read looks it up below the same directory.
constexpr const char* kTrace = "/iot/log/iot_seg.txt";

// A normal exit gives 0 to 255; a death by signal gives -1000 minus the raw status, e.g. a raw
// status of 11 becomes -1011, so it can never equal an expected exit code and the failure shows
// the raw value.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status; }

// std::getline drops each newline and adds no empty last element when the text ends with one:
// "a\nb\n" gives {"a", "b"} and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The time text of an entry's header and the epoch seconds it states.
struct Stamp {
  std::string time_text;
  long long epoch = 0;
};

// The ^ anchors at the start of the text, so the header must open the trace: a blank line, the
// version line, the time line (group 1 keeps its newline, as ctime's text does) and a " ---
// <epoch> " line whose number may be negative. Returns false when the trace does not start that
// way.
bool read_stamp(const std::string& trace, Stamp& out) {
  static const std::regex header("^\n--- RQ415\\.462Q\\.v1\\.0\\.0\\.2022\\.05\\.09 ---\n([^\n]*\n) --- (-?[0-9]+) \n");
  std::smatch match;
  if (!std::regex_search(trace, match, header)) return false;
  out.time_text = match[1];
  out.epoch = std::stoll(match[2]);
  return true;
}

// The moment fixed_clock reports; each child sets it before installing fixed_clock as the wall
// clock.
std::time_t g_fixed_now = 0;
std::time_t fixed_clock() { return g_fixed_now; }

TEST(CrashTrace, SegfaultWritesTraceNamingTheFaultingFunctionAndExitsWithOne) {
  TempRoot dir;
  const int status = run_in_child([&] {
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
    telhub::platform::set_root(dir.root().string());
    // The handler is installed only after the root is set; exit code 1 below shows it ends the
    // process itself instead of letting the signal kill it.
    setup_sigsegv();
    telhub_test_crash_caller();
  });
  ASSERT_EQ(exit_code(status), 1);
  const std::string trace = dir.read(kTrace);

  Stamp stamp;
  ASSERT_TRUE(read_stamp(trace, stamp)) << trace;
  // "IST-5:30" places local time 5 h 30 min east of UTC, so local time is epoch + 19800 s;
  // rendering that shifted value with gmtime_r gives the expected text without touching the
  // parent's own zone.
  const std::time_t local = static_cast<std::time_t>(stamp.epoch + 5 * 3600 + 30 * 60);
  std::tm parts{};
  gmtime_r(&local, &parts);
  char expected_time[64];
  std::strftime(expected_time, sizeof expected_time, "%a %b %e %H:%M:%S %Y\n", &parts);
  EXPECT_EQ(stamp.time_text, expected_time);

  // After the header: the entry line, the registers, one line per frame, the end line.
  std::vector<std::string> lines = lines_of(trace);
  // Four header lines (a blank line, version, time, epoch), the entry line and the end line make
  // the minimum of six; the entry is therefore lines[4].
  ASSERT_GE(lines.size(), 6u) << trace;
  // The index of the first line after the entry; it moves past each register line that this
  // architecture prints.
  std::size_t at = 5;
  EXPECT_EQ(lines[4], "--- sigsegv_handler ---entry---") << trace;
  EXPECT_EQ(lines.back(), "--- sigsegv_handler ---end---") << trace;
  EXPECT_TRUE(trace.ends_with("\n")) << trace;
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__)
  static const std::regex pc("pc: 0x[0-9a-f]+ telhub_test_store_through_null\\+0x[0-9a-f]+ \\(\\S*core_crash_trace\\)");
  EXPECT_TRUE(std::regex_match(lines[at++], pc)) << trace;
#endif
#if defined(__aarch64__) || defined(__arm__)
  // The faulting function is a leaf: the link register still names its caller.
  static const std::regex lr("lr: 0x[0-9a-f]+ telhub_test_crash_caller\\+0x[0-9a-f]+ \\(\\S*core_crash_trace\\)");
  EXPECT_TRUE(std::regex_match(lines[at++], lr)) << trace;
#endif
  // What is left between the register lines and the end line are the stack frames, and there must
  // be at least one.
  const std::size_t frames = lines.size() - 1 - at;
  EXPECT_GE(frames, 1u) << trace;
  for (std::size_t i = at; i + 1 < lines.size(); ++i) EXPECT_NE(lines[i].find("[0x"), std::string::npos) << lines[i];
}

// The child's working directory is the temporary root, so any write resolved against the working
// directory would show up there; both directories must stay empty.
TEST(CrashTrace, SegfaultWithoutRootWritesNothingAndStillExitsWithOne) {
  TempRoot dir;
  const int status = run_in_child([&] {
    if (::chdir(dir.root().c_str()) != 0) ::_exit(99);
    telhub::platform::set_root("");
    setup_sigsegv();
    telhub_test_crash_caller();
  });
  EXPECT_EQ(exit_code(status), 1);
  EXPECT_TRUE(fs::is_empty(dir.root()));
  EXPECT_TRUE(fs::is_empty(dir.scratch()));
}

// The header's time is ctime()'s text in the local zone at the stamped moment.
TEST(CrashTrace, HeaderTimeIsTheLocalCtimeText) {
  // Each row is an epoch, a TZ rule and the ctime text expected in that zone; they cover a
  // negative epoch, a leap day, half- and three-quarter-hour offsets, both sides of a
  // daylight-saving rule and the largest 32-bit time.
  const struct {
    std::time_t now;
    const char* tz;
    const char* text;
  } cases[] = {
      {0, "UTC0", "Thu Jan  1 00:00:00 1970\n"},
      {-1, "UTC0", "Wed Dec 31 23:59:59 1969\n"},
      {951868799, "UTC0", "Tue Feb 29 23:59:59 2000\n"},
      {1704067200, "EST+5", "Sun Dec 31 19:00:00 2023\n"},
      {1709121600, "LINT-14", "Thu Feb 29 02:00:00 2024\n"},
      {1677628800, "NPT-5:45", "Wed Mar  1 05:45:00 2023\n"},
      {1652061900, "IST-5:30", "Mon May  9 07:35:00 2022\n"},
      {1656676800, "CET-1CEST,M3.5.0,M10.5.0/3", "Fri Jul  1 14:00:00 2022\n"},
      {1641038400, "CET-1CEST,M3.5.0,M10.5.0/3", "Sat Jan  1 13:00:00 2022\n"},
      {2147483647, "BIT+12", "Mon Jan 18 15:14:07 2038\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " at " + std::to_string(c.now));
    TempRoot dir;
    // TZ, the wall clock and the root are process-wide, so each row runs in its own child and
    // leaves the test process unchanged.
    const int status = run_in_child([&] {
      ::setenv("TZ", c.tz, 1);
      ::tzset();
      g_fixed_now = c.now;
      telhub::platform::set_wall_clock(fixed_clock);
      telhub::platform::set_root(dir.root().string());
      // A first argument of 1 writes the header before the entry; a result other than 0 becomes
      // exit code 10.
      if (mlog_seg(1, "--- %s ---entry---\n", "x") != 0) ::_exit(10);
    });
    ASSERT_EQ(exit_code(status), 0);
    Stamp stamp;
    const std::string trace = dir.read(kTrace);
    ASSERT_TRUE(read_stamp(trace, stamp)) << trace;
    EXPECT_EQ(stamp.time_text, c.text);
    EXPECT_EQ(stamp.epoch, static_cast<long long>(c.now));
  }
}

// The root is set to first before setup_sigsegv and to second before the write, so the entry
// landing only in second shows the root is looked up when the entry is written.
TEST(CrashTrace, EntryFollowsTheRootCurrentAtTheCall) {
  TempRoot first;
  TempRoot second;
  const int status = run_in_child([&] {
    telhub::platform::set_root(first.root().string());
    setup_sigsegv();
    telhub::platform::set_root(second.root().string());
    // With 0 no header is written, so the whole file is exactly the formatted entry.
    if (mlog_seg(0, "moved %d\n", 2) != 0) ::_exit(10);
  });
  ASSERT_EQ(exit_code(status), 0);
  EXPECT_EQ(second.read(kTrace), "moved 2\n");
  EXPECT_TRUE(fs::is_empty(first.root()));
}

// A 5000-character entry written outside a crash must appear whole, right after the header's " \n"
// epoch line.
TEST(CrashTrace, LongEntryOutsideACrashIsWrittenWhole) {
  TempRoot dir;
  const std::string text(5000, 'x');
  const int status = run_in_child([&] {
    telhub::platform::set_root(dir.root().string());
    if (mlog_seg(1, "%s\n", text.c_str()) != 0) ::_exit(10);
  });
  ASSERT_EQ(exit_code(status), 0);
  EXPECT_TRUE(dir.read(kTrace).ends_with(" \n" + text + "\n"));
}

}  // namespace
