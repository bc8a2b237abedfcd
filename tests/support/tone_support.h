// A sine tone, the test sound of the resampler and the offline render.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace test_support {

inline std::vector<float> tone(double frequency, double rate, size_t frames, double amplitude = 0.5) {
  std::vector<float> v(frames);
  for (size_t i = 0; i < frames; ++i) {
    v[i] = static_cast<float>(amplitude *
                              std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return v;
}

}  // namespace test_support
