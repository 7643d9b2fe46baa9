#pragma once
// Device paths of archive work, resolved beneath the device root.
#include <optional>
#include <string>
#include <string_view>

namespace telhub::archive {

// The real path of a device path, or nothing when its ".." parts would leave
// the root (or no root is configured). "." and repeated slashes are dropped.
std::optional<std::string> real_path(std::string_view device_path);

}  // namespace telhub::archive
