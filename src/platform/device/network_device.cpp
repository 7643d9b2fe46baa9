// Module platform: every server is the world's.
#include "platform/network.hpp"

namespace telhub::platform {

bool may_connect(std::string_view) noexcept { return true; }

}  // namespace telhub::platform
