#include "common/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace telhub::common {
namespace {

int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

constexpr FileOps kRealOps{
    sys_open, ::read, ::write, ::fchmod, ::fsync, ::close, ::rename, ::unlink,
};

std::atomic<const FileOps*> g_ops{&kRealOps};

const FileOps& ops() { return *g_ops.load(std::memory_order_acquire); }

// One replacement at a time: they share the temporary names.
std::mutex g_replace_mutex;

// Mode bits of a new file, before the umask (as fopen would create it).
constexpr mode_t kNewControlFileMode = 0666;
constexpr mode_t kNewRecordMode = 0644;

// Larger steps for the growing reader; a configuration file fits in one.
constexpr size_t kReadChunk = 4096;

bool write_all(const FileOps& op, int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = op.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // nothing taken and no reason given: do not spin
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Fills buffer until it is full or the file ends: the count, or nothing on an
// error. Never asks for more than the room left, so nothing past the cap is
// consumed from a pipe or a device.
std::optional<size_t> read_upto(const FileOps& op, int fd, std::span<char> buffer) {
  size_t total = 0;
  while (total < buffer.size()) {
    const ssize_t n = op.read(fd, buffer.data() + total, buffer.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_directory(const FileOps& op, const std::string& dir) {
  const int fd = op.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  // Some file systems refuse fsync on a directory; the rename stands anyway.
  op.fsync(fd);
  op.close(fd);
}

}  // namespace

const FileOps& real_file_ops() noexcept { return kRealOps; }

void set_file_ops(const FileOps* table) noexcept {
  g_ops.store(table != nullptr ? table : &kRealOps, std::memory_order_release);
}

bool replace_whole(const std::string& path, std::span<const char> bytes) noexcept try {
  if (path.empty()) return false;
  const FileOps& op = ops();
  std::lock_guard lock(g_replace_mutex);
  const std::string temp = path + ".tmp";
  const std::string dir = directory_of(path);

  mode_t mode = kNewRecordMode;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;

  // A leftover of an earlier cut is overwritten; a planted link is refused.
  const int fd = op.open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (op.fchmod(fd, mode) != 0 || !write_all(op, fd, bytes) || op.fsync(fd) != 0) {
    op.close(fd);
    op.unlink(temp.c_str());
    return false;
  }
  if (op.close(fd) != 0 || op.rename(temp.c_str(), path.c_str()) != 0) {
    op.unlink(temp.c_str());
    return false;
  }
  sync_directory(op, dir);
  return true;
} catch (...) {
  return false;
}

bool write_in_place(const std::string& path, std::span<const char> bytes) noexcept {
  if (path.empty()) return false;
  const FileOps& op = ops();
  const int fd = op.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewControlFileMode);
  if (fd < 0) return false;
  const bool written = write_all(op, fd, bytes);
  // A sysfs attribute may refuse the value only now; the close is not retried.
  const bool closed = op.close(fd) == 0;
  return written && closed;
}

std::optional<size_t> read_capped(const std::string& path, std::span<char> buffer) noexcept {
  if (path.empty()) return std::nullopt;
  const FileOps& op = ops();
  const int fd = op.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const std::optional<size_t> n = read_upto(op, fd, buffer);
  op.close(fd);
  return n;
}

std::optional<std::string> read_capped(const std::string& path, size_t cap) noexcept {
  if (path.empty()) return std::nullopt;
  const FileOps& op = ops();
  const int fd = op.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  try {
    std::string bytes;
    bool failed = false;
    while (bytes.size() < cap) {
      const size_t had = bytes.size();
      const size_t room = std::min(kReadChunk, cap - had);
      bytes.resize(had + room);
      const std::optional<size_t> n = read_upto(op, fd, std::span(bytes).subspan(had));
      if (!n) {
        failed = true;
        break;
      }
      bytes.resize(had + *n);
      if (*n < room) break;  // the end of the file
    }
    if (!failed) text = std::move(bytes);
  } catch (...) {
    text.reset();
  }
  op.close(fd);
  return text;
}

}  // namespace telhub::common
