#pragma once
// Replacing a small file as a whole, so that a crash or a power cut at any
// point leaves either the old or the new content, never a torn or empty file.
#include <span>
#include <string>

namespace telhub::config {

// Writes bytes to "<path>.tmp" in the same directory, flushes it to storage,
// renames it over path and flushes the directory. The file keeps the old
// file's permission bits (0644 for a new one). False when any step before the
// rename failed; the old file is then untouched and the temporary removed.
bool replace_file(const std::string& path, std::span<const char> bytes);

// The steps of a replacement, in order; a fault hook sees each just before it
// runs (kPartialWrite: half of the bytes are written).
enum class ReplaceStep { kWrite, kPartialWrite, kFsync, kRename, kDirSync };

// Test seam: called before every step of every replacement (nullptr: none).
using ReplaceFaultHook = void (*)(ReplaceStep step);
void set_replace_fault_hook(ReplaceFaultHook hook);

}  // namespace telhub::config
