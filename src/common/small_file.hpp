#pragma once
// Small files: the one place that writes configuration files, records, tag
// files and control files, and that reads such files with a size cap.
//
// - replace_whole: records and settings. A crash or a power cut at any point
//   leaves either the old content or the new one, never a torn or empty file.
// - write_in_place: sysfs-style control files, which cannot be replaced by a
//   rename and which refuse a value at the write or the close.
// - read_capped: reads at most a given number of bytes, binary or text.
//
// Paths are real paths: device paths are resolved by the caller
// (platform::path()); a relative path is taken against the working directory.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace telhub::common {

// Writes bytes to "<path>.tmp" in the same directory, flushes it to storage,
// closes it, renames it over path and flushes the directory. The file keeps the
// old file's permission bits (0644 for a new one). False when any step up to
// the rename failed; the old file is then untouched and the temporary removed.
bool replace_whole(const std::string& path, std::span<const char> bytes) noexcept;

// Opens path for writing (created when missing, truncated), writes all bytes
// and closes it. False when the open, a write or the close failed.
bool write_in_place(const std::string& path, std::span<const char> bytes) noexcept;

// Reads at most buffer.size() bytes of the file into buffer: the count read,
// or nothing when the file cannot be opened or read.
std::optional<size_t> read_capped(const std::string& path, std::span<char> buffer) noexcept;
// The same into a string that grows as the bytes come, up to cap bytes.
std::optional<std::string> read_capped(const std::string& path, size_t cap) noexcept;

// The operations the functions above perform on files, in one table so that a
// test can record them, fail them or stop the process in the middle of one.
struct FileOps {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* bytes, size_t count);
  int (*fchmod)(int fd, mode_t mode);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
};

// The operating system's own operations; a test's table calls through to them.
const FileOps& real_file_ops() noexcept;

// Test seam: every later call of this module uses ops (which must stay alive
// while installed); nullptr restores the real operations.
void set_file_ops(const FileOps* ops) noexcept;

}  // namespace telhub::common
