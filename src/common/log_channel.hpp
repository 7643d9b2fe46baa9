#pragma once
// The levelled log channel behind the service log (mlog) and the SDK log
// (zavoe_log): one mechanism, two instances that differ in their prefix tag,
// their console hex header and the file-system flush after every line.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace telhub::common {

// printf into a string of any length; "" for a missing format.
std::string vformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// One write of the whole text to standard output, so lines of different
// threads do not cut into each other.
void write_console(std::string_view text);

enum class HexTarget { file, console };

// The values of a hex dump: "%02x " per byte, a gap after every 8th (two
// blanks in a file, three on the console), a line break after every 16th and
// one after the last byte. Empty for no bytes.
std::string hex_dump_body(std::span<const uint8_t> bytes, HexTarget target);

inline constexpr std::string_view kFileHexRule = "-------------------------------\r\n";
inline constexpr std::string_view kConsoleHexRule = "-----------------------------------\r\n";

// The device path of the day directory of a moment: "/iot/log/YYYYMMDD".
std::string day_dir(std::time_t when);

// Appends text to the hour file of a moment, creating the day directory when
// missing; true when the whole text reached the file.
bool append_to_hour_file(std::time_t when, std::string_view text);

struct ChannelStyle {
  const char* tag;                      // first word of every prefix: "IOT" or "SDK"
  std::string_view console_hex_header;  // first line of a console hex dump
  bool sync_after_line;                 // flush the file systems after each line
};

class LogChannel {
 public:
  enum class Sink { off, console, file };

  LogChannel(std::atomic<uint32_t>& threshold, std::atomic<int32_t>& mode, ChannelStyle style)
      : threshold_(threshold), mode_(mode), style_(style) {}

  // Written at start-up and from a signal handler: plain lock-free stores.
  void configure(int level, int mode) const;

  // Where a message of this level goes now.
  Sink sink_for(unsigned level) const;

  // One line: the level's prefix with the epoch seconds, then the text.
  // True when it was written; a line that cannot be built (no memory) is lost.
  bool write_line(unsigned level, const char* fmt, va_list args) const noexcept
      __attribute__((format(printf, 3, 0)));

  // A hex dump framed by dash lines; true when it was written.
  bool write_hex(unsigned level, std::span<const uint8_t> bytes) const noexcept;

  // The prefix of a level at a moment, e.g. "IOT-DEBUG-1652054400- ".
  std::string prefix(unsigned level, std::time_t when) const;

 private:
  bool emit(Sink sink, std::time_t when, std::string_view text) const;

  std::atomic<uint32_t>& threshold_;
  std::atomic<int32_t>& mode_;
  ChannelStyle style_;
};

const LogChannel& service_log();
const LogChannel& sdk_log();

}  // namespace telhub::common
