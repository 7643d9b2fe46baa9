#pragma once
// Floating-point values turned into integers for frames on the wire. A NaN or
// out-of-range value converted by a plain cast is undefined behaviour, and the
// module (ARM) and a host (x86) really do give different bytes for it, so
// every conversion states what it does with such a value.
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

namespace telhub::common {

enum class FloatPolicy {
  // NaN, infinity or a value outside the integer's range has no integer:
  // the caller sends its marker instead (telemetry: all 0xFF bytes).
  reject,
  // NaN reads as 0; anything else is cut toward zero and clamped into the
  // integer's range (so a negative value is 0 for an unsigned integer).
  saturate,
};

// The value cut toward zero, by the policy; nothing only under reject.
template <std::integral Int>
std::optional<Int> float_to_int(double value, FloatPolicy policy) {
  using Limits = std::numeric_limits<Int>;
  if (std::isnan(value)) {
    if (policy == FloatPolicy::reject) return std::nullopt;
    return Int{0};
  }
  const double cut = std::trunc(value);
  // The bounds as doubles: the lowest is exact; one past the highest is a
  // power of two and exact too.
  const double lowest = static_cast<double>(Limits::lowest());
  const double past_highest = std::ldexp(1.0, Limits::digits);
  if (cut < lowest || cut >= past_highest) {
    if (policy == FloatPolicy::reject) return std::nullopt;
    return cut < lowest ? Limits::lowest() : Limits::max();
  }
  return static_cast<Int>(cut);
}

}  // namespace telhub::common
