#include "platform/device_root.hpp"

#include <cstdlib>

namespace telhub::platform {
namespace {

struct Root {
  std::string dir;
  bool configured = false;
};

Root initial_root() {
#if defined(TELHUB_PLATFORM_DEVICE)
  return {"", true};
#else
  const char* env = std::getenv("TELHUB_ROOT");
  if (env == nullptr || *env == '\0') return {"", false};
  std::string dir = env;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") dir.clear();
  return {dir, true};
#endif
}

Root& the_root() {
  static Root root = initial_root();
  return root;
}

// Read the environment when the library loads, before any thread starts.
[[maybe_unused]] const bool loaded = (the_root(), true);

}  // namespace

bool root_configured() { return the_root().configured; }

const std::string& root() { return the_root().dir; }

std::string path(std::string_view device_path) {
  const Root& r = the_root();
  if (!r.configured) return {};
  std::string out = r.dir;
  if (!device_path.empty() && device_path.front() != '/') out += '/';
  out += device_path;
  return out;
}

void set_root(std::string_view new_root) {
  Root& r = the_root();
  r.dir = new_root;
  while (r.dir.size() > 1 && r.dir.back() == '/') r.dir.pop_back();
  if (r.dir == "/") r.dir.clear();
  r.configured = !new_root.empty();
}

}  // namespace telhub::platform
