/*
 * Implements the levelled log channels and their text helpers. Each message is checked against a
 * threshold and a mode held in caller-owned atomics, so configure can change them while other
 * threads log. A message that passes gets a prefix of tag, level word and epoch seconds. The
 * message then goes out whole, either to standard output or appended to an hour file under a day
 * directory.
 */
#include "common/log_channel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/zavo_common.hpp"
#include "platform/clock.hpp"
#include "platform/device_root.hpp"

namespace telhub::common {
namespace {

// Indexed by level 0 to 2; prefix uses an empty word for any higher level.
constexpr const char* kLevelWords[] = {"ERROR-", "DEBUG-", "TRACE-"};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A short write leaves the rest to send: the written count is cut off the front and the loop
    // writes again, and EINTR simply retries.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string vformat(const char* fmt, va_list args) {
  if (fmt == nullptr) return {};
  va_list probe;
  // The measuring pass consumes a va_list, so it runs on a copy and args stays usable for the real
  // pass.
  va_copy(probe, args);
  const int size = std::vsnprintf(nullptr, 0, fmt, probe);
  va_end(probe);
  if (size <= 0) return {};
  // One extra byte for the terminator vsnprintf writes, dropped by the resize: "%d" with 42
  // measures 2, allocates 3 and keeps 2.
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), fmt, args);
  text.resize(static_cast<size_t>(size));
  return text;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  return text;
}

void write_console(std::string_view text) {
  ::flockfile(stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  ::funlockfile(stdout);
}

std::string hex_dump_body(std::span<const uint8_t> bytes, HexTarget target) {
  const std::string_view gap = target == HexTarget::file ? "  " : "   ";
  std::string out;
  if (bytes.empty()) return out;
  // Estimate: three characters per byte, a gap per eight bytes, a line break per sixteen and the
  // final break.
  out.reserve(bytes.size() * 3 + bytes.size() / 8 * 3 + bytes.size() / 16 * 2 + 2);
  char value[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(value, sizeof value, "%02x ", bytes[i]);
    out += value;
    if ((i + 1) % 8 == 0) out += gap;
    if ((i + 1) % 16 == 0) out += "\r\n";
  }
  out += "\r\n";
  return out;
}

std::string day_dir(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return format("%s/%04d%02d%02d", "/iot/log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

bool append_to_hour_file(std::time_t when, std::string_view text) {
  std::tm local{};
  ::localtime_r(&when, &local);
  const std::string dir = day_dir(when);
  // A directory that cannot be made shows as the open failing below.
  iot_mkdirs(dir.c_str());
  // An empty result from platform::path means no file to open, and nothing is written.
  const std::string file = platform::path(format("%s/%02d.log", dir.c_str(), local.tm_hour));
  if (file.empty()) return false;
  // Append mode: every write lands whole at the end, whichever thread makes it.
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = write_all(fd, text);
  return ::close(fd) == 0 && written;
}

void LogChannel::configure(int level, int mode) const {
  threshold_.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
  mode_.store(mode, std::memory_order_relaxed);
}

LogChannel::Sink LogChannel::sink_for(unsigned level) const {
  const int32_t mode = mode_.load(std::memory_order_relaxed);
  // Mode 0 silences the channel, mode 2 selects the file and any other nonzero mode the console. A
  // level above the threshold is dropped: with threshold 1, level 2 is off and level 1 goes out.
  if (level > threshold_.load(std::memory_order_relaxed) || mode == 0) return Sink::off;
  return mode == 2 ? Sink::file : Sink::console;
}

std::string LogChannel::prefix(unsigned level, std::time_t when) const {
  char text[128];
  std::snprintf(text, sizeof text, "%s-%s%lld- ", style_.tag, level < 3 ? kLevelWords[level] : "",
                static_cast<long long>(when));
  return text;
}

bool LogChannel::emit(Sink sink, std::time_t when, std::string_view text) const {
  if (sink == Sink::console) {
    write_console(text);
    return true;
  }
  return append_to_hour_file(when, text);
}

bool LogChannel::write_line(unsigned level, const char* fmt, va_list args) const noexcept try {
  const Sink sink = sink_for(level);
  if (sink == Sink::off) return false;
  const std::time_t when = platform::wall_now();
  const bool written = emit(sink, when, prefix(level, when) + vformat(fmt, args));
  if (written && style_.sync_after_line) ::sync();
  return written;
} catch (...) {
  return false;
}

bool LogChannel::write_hex(unsigned level, std::span<const uint8_t> bytes) const noexcept try {
  const Sink sink = sink_for(level);
  if (sink == Sink::off) return false;
  const bool file = sink == Sink::file;
  // A file dump opens and closes with the same rule; a console dump opens with the channel's own
  // header.
  std::string text(file ? kFileHexRule : style_.console_hex_header);
  text += hex_dump_body(bytes, file ? HexTarget::file : HexTarget::console);
  text += file ? kFileHexRule : kConsoleHexRule;
  return emit(sink, platform::wall_now(), text);
} catch (...) {
  return false;
}

const LogChannel& service_log() {
  // Built once on first call. The service channel reads gIotlevel and gIotLogtype, the SDK channel
  // gIotLevel and gIotLogType.
  static const LogChannel channel(gIotlevel, gIotLogtype, {"IOT", "-----------------------------------\r\n", false});
  return channel;
}

const LogChannel& sdk_log() {
  static const LogChannel channel(gIotLevel, gIotLogType, {"SDK", "\r\n-----------------------------------\r\n", true});
  return channel;
}

}  // namespace telhub::common
