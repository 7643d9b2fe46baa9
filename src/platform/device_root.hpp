#pragma once
// Device paths of the service (/iot/..., /dev/ttyHSL1, /sys/..., /proc/...)
// resolved beneath the device root. On the module the root is "/"; a host
// build takes it from TELHUB_ROOT, read once when the library loads.
#include <string>
#include <string_view>

namespace telhub::platform {

// True when a root is known: always on the module, on a host only when
// TELHUB_ROOT names an existing directory.
bool root_configured();

// Why the service must not run in the current root, or nullptr when it may:
// no root configured, or one that is not (or no longer) an existing directory.
const char* root_refusal();

// The root without a trailing slash ("" on the module).
const std::string& root();

// The real path of a device path. Without a configured root the result is
// empty, so every open of it fails instead of touching the machine's own files.
std::string path(std::string_view device_path);

// Points the resolver at another root (tests give every case its own root).
void set_root(std::string_view new_root);

}  // namespace telhub::platform
