// Host platform: built-in servers on loopback only.
#include "platform/servers.hpp"

namespace telhub::platform {

std::span<const char* const> builtin_ntp_servers() noexcept {
  static constexpr const char* kServers[] = {
      "localhost", "localhost", "localhost", "localhost", "127.0.0.1",
      "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "localhost",
  };
  return kServers;
}

}  // namespace telhub::platform
