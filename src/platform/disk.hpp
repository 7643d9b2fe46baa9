#pragma once
// The file-system queries of the disk checks. Tests put a failing or nearly
// full disk in place.
#include <sys/vfs.h>

namespace telhub::platform {

// statfs() of a real path (already resolved beneath the device root).
int disk_statfs(const char* real_path, struct statfs* out);
using StatfsFn = int (*)(const char* path, struct statfs* out);
// nullptr restores statfs().
void set_statfs(StatfsFn fn);

}  // namespace telhub::platform
