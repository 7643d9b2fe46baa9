/*
 * Replaces a file by writing a sibling temporary, syncing it and renaming it over the target. One
 * process-wide mutex serialises replacements because each call on the same path uses the same
 * ".tmp" name. An optional fault hook runs before each stage so that tests can stop at that point.
 */
#include "config/file_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace telhub::config {
namespace {

// Release and acquire make a hook stored by one thread visible to replacements on others.
std::atomic<ReplaceFaultHook> g_fault_hook{nullptr};

// One replacement at a time: they share the temporary names.
std::mutex g_replace_mutex;

void step(ReplaceStep s) {
  if (ReplaceFaultHook hook = g_fault_hook.load(std::memory_order_acquire)) hook(s);
}

bool write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

// "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Some file systems refuse fsync on a directory; the rename stands anyway.
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void set_replace_fault_hook(ReplaceFaultHook hook) { g_fault_hook.store(hook, std::memory_order_release); }

bool replace_file(const std::string& path, std::span<const char> bytes) {
  if (path.empty()) return false;
  std::lock_guard lock(g_replace_mutex);
  const std::string temp = path + ".tmp";

  // The old file's bits, setuid, setgid and sticky included, carry over; 0644 when stat fails.
  mode_t mode = 0644;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;

  // Created 0600 and then set by fchmod, which the umask does not narrow, so the copied mode is
  // kept exactly.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const auto fail = [&] {
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  };
  if (::fchmod(fd, mode) != 0) return fail();

  step(ReplaceStep::kWrite);
  // The split exists only so kPartialWrite marks a point with half the data written: 5 bytes go
  // out as 2 and then 3.
  const size_t half = bytes.size() / 2;
  if (!write_all(fd, bytes.first(half))) return fail();
  step(ReplaceStep::kPartialWrite);
  if (!write_all(fd, bytes.subspan(half))) return fail();

  step(ReplaceStep::kFsync);
  if (::fsync(fd) != 0) return fail();
  // The descriptor is gone after close, so fail(), which would close it again, is not used here.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return false;
  }

  step(ReplaceStep::kRename);
  // rename replaces the target atomically within one file system, which is why the temporary sits
  // in the same directory.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  step(ReplaceStep::kDirSync);
  // Its outcome is ignored: the rename has already happened, so the call reports true.
  sync_directory(directory_of(path));
  return true;
}

}  // namespace telhub::config
