#include "platform/device_root.hpp"

#include <cstdlib>

#include "platform/device_layout.hpp"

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
  if (root_refusal(env) != nullptr) return {"", false};
  return {normalise_root(env), true};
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

const char* root_refusal() {
  const Root& r = the_root();
  if (!r.configured) {
    const char* refusal = root_refusal(std::getenv("TELHUB_ROOT"));
    return refusal != nullptr ? refusal : "TELHUB_ROOT is not set";
  }
  return root_refusal(r.dir.empty() ? "/" : r.dir.c_str());
}

std::string path(std::string_view device_path) {
  const Root& r = the_root();
  if (!r.configured) return {};
  return rebase(r.dir, device_path);
}

void set_root(std::string_view new_root) {
  Root& r = the_root();
  r.dir = normalise_root(new_root);
  r.configured = !new_root.empty();
}

}  // namespace telhub::platform
