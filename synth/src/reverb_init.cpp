// Making the reverb: its synthetic impulse response (filtered noise from a
// fixed seed, so every instance at a rate sounds the same) and the impulse's
// partition spectra.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "synth_internal.h"
#include "saturate.hpp"

namespace synth_detail {

uint32_t reverb_impulse_make(double rate, float *left, float *right, uint32_t capacity) {
  if (!(rate > 0.0) || left == nullptr || right == nullptr) return 0;
  const int64_t full = sat::trunc<int64_t>(std::floor(1.7 * rate));
  const int64_t n = full < static_cast<int64_t>(capacity) ? full : capacity;
  if (n <= 0) return 0;
  uint32_t seed = 0x5EED1234u;
  double sum = 0.0;
  for (float *channel : {left, right}) {
    double y = 0.0;
    for (int64_t j = 0; j < n; ++j) {
      const double t = static_cast<double>(j) / rate;
      seed = seed * 1664525u + 1013904223u;
      const float u = static_cast<float>(seed >> 8) * 0x1p-24f * 2.0f - 1.0f;
      y += (u - y) * 0.35;
      const double fade = 1.0 - static_cast<double>(j) / static_cast<double>(n);
      double v = y * fade * fade * std::exp(-2.6 * t);
      if (t < 0.012) v *= t / 0.012;
      channel[j] = static_cast<float>(v);
      sum += v * v;
    }
  }
  const double rms = std::sqrt(sum / (2.0 * static_cast<double>(n)));
  const auto scale = static_cast<float>(1.0 / std::max(rms, 0.000125) * std::pow(10.0, -58.0 / 20.0) * 44100.0 / rate);
  for (int64_t j = 0; j < n; ++j) {
    left[j] *= scale;
    right[j] *= scale;
  }
  return static_cast<uint32_t>(n);
}

void reverb_init(Reverb &r, double rate) {
  r.position = 0;
  r.ring_index = 0;
  for (int32_t i = 0; i < kFftSize; ++i) {
    const double angle = 2.0 * std::numbers::pi * i / kFftSize;
    r.cos_table[i] = std::cos(angle);
    r.sin_table[i] = std::sin(angle);
  }
  r.cos_table[0] = 1.0;
  r.sin_table[0] = 0.0;

  const auto capacity = static_cast<uint32_t>(sat::ceil<int64_t>(1.7 * rate) + 1);
  std::vector<float> left(capacity), right(capacity);
  const uint32_t frames = reverb_impulse_make(rate, left.data(), right.data(), capacity);
  const int32_t w = static_cast<int32_t>((frames + kReverbBlock - 1) / kReverbBlock);
  r.partitions = w > 0 ? w : 1;
  const size_t bins = static_cast<size_t>(r.partitions) * kReverbBlock;
  for (int32_t c = 0; c < 2; ++c) {
    r.impulse_re[c] = std::make_unique<float[]>(bins);
    r.impulse_im[c] = std::make_unique<float[]>(bins);
    r.input_re[c] = std::make_unique<float[]>(bins);
    r.input_im[c] = std::make_unique<float[]>(bins);
  }
  for (int32_t k = 0; k < w; ++k) {
    for (int32_t i = 0; i < kFftSize; ++i) {
      const uint32_t at = static_cast<uint32_t>(k) * kReverbBlock + static_cast<uint32_t>(i);
      const bool inside = i < kReverbBlock && at < frames;
      r.work_re[i] = inside ? left[at] : 0.0;
      r.work_im[i] = inside ? right[at] : 0.0;
    }
    reverb_fft(r, false);
    const size_t h = static_cast<size_t>(k) * kReverbBlock;
    // Twice the transform, over 2^12: one 1024-point inverse then gives the
    // linear convolution itself.
    reverb_split_spectra(r, 0x1p-12f, &r.impulse_re[0][h], &r.impulse_im[0][h], &r.impulse_re[1][h],
                         &r.impulse_im[1][h]);
  }
  r.silent_blocks = r.partitions + 2;
}

}  // namespace synth_detail

using namespace synth_detail;

extern "C" {

uint32_t synth_reverb_impulse(double rate, float *left, float *right, uint32_t capacity) {
  return reverb_impulse_make(rate, left, right, capacity);
}

void reverb_impulse_response(double rate, float *left, float *right, int32_t frames) {
  if (left == nullptr || right == nullptr || frames <= 0) return;
  if (!std::isfinite(rate) || rate < 1000.0 || rate > 1e6) {  // the rates synth_create refuses
    for (int32_t j = 0; j < frames; ++j) left[j] = right[j] = 0.0f;
    return;
  }
  auto reverb = std::make_unique<Reverb>();
  reverb_init(*reverb, rate);
  for (int32_t j = 0; j < frames; ++j) {
    const float in = j == 0 ? 1.0f : 0.0f;
    reverb_step(*reverb, in, in, left[j], right[j]);
  }
}

}  // extern "C"
