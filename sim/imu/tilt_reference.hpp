#pragma once
// A single-precision reference of the box's tilt and its Kalman filter,
// written from the published algorithm for the tests to check the service
// against: every quantity is a float and every operation rounds to float, in
// the order the algorithm states.
#include <cmath>

namespace telhub::sim::reference {

struct Filter {
  float q_angle = 0.05f;
  float q_bias = 0.0003f;
  float r_measure = 0.01f;
  float angle = 0.0f;
  float bias = 0.0f;
  float p[2][2] = {{0.0f, 0.0f}, {0.0f, 0.0f}};
};

inline float step(Filter& f, float measured_angle, float measured_rate, float dt) {
  // Predict.
  const float unbiased = measured_rate - f.bias;
  f.angle += dt * unbiased;
  f.p[0][0] += dt * (dt * f.p[1][1] - f.p[0][1] - f.p[1][0] + f.q_angle);
  f.p[0][1] -= dt * f.p[1][1];
  f.p[1][0] -= dt * f.p[1][1];
  f.p[1][1] += f.q_bias * dt;
  // Update.
  const float innovation_variance = f.p[0][0] + f.r_measure;
  const float gain[2] = {f.p[0][0] / innovation_variance, f.p[1][0] / innovation_variance};
  const float innovation = measured_angle - f.angle;
  f.angle += gain[0] * innovation;
  f.bias += gain[1] * innovation;
  const float p00 = f.p[0][0];
  const float p01 = f.p[0][1];
  f.p[0][0] -= gain[0] * p00;
  f.p[0][1] -= gain[0] * p01;
  f.p[1][0] -= gain[1] * p00;
  f.p[1][1] -= gain[1] * p01;
  return f.angle;
}

inline constexpr float kPiSingle = 3.1415927410125732f;

inline float pitch_degrees(float x, float z) { return -std::atan(x / z) * 180.0f / kPiSingle; }
inline float roll_degrees(float y, float z) { return std::atan(y / z) * 180.0f / kPiSingle; }

// The average of `reads` reads of the same counts, in units of scale, summed
// in float as the box sums them.
inline float average(int counts, float scale, int reads = 32) {
  float sum = 0.0f;
  for (int i = 0; i < reads; ++i) sum += static_cast<float>(counts) / scale;
  return sum * (1.0f / static_cast<float>(reads));
}

}  // namespace telhub::sim::reference
