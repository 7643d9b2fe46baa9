/*
 * Provides the C entry points of the logging and housekeeping layer. mlog and zavoe_log go through
 * the two channels set up by mLogInit and iot_log_init, whose levels and modes are the four
 * exported atomics. dmsg, display_msg, dhex and display_hex write timestamped text straight to the
 * console. Day directories are named YYYYMMDD under /iot/log. clean_dir_log keeps the most recent
 * days by name, and check_root_disk, between checks, removes the lowest-numbered day directory
 * when free space on the root runs short. Removal works relative to an opened directory handle.
 */
#include "common/zavo_common.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "common/log_channel.hpp"
#include "platform/clock.hpp"
#include "platform/device_root.hpp"
#include "platform/disk.hpp"

namespace {

using telhub::common::format;
using telhub::common::HexTarget;
using telhub::common::write_console;
namespace platform = telhub::platform;

constexpr const char* kLogDir = "/iot/log";
// A clock before this moment has not been set yet: no retention by date.
constexpr std::time_t kEarliestTrustedClock = 1616223269;
constexpr int kDaysKept = 4;  // today and the three days before
constexpr long long kMinFreeBytes = 5242880;
constexpr int kCallsBetweenDiskChecks = 60;

// A null pointer or a count of zero or less gives an empty span, so the dump prints only its
// frame.
std::span<const uint8_t> as_bytes(const void* data, int count) {
  if (data == nullptr || count <= 0) return {};
  return {static_cast<const uint8_t*>(data), static_cast<size_t>(count)};
}

std::tm local_time(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return local;
}

int console_line(bool dash, const char* fmt, va_list args) noexcept try {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  const std::tm t = local_time(tv.tv_sec);
  // The milliseconds go out with %ld and no padding, so 7 ms shows as .7.
  const long ms = static_cast<long>(tv.tv_usec / 1000);
  const std::string text = telhub::common::vformat(fmt, args);
  // dash chooses the separator after the timestamp: "- " for dmsg, ": " for display_msg.
  std::string line = dash ? format("%02d/%02d %02d:%02d:%02d.%ld- ", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                                   t.tm_sec, ms)
                          : format("%02d/%02d %02d:%02d:%02d.%ld: ", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                                   t.tm_sec, ms);
  write_console(line + text);
  // The count is that of the formatted text alone, without the timestamp.
  return static_cast<int>(text.size());
} catch (...) {
  return 0;
}

void console_hex(const std::string& header, const void* data, int length) {
  std::string text = header;
  text += telhub::common::hex_dump_body(as_bytes(data, length), HexTarget::console);
  text += telhub::common::kConsoleHexRule;
  write_console(text);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A directory opened as it is found, or without following a link in its last
// component.
enum class Links { follow, refuse };
DirHandle open_dir(const std::string& real_path, Links links) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(real_path.c_str(), flags);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  // fdopendir owns the descriptor only when it succeeds, so after a failure it is closed here.
  if (dir == nullptr) ::close(fd);
  return DirHandle(dir);
}

// /iot/log itself may be a link to a data partition: it is followed. Entries
// inside it are judged without following links (is_subdirectory, remove_files).
DirHandle open_log_dir() { return open_dir(platform::path(kLogDir), Links::follow); }

bool is_dot_entry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// A real directory among the entries (links are not followed).
bool is_subdirectory(DIR* dir, const char* name) {
  struct stat st {};
  // A link to a directory does not count as a directory, so the cleaners skip it.
  return ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool log_dir_exists() {
  struct stat st {};
  const std::string real = platform::path(kLogDir);
  // An empty path from platform::path counts as no directory.
  return !real.empty() && ::stat(real.c_str(), &st) == 0;
}

void print_failure(int result, int error) {
  std::printf("remove:%d\n", result);
  std::printf("%s\n", std::strerror(error));
}

}  // namespace

extern "C" {

std::atomic<uint32_t> gIotlevel{0};
std::atomic<int32_t> gIotLogtype{1};
std::atomic<uint32_t> gIotLevel{0};
std::atomic<int32_t> gIotLogType{0};

// The atomics have C linkage, and these checks hold them to the size of a plain 32-bit integer and
// to being lock-free.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free);

void mLogInit(int level, int mode) noexcept { telhub::common::service_log().configure(level, mode); }

int mlog(unsigned level, const char* fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  const bool written = telhub::common::service_log().write_line(level, fmt, args);
  va_end(args);
  // mlog reports 1 when written, while zavoe_log below always returns 0.
  return written ? 1 : 0;
}

int mlogHex(unsigned level, const char* data, int count) noexcept {
  return telhub::common::service_log().write_hex(level, as_bytes(data, count)) ? 1 : 0;
}

void iot_log_init(int level, int mode) noexcept { telhub::common::sdk_log().configure(level, mode); }

int zavoe_log(unsigned level, const char* fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  telhub::common::sdk_log().write_line(level, fmt, args);
  va_end(args);
  return 0;
}

int zavoe_logHex(unsigned level, const char* data, int count) noexcept {
  telhub::common::sdk_log().write_hex(level, as_bytes(data, count));
  return 0;
}

char* iot_get_day_dir(char* buffer, int days_back) noexcept try {
  if (buffer == nullptr) return nullptr;
  // days_back times 86400 seconds steps back whole days: 1 gives yesterday's directory.
  const std::string dir = telhub::common::day_dir(platform::wall_now() - static_cast<std::time_t>(days_back) * 86400);
  // At most 31 characters and the terminator go into buffer.
  std::snprintf(buffer, 32, "%s", dir.c_str());
  return buffer;
} catch (...) {
  return nullptr;
}

char* iot_get_day_date(char* buffer, int days_back) noexcept try {
  if (buffer == nullptr) return nullptr;
  const std::tm t = local_time(platform::wall_now() - static_cast<std::time_t>(days_back) * 86400);
  const std::string date = format("%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  // At most 15 characters and the terminator go into buffer.
  std::snprintf(buffer, 16, "%s", date.c_str());
  return buffer;
} catch (...) {
  return nullptr;
}

char* get_day_dir(char* buffer, int days_back) noexcept { return iot_get_day_dir(buffer, days_back); }

int iot_mkdirs(const char* path) noexcept try {
  if (path == nullptr || *path == '\0' || !platform::root_configured()) return -1;
  // Only directories beneath the root are made: a root that has gone away is
  // never re-created, nor are its parents.
  const std::string& root = platform::root();
  struct stat st {};
  // An empty root passes; a configured root that is missing or is not a directory stops here.
  if (!root.empty() && (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return -1;
  // Trailing slashes are then dropped, so the final mkdir names the directory itself; a lone "/"
  // is kept.
  std::string device(path);
  while (device.size() > 1 && device.back() == '/') device.pop_back();
  const std::string real = platform::path(device);
  // An existing path of any type counts as success.
  if (::stat(real.c_str(), &st) == 0) return 0;
  // real is the root, "/", then the device path's components.
  for (size_t at = real.find('/', root.size() + 1); at != std::string::npos; at = real.find('/', at + 1)) {
    // With root "/data" and device "/iot/log/x", the search starts at index 6 and yields the
    // parents "/data/iot" and "/data/iot/log", each made when missing.
    const std::string parent = real.substr(0, at);
    // Only the last mkdir's result is returned.
    if (::stat(parent.c_str(), &st) != 0) ::mkdir(parent.c_str(), 0777);
  }
  return ::mkdir(real.c_str(), 0777);
} catch (...) {
  return -1;
}

int mkdirs(const char* path) noexcept { return iot_mkdirs(path); }

int dmsg(const char* fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  const int n = console_line(true, fmt, args);
  va_end(args);
  return n;
}

int display_msg(const char* fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  const int n = console_line(false, fmt, args);
  va_end(args);
  return n;
}

void dhex(const char* title, const void* data, int length) noexcept try {
  console_hex(format("\r\n-[%ul[----------%s------------------------\r\n",
                     static_cast<unsigned>(platform::wall_now()), title != nullptr ? title : ""),
              data, length);
} catch (...) {
}

void display_hex(const char* title, const void* data, int length) noexcept try {
  console_hex(format("\r\n-----------%s------------------------\r\n", title != nullptr ? title : ""), data, length);
} catch (...) {
}

int remove_files(const char* base, const char* name) noexcept try {
  // The name must be a single component other than . or .., so the removal stays directly inside
  // base.
  if (base == nullptr || name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr ||
      is_dot_entry(name)) {
    print_failure(-1, EINVAL);
    return -1;
  }
  const std::string dir = std::string(base) + "/" + name;
  const std::string real = platform::path(dir);
  // Entries are removed relative to the opened directory, so a link in its
  // place cannot lead the removal anywhere else.
  DirHandle handle = real.empty() ? nullptr : open_dir(real, Links::refuse);
  if (handle == nullptr) {
    print_failure(-1, real.empty() ? ENOENT : errno);
    return -1;
  }
  const int fd = ::dirfd(handle.get());
  while (const dirent* entry = ::readdir(handle.get())) {
    if (is_dot_entry(entry->d_name)) continue;
    std::printf("*** remove:%s/%s\n", dir.c_str(), entry->d_name);
    // Each entry is first unlinked as a file; on EISDIR it is retried as a directory, which
    // succeeds only when that directory is empty.
    int result = ::unlinkat(fd, entry->d_name, 0);
    if (result != 0 && errno == EISDIR) result = ::unlinkat(fd, entry->d_name, AT_REMOVEDIR);
    if (result != 0) {
      const int error = errno;  // before printf can change it
      std::printf("remove file:%d\n", result);
      std::printf("%s\n", std::strerror(error));
    }
  }
  // The handle is closed before the rmdir of the directory it held.
  handle.reset();
  const int result = ::rmdir(real.c_str());
  if (result != 0) print_failure(result, errno);
  std::printf("### remove:%s\n", dir.c_str());
  return result == 0 ? 0 : -1;
} catch (...) {
  return -1;
}

void clean_dir_log(void) noexcept try {
  // With an unset clock, today's date would be wrong and the kept days would not match.
  if (platform::wall_now() < kEarliestTrustedClock) {
    std::printf("%s Date error return\n", __func__);
    return;
  }
  if (!log_dir_exists()) {
    mlog(1, "%s/%d--no dir %s\n", __func__, __LINE__, kLogDir);
    return;
  }
  char kept[kDaysKept][16];
  for (int day = 0; day < kDaysKept; ++day) iot_get_day_date(kept[day], day);

  DirHandle handle = open_log_dir();
  if (handle == nullptr) return;
  while (const dirent* entry = ::readdir(handle.get())) {
    const char* name = entry->d_name;
    if (is_dot_entry(name) || !is_subdirectory(handle.get(), name)) continue;
    bool keep = false;
    // Only the first eight characters are compared, so a name that starts with a kept date and has
    // any suffix is kept too.
    for (const char* date : kept) keep = keep || std::strncmp(name, date, 8) == 0;
    if (keep) continue;
    if (remove_files(kLogDir, name) == 0) {
      mlog(0, "%d delete file: %s\r\n", __LINE__, name);
    } else {
      mlog(0, "%s/%d--remove file failed: %s\n", __func__, __LINE__, name);
    }
  }
} catch (...) {
}

void check_disk_statfs(void) noexcept { check_root_disk(); }

void check_root_disk(void) noexcept try {
  static std::atomic<int> calls{0};
  // The check runs on the 61st call: the counter passes 60, then resets to 0.
  if (++calls <= kCallsBetweenDiskChecks) return;
  calls = 0;
  struct statfs fs {};
  const std::string root = platform::path("/");
  long long free_bytes = 0;
  if (!root.empty() && platform::disk_statfs(root.c_str(), &fs) == 0) {
    // Free bytes are block size times free blocks. A failed statfs leaves 0, which forces a clean.
    free_bytes = static_cast<long long>(fs.f_bsize) * static_cast<long long>(fs.f_bfree);
  }
  if (free_bytes < kMinFreeBytes) force_clean_log();
  // The line is printed on every check, whether or not a clean ran.
  std::printf("+++ %s: %lld / %lld\n", __func__, free_bytes, kMinFreeBytes);
} catch (...) {
}

void force_clean_log(void) noexcept try {
  std::printf("%s entry ...\n", __func__);
  if (!log_dir_exists()) {
    std::printf("%s/%d--no dir %s\n", __func__, __LINE__, kLogDir);
    return;
  }
  DirHandle handle = open_log_dir();
  if (handle == nullptr) return;
  std::string oldest;
  long long oldest_id = 0;
  while (const dirent* entry = ::readdir(handle.get())) {
    const char* name = entry->d_name;
    if (is_dot_entry(name) || !is_subdirectory(handle.get(), name)) continue;
    // Day names YYYYMMDD order by date; a name without leading digits reads
    // as 0 and goes first.
    const long long id = std::strtoll(name, nullptr, 10);
    // On equal ids the first one read stays the oldest.
    if (oldest.empty() || id < oldest_id) {
      oldest = name;
      oldest_id = id;
    }
  }
  handle.reset();
  if (oldest.empty()) return;
  std::printf("%s remove_id:%s/%d\n", __func__, kLogDir, static_cast<int>(oldest_id));
  // Only one day directory is removed per call.
  remove_files(kLogDir, oldest.c_str());
} catch (...) {
}

}  // extern "C"
