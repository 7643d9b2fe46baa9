/*
 * Wraps minizip for reading and for writing whole archives. On the read side, zip_open puts an
 * unzFile in a zip_t whose entry_open flag tracks the current entry; zip_entry_open,
 * zip_entry_read, zip_entry_size and zip_entry_fread work on that entry, and zip_close closes it.
 * zip_create resolves every path, writes through a FileBeside temporary, streams each file in with
 * add_file, and renames the result into place only if every step succeeded. Every file minizip
 * opens goes through open_cloexec. Both readers compute the CRC themselves while reading.
 */
#include "archive/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/zip_paths.hpp"

namespace {

using telhub::archive::real_path;

constexpr int kLevel = 6;                             // zlib's default
constexpr size_t kChunk = 64 * 1024;                  // streamed in pieces of this size
constexpr size_t kMaxEntryRead = 64u * 1024 * 1024;   // zip_entry_read's whole-entry limit

// minizip's stdio functions, with every file opened close-on-exec.
voidpf ZCALLBACK open_cloexec(voidpf, const void* filename, int mode) {
  // The trailing 'e' is glibc's close-on-exec mode letter; any mode that is not read, existing or
  // create gets no file.
  const char* how = nullptr;
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) how = "rbe";
  else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) how = "r+be";
  else if (mode & ZLIB_FILEFUNC_MODE_CREATE) how = "wbe";
  if (filename == nullptr || how == nullptr) return nullptr;
  return std::fopen(static_cast<const char*>(filename), how);
}

// Starts from minizip's stdio functions and replaces only the open function.
zlib_filefunc64_def file_functions() {
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = open_cloexec;
  return functions;
}

// A file written beside its final path and renamed into place when done;
// removed when abandoned.
class FileBeside {
 public:
  // Example: "/d/a.zip" gets a temporary like "/d/a.zip.partAB12cd" in the same directory, so the
  // final rename stays within one directory; the file is closed here and reopened by name later.
  explicit FileBeside(const std::string& final_path) : final_(final_path) {
    std::string pattern = final_path + ".partXXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    // On failure temp_ stays empty, so ok() is false and nothing is removed.
    if (fd < 0) return;
    ::close(fd);
    temp_ = pattern;
  }
  // Unless commit succeeded, the temporary is deleted.
  ~FileBeside() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;

  bool ok() const { return !temp_.empty(); }
  const std::string& path() const { return temp_; }
  bool commit() {
    // rename replaces an existing final file; if it fails, temp_ is kept and the destructor
    // removes it.
    if (::rename(temp_.c_str(), final_.c_str()) != 0) return false;
    temp_.clear();
    return true;
  }

 private:
  std::string final_;
  std::string temp_;
};

std::string base_name(const std::string& path) {
  // Example: "/log/d/a.txt" gives "a.txt"; a path without a slash is returned whole.
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The modification time is broken down in local time, with the year given in full.
zip_fileinfo file_info(const struct stat& st) {
  zip_fileinfo info{};
  tm local{};
  ::localtime_r(&st.st_mtime, &local);
  info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
  info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  // Unix mode in the high 16 bits: mode 0644 becomes (0644 | S_IFREG) << 16.
  info.external_fa = static_cast<uLong>((st.st_mode & 0777) | S_IFREG) << 16;
  return info;
}

// One regular file, opened without following a link, deflated into the
// archive as it is read.
bool add_file(zipFile zip, const std::string& path, const struct stat& archive, std::vector<char>& buffer) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Same device and inode as the temporary means this is the file being written.
  if (st.st_dev == archive.st_dev && st.st_ino == archive.st_ino) {
    ::close(fd);  // the archive being written, or the one it replaces
    return true;
  }
  const zip_fileinfo info = file_info(st);
  // Files of 4 GiB minus one byte or more get zip64 headers.
  const int zip64 = st.st_size >= 0xFFFFFFFFLL ? 1 : 0;
  // Made on Unix (3), zip format 2.0: the mode bits travel with the entry.
  constexpr uLong kMadeBy = 3 << 8 | 20;
  // Negative window bits give raw deflate data, as zip entries hold it.
  bool ok = zipOpenNewFileInZip4_64(zip, base_name(path).c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    kLevel, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeBy, 0,
                                    zip64) == ZIP_OK;
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file and counts as success; a negative result other than EINTR ends the entry
    // as failed.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = zipWriteInFileInZip(zip, buffer.data(), static_cast<unsigned>(n)) == ZIP_OK;
  }
  ::close(fd);
  // The entry is closed even after a failure, and both results must succeed.
  return zipCloseFileInZip(zip) == ZIP_OK && ok;
}

// An entry that may be unpacked: a plain relative name and no link.
bool safe_entry(const char* name, const unz_file_info64& info) {
  // Empty names and names starting with a slash or backslash are refused.
  if (name[0] == '\0' || name[0] == '/' || name[0] == '\\') return false;
  // The name is split at "/" and "\"; "a/../b" is refused at its ".." part, while "..a" passes.
  for (const char* part = name; *part != '\0';) {
    const char* end = part + std::strcspn(part, "/\\");
    if (end - part == 2 && part[0] == '.' && part[1] == '.') return false;
    part = *end == '\0' ? end : end + 1;
  }
  // The mode in the high bits is used only when the entry says it was made on Unix (3 in the high
  // byte of version).
  const auto unix_mode = static_cast<mode_t>(info.external_fa >> 16);
  const bool made_on_unix = (info.version >> 8) == 3;
  return !(made_on_unix && S_ISLNK(unix_mode));
}

}  // namespace

struct zip_t {
  unzFile archive = nullptr;
  bool entry_open = false;
};

extern "C" {

struct zip_t* zip_open(const char* zipname, int, char mode) noexcept {
  // Only reading is supported; level is ignored.
  if (zipname == nullptr || mode != 'r') return nullptr;
  const auto path = real_path(zipname);
  if (!path) return nullptr;
  zlib_filefunc64_def functions = file_functions();
  unzFile archive = unzOpen2_64(path->c_str(), &functions);
  if (archive == nullptr) return nullptr;
  // A failed allocation closes the archive again, so nothing leaks.
  auto* zip = new (std::nothrow) zip_t;
  if (zip == nullptr) {
    unzClose(archive);
    return nullptr;
  }
  zip->archive = archive;
  return zip;
}

void zip_close(struct zip_t* zip) noexcept {
  if (zip == nullptr) return;
  // Any open entry is closed before the archive.
  zip_entry_close(zip);
  unzClose(zip->archive);
  delete zip;
}

int zip_entry_open(struct zip_t* zip, const char* entryname) noexcept {
  if (zip == nullptr || entryname == nullptr) return -1;
  // The previous entry is closed first; if the lookup fails, no entry stays open.
  zip_entry_close(zip);
  // The 1 makes the name comparison case-sensitive.
  if (unzLocateFile(zip->archive, entryname, 1) != UNZ_OK) return -1;
  if (unzOpenCurrentFile(zip->archive) != UNZ_OK) return -1;
  zip->entry_open = true;
  return 0;
}

int zip_entry_close(struct zip_t* zip) noexcept {
  // Returns -1 when no entry is open, so a second close does no harm.
  if (zip == nullptr || !zip->entry_open) return -1;
  zip->entry_open = false;
  unzCloseCurrentFile(zip->archive);
  return 0;
}

ssize_t zip_entry_read(struct zip_t* zip, void** buf, size_t* bufsize) noexcept {
  if (zip == nullptr || buf == nullptr || !zip->entry_open) return -1;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip->archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK ||
      info.uncompressed_size > kMaxEntryRead) {
    return -1;
  }
  const auto size = static_cast<size_t>(info.uncompressed_size);
  auto* data = static_cast<char*>(std::malloc(size + 1));  // +1: an empty entry still gets a buffer
  if (data == nullptr) return -1;
  size_t got = 0;
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    // One byte more than announced shows an entry longer than its header says.
    const size_t room = size + 1 - got;
    const int n = unzReadCurrentFile(zip->archive, data + got, static_cast<unsigned>(std::min(room, kChunk)));
    // Example: with size 10 and got 10, room is 1; reading one more byte makes got + n = 11 > 10,
    // which fails, and zero bytes before got reaches size means the entry is cut short.
    if (n < 0 || (n == 0 && got != size) || got + static_cast<size_t>(n) > size) {
      std::free(data);
      return -1;
    }
    if (n == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data + got), static_cast<uInt>(n));
    got += static_cast<size_t>(n);
  }
  if (crc != info.crc) {  // minizip checks only when the entry is closed
    std::free(data);
    return -1;
  }
  *buf = data;
  // bufsize may be null; the return value carries the size as well.
  if (bufsize != nullptr) *bufsize = size;
  return static_cast<ssize_t>(size);
}

unsigned long long zip_entry_size(struct zip_t* zip) noexcept {
  if (zip == nullptr || !zip->entry_open) return 0;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip->archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return 0;
  return info.uncompressed_size;
}

// The function-try-block turns exceptions from string or vector allocation into -1.
int zip_entry_fread(struct zip_t* zip, const char* filename) noexcept try {
  if (zip == nullptr || filename == nullptr) return -1;
  const auto out = real_path(filename);
  if (!out) return -1;
  // With no entry open, the first one is opened and left open for zip_close to close.
  if (!zip->entry_open) {
    if (unzGoToFirstFile(zip->archive) != UNZ_OK || unzOpenCurrentFile(zip->archive) != UNZ_OK) return -1;
    zip->entry_open = true;
  }
  unz_file_info64 info{};
  char name[512];
  if (unzGetCurrentFileInfo64(zip->archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
      !safe_entry(name, info)) {
    return -1;
  }
  FileBeside file(*out);
  if (!file.ok()) return -1;
  // Reopens the temporary made by mkostemp; O_NOFOLLOW refuses it if a link has taken its place.
  const int fd = ::open(file.path().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buffer(kChunk);
  bool ok = true;
  uLong crc = crc32(0, nullptr, 0);
  uint64_t size = 0;
  for (;;) {
    const int n = unzReadCurrentFile(zip->archive, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (n <= 0) {
      // A damaged or cut entry ends early or with an error; a changed byte
      // shows in its CRC (minizip checks that only when the entry is closed).
      ok = n == 0 && crc == info.crc && size == info.uncompressed_size;
      break;
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
    size += static_cast<uint64_t>(n);
    // Loops over partial writes, retrying on EINTR; a zero or negative write fails.
    for (int done = 0; done < n && ok;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += static_cast<int>(w);
    }
    if (!ok) break;
  }
  // An error from close also fails the result, because some write errors show only there.
  ok = ::close(fd) == 0 && ok;
  // Only a complete, checked entry is renamed into place; otherwise the destructor deletes the
  // temporary.
  return ok && file.commit() ? 0 : -1;
} catch (...) {
  return -1;
}

int zip_create(const char* zipname, const char* filenames[], size_t len) noexcept try {
  // A null list with len 0 is allowed and gives an empty archive.
  if (zipname == nullptr || (filenames == nullptr && len > 0)) return -1;
  const auto path = real_path(zipname);
  if (!path) return -1;
  std::vector<std::string> files;
  for (size_t i = 0; i < len; ++i) {
    // A null name or one that cannot be resolved fails the whole call before anything is written.
    const auto file = filenames[i] == nullptr ? std::nullopt : real_path(filenames[i]);
    if (!file) return -1;
    files.push_back(*file);
  }
  FileBeside archive(*path);
  if (!archive.ok()) return -1;
  // Neither the archive being written nor the one it replaces is packed.
  struct stat written{}, replaced{};
  ::stat(archive.path().c_str(), &written);
  // replaced is compared only if the target already exists.
  const bool replacing = ::stat(path->c_str(), &replaced) == 0;

  zlib_filefunc64_def functions = file_functions();
  zipFile zip = zipOpen2_64(archive.path().c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (zip == nullptr) return -1;
  std::vector<char> buffer(kChunk);
  bool ok = true;
  for (const std::string& file : files) {
    struct stat st{};
    // lstat compares the path's own identity with the archive being replaced, and a match is
    // skipped.
    if (replacing && ::lstat(file.c_str(), &st) == 0 && st.st_dev == replaced.st_dev &&
        st.st_ino == replaced.st_ino) {
      continue;
    }
    // The first file that cannot be added stops the loop and fails the archive.
    if (!add_file(zip, file, written, buffer)) {
      ok = false;
      break;
    }
  }
  // zipClose runs even after a failure so the zipFile is released.
  ok = zipClose(zip, nullptr) == ZIP_OK && ok;
  return ok && archive.commit() ? 0 : -1;
} catch (...) {
  return -1;
}

}  // extern "C"
