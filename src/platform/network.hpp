#pragma once
// Where the service may look up and connect. The module talks to the world; a
// host build talks to loopback only, so a built-in public server or a name
// that a test forgot to point elsewhere fails like an unreachable server,
// without a DNS query leaving the machine.
#include <string_view>

namespace telhub::platform {

// True when the host (a name or an address literal) may be looked up and
// connected to: always on the module; on a host only "localhost" and
// loopback literals (127.0.0.0/8, ::1).
bool may_connect(std::string_view host) noexcept;

}  // namespace telhub::platform
