#include "platform/device_root.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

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

// Never destroyed: threads of the library may resolve paths while the
// process ends.
Root& the_root() {
  static Root* root = new Root(initial_root());
  return *root;
}

// set_root (tests) may swap the root while a thread of the library (the
// host's modem substitute) resolves paths: readers share, the swap excludes.
std::shared_mutex& root_mutex() {
  static auto* m = new std::shared_mutex;
  return *m;
}

// Read the environment when the library loads, before any thread starts.
[[maybe_unused]] const bool loaded = (the_root(), true);

}  // namespace

bool root_configured() {
  std::shared_lock lock(root_mutex());
  return the_root().configured;
}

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
  std::shared_lock lock(root_mutex());
  const Root& r = the_root();
  if (!r.configured) return {};
  return rebase(r.dir, device_path);
}

void set_root(std::string_view new_root) {
  std::unique_lock lock(root_mutex());
  Root& r = the_root();
  r.dir = normalise_root(new_root);
  r.configured = !new_root.empty();
}

}  // namespace telhub::platform
