// Kind and id of a request from any topic text: the router's first step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/iot_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view topic(reinterpret_cast<const char*>(data), size);
  const auto route = telhub::cloud::parse_request_topic(topic);
  if (route.verdict == telhub::cloud::TopicVerdict::routed && (route.id.empty() || route.id.size() > 31)) std::abort();
  return 0;
}
