/*
 * Splits a device path at slashes, skips empty and "." parts, pops a part for each "..", and maps
 * the rebuilt path ("/" if none remain) through platform::path; an empty mapping gives nothing.
 */
#include "archive/zip_paths.hpp"

#include <vector>

#include "platform/device_root.hpp"

namespace telhub::archive {

std::optional<std::string> real_path(std::string_view device_path) {
  std::vector<std::string_view> parts;
  while (!device_path.empty()) {
    const size_t slash = device_path.find('/');
    const std::string_view part = device_path.substr(0, slash);
    device_path = slash == std::string_view::npos ? std::string_view{} : device_path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to pop would climb above the root.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string normal;
  for (const std::string_view part : parts) {
    normal += '/';
    normal += part;
  }
  std::string real = platform::path(normal.empty() ? "/" : normal);
  if (real.empty()) return std::nullopt;
  return real;
}

}  // namespace telhub::archive
