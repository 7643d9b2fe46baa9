#pragma once
// The small zip layer over zlib's minizip that the log archives and the BLE
// firmware packages use. Paths are device paths, resolved beneath the device
// root; one whose ".." would leave the root is refused. Archives are read
// ('r') or created whole (zip_create); entries are deflated, named by the
// file's base name, dated from its modification time, and streamed.
#include <sys/types.h>

#include <cstddef>

extern "C" {

struct zip_t;

// Opens an archive for reading (mode 'r'; level is not used then). NULL when
// it cannot be opened or is not a zip archive, or for any other mode.
struct zip_t* zip_open(const char* zipname, int level, char mode) noexcept;
void zip_close(struct zip_t* zip) noexcept;

// Opens the entry of that exact name; 0, or -1 when there is none.
int zip_entry_open(struct zip_t* zip, const char* entryname) noexcept;
// 0, or -1 when no entry was open.
int zip_entry_close(struct zip_t* zip) noexcept;
// The open entry's content, whole, in a new buffer (malloc; the caller frees
// it). Its size, or -1 (nothing allocated) on a damaged entry or one larger
// than 64 MiB.
ssize_t zip_entry_read(struct zip_t* zip, void** buf, size_t* bufsize) noexcept;
// The open entry's uncompressed size as its header announces it (0 when no
// entry is open): lets a reader refuse an entry before reading it.
unsigned long long zip_entry_size(struct zip_t* zip) noexcept;
// Writes the open entry (the first one when none is open) to a file: 0, or -1
// when the entry is damaged (bad CRC, truncated), is a link, or has an
// absolute or ".." name. The file is written beside and renamed into place,
// so a failure leaves an existing file as it was.
int zip_entry_fread(struct zip_t* zip, const char* filename) noexcept;

// Creates the archive from len regular files (not followed through links):
// 0, or -1 with no archive left behind (it is written beside and renamed
// into place). A file that is the archive itself is left out.
int zip_create(const char* zipname, const char* filenames[], size_t len) noexcept;

}  // extern "C"
