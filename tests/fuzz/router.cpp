// A hex payload through the router's decoding and dispatch, on the calling
// thread: the request copy, the command table, the handlers and the answer
// they publish (captured here, with the bike and modem as stand-ins). The
// first byte picks the kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cloud/iot_common.hpp"
#include "core/dev_ops.hpp"

extern "C" {
int get_imei(char* dst) noexcept {
  std::strcpy(dst, "861234567890123");
  return 15;
}
int get_iccid(char* dst) noexcept {
  std::strcpy(dst, "8986001234567890123");
  return 19;
}
int get_ctrl_lock_info(const uint8_t*, uint16_t* out) noexcept {
  *out = 1;
  return 14;
}
}

namespace {
int capture_post(const char* topic, const char* data, int length) {
  // An answer is whole hex text of at most one frame.
  if (topic == nullptr || data == nullptr || length < 0 || length % 2 != 0 || length > 20480) std::abort();
  return 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    static dev_opencpu_t table{};
    table.mqtt_post = capture_post;
    dev_opencpu_register(&table);
    std::freopen("/dev/null", "w", stdout);
    return true;
  }();
  (void)registered;
  if (size == 0) return 0;
  const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);
  auto request = telhub::cloud::decode_request("fuzz", payload);
  if (!request) return 0;
  if (data[0] & 1) {
    telhub::cloud::answer_extra(*request);
  } else {
    telhub::cloud::dispatch_cmd(*request);
  }
  return 0;
}
