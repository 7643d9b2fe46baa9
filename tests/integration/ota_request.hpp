#pragma once
// An OTA request as the cloud sends it, for the self-update launcher runs:
// message id 11 22 33 44, the target, the URL's length and its bytes in
// reverse order, all as hex text.
#include <cstdio>
#include <string>

namespace telhub::test {

inline std::string ota_payload(int target, const std::string& url) {
  std::string frame = "0100000011223344";
  char bytes[16];
  std::snprintf(bytes, sizeof bytes, "%02X%02X%02X", static_cast<unsigned>(target & 0xFF),
                static_cast<unsigned>(url.size() & 0xFF), static_cast<unsigned>((url.size() >> 8) & 0xFF));
  frame += bytes;
  for (auto c = url.rbegin(); c != url.rend(); ++c) {
    std::snprintf(bytes, sizeof bytes, "%02X", static_cast<unsigned char>(*c));
    frame += bytes;
  }
  return frame;
}

}  // namespace telhub::test
