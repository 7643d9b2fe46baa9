// Any bytes as the inertial sensor's value files: the three counts of
// acc_value and gyro_value, the temperature register, a decimal setting, and
// the tilt and temperature made from them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sensors/sensor_handle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace telhub::sensors;
  // The module reads at most 63 bytes of a value and stops at a zero byte.
  std::string text(reinterpret_cast<const char*>(data), size < 63 ? size : 63);
  text = text.c_str();
  const std::string_view view(text);

  if (const auto counts = parse_triple(view)) {
    // The numbers written back read the same.
    char again[48];
    std::snprintf(again, sizeof again, "%d %d %d", counts->v[0], counts->v[1], counts->v[2]);
    const auto reread = parse_triple(again);
    if (!reread) std::abort();
    for (int axis = 0; axis < 3; ++axis) {
      if (reread->v[axis] != counts->v[axis]) std::abort();
    }
    const float scale = acc_counts_per_g(counts->v[0] & 7);
    const float x = static_cast<float>(counts->v[0]) / scale;
    const float z = static_cast<float>(counts->v[2]) / scale;
    const float pitch = pitch_of(x, z);
    if (!std::isnan(pitch) && std::fabs(pitch) > 90.0001f) std::abort();
  }
  if (const auto raw = parse_hex_register(view)) {
    if (view.substr(0, 2) != "0x") std::abort();
    if (!std::isfinite(temperature_of(*raw))) std::abort();
  }
  if (const auto value = parse_decimal(view)) {
    if (!std::isfinite(gyro_counts_per_unit(*value)) || acc_counts_per_g(*value) < 2048.0f) std::abort();
  }
  return 0;
}
