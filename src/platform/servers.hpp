#pragma once
// Built-in servers of the service. The module's are public; a host build's
// never leave the machine (loopback names and addresses).
#include <span>

namespace telhub::platform {

// The time servers, tried in this order on UDP port 123: four names, five
// IPv4 addresses, one name.
std::span<const char* const> builtin_ntp_servers() noexcept;

}  // namespace telhub::platform
