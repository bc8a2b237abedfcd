// Making the reverb: its synthetic impulse response (filtered noise from a
// fixed seed, so every instance at a rate sounds the same) and the impulse's
// partition spectra.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "saturate.hpp"
#include "synth_internal.h"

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

namespace {

void plan_make(FftPlan &p, int32_t size) {
  p.size = size;
  p.passes = 0;
  while ((1 << p.passes) < size) ++p.passes;
  p.reversed = std::make_unique<int32_t[]>(static_cast<size_t>(size));
  for (int32_t i = 0; i < size; ++i) {
    int32_t r = 0;
    for (int32_t bit = 0; bit < p.passes; ++bit) r |= ((i >> bit) & 1) << (p.passes - 1 - bit);
    p.reversed[i] = r;
  }
  p.twiddle_re = std::make_unique<float[]>(static_cast<size_t>(size));
  p.twiddle_im = std::make_unique<float[]>(static_cast<size_t>(size));
  for (int32_t half = 1; half < size; half <<= 1) {
    for (int32_t k = 0; k < half; ++k) {
      const double angle = -std::numbers::pi * k / half;
      // Exact at the quarter turn, where cos would leave a tiny residue.
      p.twiddle_re[half - 1 + k] = 2 * k == half ? 0.0f : static_cast<float>(std::cos(angle));
      p.twiddle_im[half - 1 + k] = 2 * k == half ? -1.0f : static_cast<float>(std::sin(angle));
    }
  }
}

std::unique_ptr<float[]> zeros(size_t n) { return std::make_unique<float[]>(n); }

// A level over impulse frames offset .. offset + partitions x block.
void level_make(const Kernels &k, ReverbLevel &l, int32_t block, int32_t partitions, int32_t offset,
                const float *left, const float *right, uint32_t frames, bool tail) {
  l.block = block;
  l.partitions = partitions;
  l.offset = offset;
  l.ring_index = 0;
  l.dc[0] = l.dc[1] = l.nyquist[0] = l.nyquist[1] = 0.0f;
  const int32_t n = 2 * block;
  plan_make(l.fft, n);
  l.early = partitions > 0 ? 2 * partitions - 1 : 0;
  l.steps = l.early + 2 * (l.fft.passes - 2) + 4 + block / kCombineBins;
  const size_t bins = static_cast<size_t>(partitions > 0 ? partitions : 1) * block;
  for (int32_t c = 0; c < 2; ++c) {
    l.impulse_re[c] = zeros(bins), l.impulse_im[c] = zeros(bins);
    l.input_re[c] = zeros(bins), l.input_im[c] = zeros(bins);
    l.acc_re[c] = zeros(block), l.acc_im[c] = zeros(block);
    l.line[c] = tail ? zeros(n) : nullptr;
    l.result[c] = tail ? zeros(block) : nullptr;
  }
  l.work_re = zeros(n), l.work_im = zeros(n);
  // Twice the transform over 4n per partition: the input spectra carry
  // another factor 2 and the unnormalised inverse a factor n, so the inverse
  // gives the linear convolution itself.
  const float scale = 1.0f / (4.0f * static_cast<float>(n));
  for (int32_t part = 0; part < partitions; ++part) {
    for (int32_t i = 0; i < n; ++i) {
      const int32_t j = l.fft.reversed[i];
      const int64_t at = static_cast<int64_t>(offset) + static_cast<int64_t>(part) * block + j;
      const bool inside = j < block && at < static_cast<int64_t>(frames);
      l.work_re[i] = inside ? left[at] : 0.0f;
      l.work_im[i] = inside ? right[at] : 0.0f;
    }
    fft_forward(k, l.fft, l.work_re.get(), l.work_im.get());
    const size_t h = static_cast<size_t>(part) * block;
    fft_split_spectra(l.work_re.get(), l.work_im.get(), n, scale, &l.impulse_re[0][h], &l.impulse_im[0][h],
                      &l.impulse_re[1][h], &l.impulse_im[1][h]);
  }
  for (int32_t i = 0; i < n; ++i) l.work_re[i] = l.work_im[i] = 0.0f;
}

}  // namespace

void reverb_init(Reverb &r, double rate, const Kernels &kernels) {
  r.kernels = &kernels;
  r.position = 0;
  r.head_done = 0;
  r.blocks = 0;
  for (int32_t c = 0; c < 2; ++c) {
    for (float &v : r.in_line[c]) v = 0.0f;
    for (float &v : r.out_block[c]) v = 0.0f;
  }
  const auto capacity = static_cast<uint32_t>(sat::ceil<int64_t>(1.7 * rate) + 1);
  std::vector<float> left(capacity), right(capacity);
  const uint32_t frames = reverb_impulse_make(rate, left.data(), right.data(), capacity);
  const int32_t w = static_cast<int32_t>((frames + kReverbBlock - 1) / kReverbBlock);
  r.partitions = w > 0 ? w : 1;
  // The head covers the response up to kTailStart, the tail the rest.
  const int32_t head = std::min(r.partitions, kTailStart / kReverbBlock);
  const int64_t rest = static_cast<int64_t>(frames) - kTailStart;
  const auto tail = static_cast<int32_t>(rest > 0 ? (rest + kTailBlock - 1) / kTailBlock : 0);
  level_make(*r.kernels, r.head, kReverbBlock, head, 0, left.data(), right.data(), frames, false);
  level_make(*r.kernels, r.tail, kTailBlock, tail, kTailStart, left.data(), right.data(), frames, true);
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
