// Module platform: public servers.
#include "platform/servers.hpp"

namespace telhub::platform {

std::span<const char* const> builtin_ntp_servers() noexcept {
  // Static, so the span returned below stays valid for the program's whole life.
  static constexpr const char* kServers[] = {
      "ntp.aliyun.com",  "ntp.tencent.com", "cn.pool.ntp.org", "time.windows.com", "203.107.6.88",
      "162.159.200.1",   "162.159.200.123", "129.6.15.28",     "129.6.15.29",      "pool.ntp.org",
  };
  // The array converts to a span covering all ten entries.
  return kServers;
}

}  // namespace telhub::platform
