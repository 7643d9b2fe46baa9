#pragma once
// What the launcher and the service must agree on, in one header both
// include: the two library slots, how /iot/conf/libiot.ini names the next one,
// and how a device path is found beneath the device root.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace telhub::platform {

inline constexpr std::string_view kMainLibrary = "/iot/lib/libTelHub.so";
inline constexpr std::string_view kSpareLibrary = "/iot/lib/libTelHubEx.so";
inline constexpr std::string_view kLibraryChoiceFile = "/iot/conf/libiot.ini";
// The choice is read from the first 64 bytes; fewer than 6 name nothing.
inline constexpr std::size_t kLibraryChoiceMax = 64;
inline constexpr std::size_t kLibraryChoiceMin = 6;

// The text of libiot.ini's first bytes up to the first CR, LF or NUL (it may
// be empty); nothing when the file holds too few bytes.
inline std::optional<std::string_view> parse_library_choice(std::string_view bytes) {
  bytes = bytes.substr(0, kLibraryChoiceMax);
  if (bytes.size() < kLibraryChoiceMin) return std::nullopt;
  return bytes.substr(0, bytes.find_first_of(std::string_view("\r\n\0", 3)));
}

// The slot that is not this one (any other file counts as not the spare).
inline std::string_view other_slot(std::string_view library) {
  return library == kSpareLibrary ? kMainLibrary : kSpareLibrary;
}

// A root as the resolver keeps it: no trailing slash, "" for "/".
inline std::string normalise_root(std::string_view root) {
  std::string dir(root);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") dir.clear();
  return dir;
}

// A device path beneath a normalised root; a relative one is joined with "/".
inline std::string rebase(std::string_view root, std::string_view device_path) {
  std::string out(root);
  if (!device_path.empty() && device_path.front() != '/') out += '/';
  out += device_path;
  return out;
}

// Why a host build must not run in this root (TELHUB_ROOT's value), or
// nullptr when it may: a root that is not there would make every directory
// the service creates a directory outside it.
inline const char* root_refusal(const char* root) {
  if (root == nullptr || *root == '\0') return "TELHUB_ROOT is not set";
  struct stat st {};
  if (::stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) return "TELHUB_ROOT is not an existing directory";
  return nullptr;
}

}  // namespace telhub::platform
