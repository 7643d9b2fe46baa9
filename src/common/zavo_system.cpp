#include "common/zavo_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "common/log_channel.hpp"
#include "common/md5.hpp"
#include "common/small_file.hpp"
#include "common/zavo_common.hpp"
#include "core/iotsdk_main.hpp"
#include "modem/nv_handle.hpp"
#include "platform/device_root.hpp"
#include "platform/disk.hpp"
#include "platform/machine.hpp"

namespace {

using namespace std::chrono_literals;
using telhub::common::format;
namespace platform = telhub::platform;

constexpr const char* kBootVersionFile = "/proc/boot_version";
constexpr const char* kDefaultBootVersion = "RQ410-V0000-20190909";
constexpr size_t kBootVersionMax = 24;
constexpr size_t kBootVersionMin = 11;

constexpr const char* kFlashDevice = "/dev/mtd0";
constexpr long kSblOffset = 0x3838;
constexpr uint8_t kSblV1Fingerprint[16] = {0x38, 0x67, 0x08, 0x72, 0xe6, 0xf8, 0xbb, 0xfa,
                                           0x00, 0x23, 0xf7, 0x3c, 0xad, 0x72, 0x97, 0xe4};
constexpr const char* kSblV1 = "RQ410-sblV1-20211220";
constexpr const char* kSblV0 = "RQ410-sblV0-20190909";

constexpr int kAtAnswerSize = 320;

// Threads of these helpers are detached and never joined. A thread that
// cannot be started leaves the caller running as before.
template <typename Body>
void start_detached(const char* what, Body&& body) {
  try {
    std::thread(std::forward<Body>(body)).detach();
  } catch (const std::exception&) {
    std::printf("%d/%s thread start failed\n", __LINE__, what);
  }
}

// The modem's own reset, for when the kernel refuses to restart; the AT
// channel's answer.
int modem_reset() {
  char answer[kAtAnswerSize] = {};
  return exec_at("at+RESET\r\n", answer, sizeof answer);
}

std::FILE* open_device_file(const char* device_path, const char* mode) {
  const std::string real = platform::path(device_path);
  return real.empty() ? nullptr : std::fopen(real.c_str(), mode);
}

// How long the output of a command is read while its shell has not ended,
// between looks at whether it has.
constexpr int kShellPollMs = 50;
// Output past what the caller keeps is read and dropped up to this much, so a
// talkative command still ends by itself and keeps its exit status; beyond it
// the pipe is closed.
constexpr size_t kShellDrainMax = 4 * 1024 * 1024;

// One read of what the pipe holds now, without waiting.
enum class ReadResult { data, empty, end, error };
ReadResult read_some(int fd, char* into, size_t room, size_t& got) {
  got = 0;
  const ssize_t n = ::read(fd, into, room);
  if (n > 0) {
    got = static_cast<size_t>(n);
    return ReadResult::data;
  }
  if (n == 0) return ReadResult::end;
  return errno == EAGAIN || errno == EINTR ? ReadResult::empty : ReadResult::error;
}

// Runs "/bin/sh -c command" with its standard output on a pipe; the shell
// inherits no descriptor of the service but standard input and error. Keeps
// the first kept.size() bytes of the output in kept and reads until the output
// ends or the shell has ended (a background child may hold the pipe open for
// ever), then waits for the shell. The wait status, or nothing when the
// command could not be run or read.
std::optional<int> run_shell(const char* command, std::span<char> kept) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::printf("%d/%s popen fail!\n", __LINE__, "execute_cmd");
    return std::nullopt;
  }
  // Only our end waits for nothing; the command writes to a blocking pipe.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* const argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    std::printf("%d/%s popen fail!\n", __LINE__, "execute_cmd");
    return std::nullopt;
  }

  int status = 0;
  bool reaped = false;
  bool failed = false;
  size_t stored = 0;
  size_t dropped = 0;
  char scratch[256];
  for (;;) {
    char* into = stored < kept.size() ? kept.data() + stored : scratch;
    const size_t room = stored < kept.size() ? kept.size() - stored : sizeof scratch;
    size_t got = 0;
    const ReadResult r = read_some(fds[0], into, room, got);
    if (r == ReadResult::data) {
      (into == scratch ? dropped : stored) += got;
      if (dropped > kShellDrainMax) break;
      continue;
    }
    if (r == ReadResult::end) break;
    if (r == ReadResult::error) {
      failed = true;
      break;
    }
    // Nothing to read now. Once the shell has ended, what is in the pipe has
    // been read: whoever still holds it open is not the command.
    if (reaped) break;
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, kShellPollMs) == 0) reaped = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  ::close(fds[0]);
  if (!reaped) {
    pid_t waited = -1;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return std::nullopt;
  }
  if (failed) return std::nullopt;
  return status;
}

int command_result(const char* function, const char* command, int ret, int status) {
  if (ret != 0) {
    std::printf("%d/%s exec_cmd fail, cmd:%s,ret:%d\n", __LINE__, function, command, ret);
    return 0;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("%d/%s shell cmd fail, cmd:%s,status:%d\n", __LINE__, function, command, status);
    return 0;
  }
  return 1;
}

bool safe_process_name(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int remove_path(const char* function, const char* path) noexcept try {
  if (path == nullptr) return 0;
  const std::string real = platform::path(path);
  struct stat st {};
  if (real.empty() || ::lstat(real.c_str(), &st) != 0) {
    std::printf("%d/%s:%s does not exist!\n", __LINE__, function, path);
    return 0;
  }
  if (std::remove(real.c_str()) != 0) {
    std::printf("%d/%s:%s delete failed!\n", __LINE__, function, path);
    return 0;
  }
  return 1;
} catch (...) {
  return 0;
}

void to_hex(const uint8_t* digest, char* hex) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  hex[32] = '\0';
}

// Bytes of the root file system counted by one of statfs's block counts.
uint64_t root_bytes(const char* function, decltype(statfs::f_blocks) statfs::*blocks) noexcept try {
  const std::string root = platform::path("/");
  struct statfs fs {};
  if (root.empty() || platform::disk_statfs(root.c_str(), &fs) != 0) {
    std::printf("%s statfs failed.\n", function);
    return 0;
  }
  return static_cast<uint64_t>(fs.f_bsize) * static_cast<uint64_t>(fs.*blocks);
} catch (...) {
  return 0;
}

}  // namespace

namespace telhub::common {

int flush_and_restart() {
  ::sync();
  return platform::restart_device();
}

}  // namespace telhub::common

extern "C" {

std::atomic<int> sys_reboot_flag{0};
std::atomic<int64_t> up_time{0};
std::atomic<int64_t> gimei{0};

static_assert(sizeof(std::atomic<int>) == sizeof(int));
static_assert(sizeof(std::atomic<int64_t>) == sizeof(int64_t));

void reboot_system(void) noexcept {
  // The caller goes on logging and publishing while the restart waits.
  start_detached(__func__, [] {
    std::this_thread::sleep_for(5s);
    telhub::common::flush_and_restart();
    set_reboot_flag();
    modem_reset();
    std::printf("......at+RESET........\r");
    std::fflush(stdout);
  });
}

int reboot_system_now(void) noexcept {
  telhub::common::flush_and_restart();
  return modem_reset();
}

int reboot_system_immediately(void) noexcept try {
  if (platform::run_machine_command(format("echo %s > /proc/sys/kernel/sysrq", "1")) != 0) {
    mlog(0, "%d/%s wirte sysrq error\r\n", __LINE__, __func__);
    return 0;
  }
  for (const char* step : {"s", "u", "b"}) {
    if (platform::run_machine_command(format("echo %s > /proc/sysrq-trigger", step)) != 0) {
      mlog(0, "%d/%s write sysrq-trigger error\r\n", __LINE__, __func__);
      return 0;
    }
  }
  return 1;
} catch (...) {
  return 0;
}

void poweroff_system(void) noexcept {
  start_detached(__func__, [] {
    for (;;) {
      char answer[kAtAnswerSize] = {};
      exec_at("at+Poweroff\r\n", answer, sizeof answer);
      std::printf("......at+Poweroff........\r");
      std::fflush(stdout);
      std::this_thread::sleep_for(10s);
    }
  });
}

void reload_app(void) noexcept {
  start_detached(__func__, [] {
    execute_command("force_reboot_bt");
    std::this_thread::sleep_for(5s);
    // Other threads are still running: leave without static destructors.
    // Only standard output is flushed: a thread blocked reading another
    // stream holds its lock for as long as it waits.
    std::fflush(stdout);
    ::_exit(0);
  });
}

void reboot_sys(void) noexcept {
  start_detached(__func__, [] {
    std::this_thread::sleep_for(2s);
    telhub::common::flush_and_restart();
  });
}

int set_reboot_flag(void) noexcept {
  int64_t seconds = 0;
  if (get_system_uptime(&seconds) != 1) {
    mlog(1, "%d/%s get system uptime failed.\n", __LINE__, __func__);
    return 0;
  }
  up_time = seconds;
  sys_reboot_flag = 1;
  return 1;
}

int execute_cmd(const char* command, int* status, char* buffer, int length) noexcept {
  if (command == nullptr) return -1;
  if (buffer != nullptr && length > 0) std::memset(buffer, 0, static_cast<size_t>(length));
  const std::span<char> kept = buffer != nullptr && length > 0 ? std::span(buffer, static_cast<size_t>(length) - 1)
                                                               : std::span<char>();
  const std::optional<int> result = run_shell(command, kept);
  if (!result) return -1;
  if (status != nullptr) *status = *result;
  return 0;
}

int execute_cmd_ignore_output(const char* command) noexcept {
  if (command == nullptr) return 0;
  int status = 0;
  const int ret = execute_cmd(command, &status, nullptr, 0);
  return command_result(__func__, command, ret, status);
}

int execute_cmd_with_output(const char* command, char* buffer, int length) noexcept {
  if (command == nullptr) return 0;
  int status = 0;
  const int ret = execute_cmd(command, &status, buffer, length);
  return command_result(__func__, command, ret, status);
}

int get_process_id(const char* name) noexcept {
  if (name == nullptr || !safe_process_name(name)) {
    mlog(0, "%d/%s get process id error\r\n", __LINE__, __func__);
    return 0;
  }
  char command[64];
  const int n = std::snprintf(command, sizeof command, "ps |grep %s | grep -v \"grep\"|awk '{print $1}'", name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof command) {
    mlog(0, "%d/%s get process id error\r\n", __LINE__, __func__);
    return 0;
  }
  std::printf("%s %d cmd:%s\n", __func__, __LINE__, command);
  char pid[16];
  // The pipeline ends with awk, which succeeds with or without a match: only
  // a process id in the output counts as found.
  if (execute_cmd_with_output(command, pid, sizeof pid) != 1 || pid[0] < '0' || pid[0] > '9') {
    mlog(0, "%d/%s get process id error\r\n", __LINE__, __func__);
    return 0;
  }
  return 1;
}

int get_system_uptime(int64_t* seconds) noexcept try {
  char text[32];
  const std::string command = format("cat %s | awk -F ' ' '{print $1}'", "/proc/uptime");
  if (seconds != nullptr && execute_cmd_with_output(command.c_str(), text, sizeof text) == 1) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end != text && errno == 0) {
      *seconds = value;
      return 1;
    }
  }
  mlog(0, "%d/%s get system uptime error\r\n", __LINE__, __func__);
  return 0;
} catch (...) {
  return 0;
}

int check_file_exist(const char* path) noexcept try {
  if (path == nullptr) return 0;
  const std::string real = platform::path(path);
  return !real.empty() && ::access(real.c_str(), F_OK) == 0 ? 1 : 0;
} catch (...) {
  return 0;
}

int check_file_empty(const char* path) noexcept try {
  if (check_file_exist(path) != 1) return 0;
  const int fd = ::open(platform::path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
} catch (...) {
  return -1;
}

int remove_file(const char* path) noexcept { return remove_path(__func__, path); }

int system_remove_file(const char* path) noexcept { return remove_path(__func__, path); }

int get_file_buf(const char* path, char* buffer, int length) noexcept try {
  if (path == nullptr || buffer == nullptr || length <= 0) return 0;
  const std::span<char> room(buffer, static_cast<size_t>(length));
  const std::optional<size_t> n = telhub::common::read_capped(platform::path(path), room);
  if (!n) return 0;
  if (*n < room.size()) buffer[*n] = '\0';
  return static_cast<int>(*n);
} catch (...) {
  return 0;
}

int set_file_buf(const char* path, const char* fmt, ...) noexcept try {
  if (path == nullptr || fmt == nullptr) return 0;
  const std::string real = platform::path(path);
  if (real.empty()) return 0;
  // The text is formatted first; nothing between va_start and va_end throws.
  va_list args;
  va_start(args, fmt);
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  const size_t size = length >= 0 ? static_cast<size_t>(length) + 1 : 0;
  std::unique_ptr<char[]> text(size > 0 ? new (std::nothrow) char[size] : nullptr);
  if (text) std::vsnprintf(text.get(), size, fmt, args);
  va_end(args);
  if (!text) return 0;
  // Control files (sysfs attributes, GPIO values) are written in place; one
  // refuses a value at the write or the close, and that is the answer.
  return telhub::common::write_in_place(real, std::span<const char>(text.get(), size - 1)) ? 1 : 0;
} catch (...) {
  return 0;
}

int get_file_md5(const char* path, uint8_t* digest) noexcept try {
  if (path == nullptr || digest == nullptr) return 0;
  std::FILE* file = open_device_file(path, "rb");
  if (file == nullptr) {
    mlog(0, "%d:%s - open %s failed\n", __LINE__, __func__, path);
    return 0;
  }
  psMd5_t md;
  psMd5Init(&md);
  unsigned char block[128];
  size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) psMd5Update(&md, block, static_cast<uint32_t>(n));
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    mlog(0, "%d:%s - read %s failed\n", __LINE__, __func__, path);
    return 0;
  }
  psMd5Final(&md, digest);
  return 1;
} catch (...) {
  return 0;
}

int compute_file_md5(const char* path, char* hex) noexcept try {
  if (path == nullptr || hex == nullptr) return 0;
  const std::string real = platform::path(path);
  const int fd = real.empty() ? -1 : ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("open error");
    return 0;
  }
  psMd5_t md;
  psMd5Init(&md);
  unsigned char block[1024];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::printf("read error");
      ::close(fd);
      return 0;
    }
    if (n == 0) break;
    psMd5Update(&md, block, static_cast<uint32_t>(n));
  }
  ::close(fd);
  uint8_t digest[16];
  psMd5Final(&md, digest);
  to_hex(digest, hex);
  return 1;
} catch (...) {
  return 0;
}

uint64_t get_free_size(void) noexcept { return root_bytes(__func__, &statfs::f_bfree); }

uint64_t get_rom_size(void) noexcept { return root_bytes(__func__, &statfs::f_blocks); }

int get_bootversion(char* buffer) noexcept try {
  if (buffer == nullptr) return 0;
  char text[kBootVersionMax + 1] = {};
  size_t n = 0;
  if (std::FILE* file = open_device_file(kBootVersionFile, "rb")) {
    n = std::fread(text, 1, kBootVersionMax, file);
    std::fclose(file);
  }
  if (n < kBootVersionMin) std::snprintf(text, sizeof text, "%s", kDefaultBootVersion);
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = '\0';
  }
  std::strcpy(buffer, text);
  return static_cast<int>(std::strlen(buffer));
} catch (...) {
  return 0;
}

int get_sblversion(char* buffer) noexcept try {
  if (buffer == nullptr) return 0;
  std::FILE* file = open_device_file(kFlashDevice, "rb");
  if (file == nullptr) {
    mlog(0, "%d/%s open file failed! fp is null !\n", __LINE__, __func__);
    return 0;
  }
  uint8_t header[32];
  const bool read = std::fseek(file, kSblOffset, SEEK_SET) == 0 && std::fread(header, 1, sizeof header, file) == sizeof header;
  std::fclose(file);
  if (!read) {
    mlog(1, "[%d] read %s failed\n\n\n", __LINE__, kFlashDevice);
    return 0;
  }
  const char* version = std::memcmp(header, kSblV1Fingerprint, sizeof kSblV1Fingerprint) == 0 ? kSblV1 : kSblV0;
  std::strcpy(buffer, version);
  return static_cast<int>(std::strlen(version));
} catch (...) {
  return 0;
}

int set_imei(const char* text) noexcept {
  if (text == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || errno != 0) return 0;
  gimei = value;
  std::printf("imei --------- [%s] ------[%lld]-\r\n", text, value);
  return 1;
}

int64_t getimei(void) noexcept { return gimei.load(); }

}  // extern "C"
