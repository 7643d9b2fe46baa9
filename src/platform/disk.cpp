/*
 * Routes disk queries through one atomically swappable function pointer, letting tests install a
 * failing statfs and restore the real one.
 */
#include "platform/disk.hpp"

#include <atomic>

namespace telhub::platform {
namespace {

std::atomic<StatfsFn> g_statfs{::statfs};

}  // namespace

int disk_statfs(const char* real_path, struct statfs* out) { return g_statfs.load(std::memory_order_acquire)(real_path, out); }

void set_statfs(StatfsFn fn) { g_statfs.store(fn != nullptr ? fn : ::statfs, std::memory_order_release); }

}  // namespace telhub::platform
