#pragma once
// Log archives: a day directory (or one file) packed into a zip archive, and
// an archive unpacked. Paths are device paths.
#include <cstdint>

extern "C" {

inline constexpr int kFileListSlots = 64;
inline constexpr int kFileNameSize = 128;

// The files of one directory: "<dir>/<name>", at most 127 characters each.
struct file_list_t {
  char names[kFileListSlots][kFileNameSize];
  int32_t count;
};

// A new empty list (NULL when out of memory); free it with free_file_list.
file_list_t* creat_file_list(void) noexcept;
void free_file_list(file_list_t* list) noexcept;
// The regular files of the directory (links and subdirectories left out),
// in the order the directory yields them, at most 64: 0, or -1 when the
// directory does not exist.
int search_dir_files(const char* dir, file_list_t* list) noexcept;

// 1 when the archive was written, 0 otherwise (no directory, no files, or
// the archive could not be written: then none is left).
int rq410_dir_zip_compresse(const char* dir, const char* zip) noexcept;
int iot_dir_compresse(const char* dir, const char* zip) noexcept;
// Packs one file into "<file>.zip" and copies that name into zip_name
// (128 bytes): 1, or 0 when the name does not fit or nothing was written.
int rq410_file_zip_compresse(const char* file, char* zip_name) noexcept;
int iot_file_compresse(const char* file, char* zip_name) noexcept;
// Writes the archive's first entry to out: 1, or 0 (an existing out left as
// it was).
int iot_zip_file_decompresse(const char* zip, const char* out) noexcept;

}  // extern "C"
