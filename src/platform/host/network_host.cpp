// Host platform: only loopback peers are reachable.
#include <arpa/inet.h>

#include <string>

#include "platform/network.hpp"

namespace telhub::platform {

bool may_connect(std::string_view host) noexcept {
  if (host == "localhost") return true;
  // Strips the brackets of a bracketed IPv6 literal, so "[::1]" reaches inet_pton as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char text[64];
  if (host.empty() || host.size() >= sizeof text) return false;
  host.copy(text, host.size());
  text[host.size()] = '\0';
  in_addr v4{};
  if (::inet_pton(AF_INET, text, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace telhub::platform
