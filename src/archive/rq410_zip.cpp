#include "archive/rq410_zip.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/zip.hpp"
#include "archive/zip_paths.hpp"
#include "common/zavo_common.hpp"

namespace {

// Lets a unique_ptr release the list through free_file_list.
struct ListDeleter {
  void operator()(file_list_t* list) const { free_file_list(list); }
};
using FileList = std::unique_ptr<file_list_t, ListDeleter>;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// zip_create's list of names: the list's slots.
int create_from(const char* zip, const file_list_t& list) {
  // The pointers point into the list's own slots; count stays at most kFileListSlots because
  // search_dir_files stops filling there.
  const char* names[kFileListSlots];
  for (int i = 0; i < list.count; ++i) names[i] = list.names[i];
  return zip_create(zip, names, static_cast<size_t>(list.count));
}

}  // namespace

extern "C" {

file_list_t* creat_file_list(void) noexcept {
  return static_cast<file_list_t*>(std::calloc(1, sizeof(file_list_t)));
}

void free_file_list(file_list_t* list) noexcept { std::free(list); }

int search_dir_files(const char* dir, file_list_t* list) noexcept {
  if (dir == nullptr || list == nullptr) return -1;
  // The existence check uses the resolved path, but the stored names keep dir as given, since
  // zip_create resolves each name again.
  const auto real = telhub::archive::real_path(dir);
  struct stat st{};
  if (!real || ::stat(real->c_str(), &st) != 0) {
    zavoe_log(1, "%s/%d--no dir %s\n", __func__, __LINE__, dir);
    return -1;
  }
  // The list is reset only once the directory is found; a -1 leaves it untouched.
  list->count = 0;
  std::unique_ptr<DIR, DirCloser> d(::opendir(real->c_str()));
  // If opendir fails after a successful stat, the result is still 0, with an empty list that the
  // callers treat as nothing to pack.
  if (d == nullptr) return 0;
  while (const dirent* entry = ::readdir(d.get())) {
    // Regular files only, judged without following a link.
    struct stat file{};
    // Checked relative to the open directory; "." and ".." are directories and drop out here.
    if (::fstatat(::dirfd(d.get()), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)) {
      continue;
    }
    // Files past the last slot are logged one by one and skipped, so the scan still returns 0.
    if (list->count >= kFileListSlots) {
      zavoe_log(0, "%d/%s search files more than 24\n", __LINE__, __func__);
      zavoe_log(0, "%d/%s file:%s\n", __LINE__, __func__, entry->d_name);
      continue;
    }
    char* slot = list->names[list->count];
    // Example: dir "/log/d" and "a.txt" give "/log/d/a.txt", n = 12; an n of 128 or more means the
    // name was cut.
    const int n = std::snprintf(slot, kFileNameSize, "%s/%s", dir, entry->d_name);
    if (n < 0 || n >= kFileNameSize) {
      // A cut name would pack another path, or none.
      zavoe_log(0, "%d/%s name too long, skipped: %s\n", __LINE__, __func__, entry->d_name);
      std::memset(slot, 0, kFileNameSize);
      continue;
    }
    ++list->count;
  }
  return 0;
}

int rq410_dir_zip_compresse(const char* dir, const char* zip) noexcept {
  FileList list(creat_file_list());
  if (list == nullptr || zip == nullptr) return 0;
  // A missing directory and an empty one both give 0 without writing an archive.
  if (search_dir_files(dir, list.get()) != 0 || list->count == 0) {
    zavoe_log(0, "%d/%s no files compressed", __LINE__, __func__);
    return 0;
  }
  if (create_from(zip, *list) != 0) {
    zavoe_log(0, "%d/%s zip_create %s failed\n", __LINE__, __func__, zip);
    return 0;
  }
  return 1;
}

int iot_dir_compresse(const char* dir, const char* zip) noexcept { return rq410_dir_zip_compresse(dir, zip); }

int rq410_file_zip_compresse(const char* file, char* zip_name) noexcept {
  if (file == nullptr || zip_name == nullptr) return 0;
  char name[kFileNameSize];
  // Example: "/log/x.txt" gives "/log/x.txt.zip", n = 14, and the copy below takes 15 bytes, the
  // NUL included.
  const int n = std::snprintf(name, sizeof name, "%s.zip", file);
  if (n < 0 || n >= static_cast<int>(sizeof name)) return 0;
  const char* files[] = {file};
  if (zip_create(name, files, 1) != 0) {
    zavoe_log(0, "%d/%s zip_create %s failed\n", __LINE__, __func__, name);
    return 0;
  }
  // zip_name is written only after the archive was.
  std::memcpy(zip_name, name, static_cast<size_t>(n) + 1);
  return 1;
}

int iot_file_compresse(const char* file, char* zip_name) noexcept { return rq410_file_zip_compresse(file, zip_name); }

int iot_zip_file_decompresse(const char* zip, const char* out) noexcept {
  zip_t* archive = zip == nullptr ? nullptr : zip_open(zip, 0, 'r');
  if (archive == nullptr) {
    zavoe_log(0, "ERROR : Cannot open ZIP package file!\n");
    return 0;
  }
  // When no entry was opened, zip_entry_fread writes the first one.
  if (out == nullptr || zip_entry_fread(archive, out) < 0) {
    zavoe_log(0, "ERROR : Cannot read file!\n");
    zip_close(archive);
    return 0;
  }
  std::printf("read file success!\n");
  // zip_close would close the entry too; closing it twice only makes the second call return -1.
  zip_entry_close(archive);
  zip_close(archive);
  return 1;
}

}  // extern "C"
