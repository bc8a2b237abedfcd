#include "sound/resampler.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <numeric>
#include <utility>

#include "saturate.hpp"

namespace {

struct KissFree {
  void operator()(kiss_fft_state *cfg) const { kiss_fft_free(cfg); }
};
using KissPlan = std::unique_ptr<kiss_fft_state, KissFree>;

kiss_fft_cpx times(kiss_fft_cpx a, kiss_fft_cpx b) {
  return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
}
kiss_fft_cpx conjugate(kiss_fft_cpx a) { return {a.r, -a.i}; }
kiss_fft_cpx plus(kiss_fft_cpx a, kiss_fft_cpx b) { return {a.r + b.r, a.i + b.i}; }
kiss_fft_cpx minus(kiss_fft_cpx a, kiss_fft_cpx b) { return {a.r - b.r, a.i - b.i}; }
kiss_fft_cpx unit(double angle) {
  return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// About KissFFT's work for a transform of n points: n times the sum of n's
// prime factors, as a factor it has no butterfly for costs about as many
// operations per point as it is large.
double kiss_work(int64_t n) {
  int64_t sum = 0;
  int64_t rest = n;
  for (int64_t p = 2; p * p <= rest; ++p) {
    for (; rest % p == 0; rest /= p) sum += p;
  }
  if (rest > 1) sum += rest;
  return static_cast<double>(n) * static_cast<double>(sum);
}

// A complex transform of n points, forward or unscaled inverse. KissFFT does
// a length of small prime factors itself; a length with a large prime factor,
// which would cost it up to n² operations, goes through Bluestein's
// algorithm: a convolution with a chirp, done by KissFFT at a length of
// factors 2, 3 and 5 of at least 2n - 1 points, so that it does not wrap.
struct ComplexDft {
  int64_t n = 0;
  KissPlan direct;                   // the direct transform, or none for Bluestein's
  KissPlan forward;                  // of m points, also inverse by conjugation
  std::vector<kiss_fft_cpx> chirp;   // n: exp(-+i pi k^2 / n)
  std::vector<kiss_fft_cpx> kernel;  // m: the conjugate chirp's transform, over m
  // m each; KissFFT in place would allocate a copy on every call.
  std::vector<kiss_fft_cpx> time, bins;
};

std::optional<ComplexDft> make_complex_dft(int64_t n, bool inverse) {
  ComplexDft d;
  d.n = n;
  const int64_t m = kiss_fft_next_fast_size(static_cast<int>(2 * n - 1));
  if (kiss_work(n) <= 2.0 * kiss_work(m) + 4.0 * static_cast<double>(m)) {
    d.direct.reset(kiss_fft_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr));
    if (!d.direct) return std::nullopt;
    return d;
  }
  d.forward.reset(kiss_fft_alloc(static_cast<int>(m), 0, nullptr, nullptr));
  if (!d.forward) return std::nullopt;
  // jk = (j^2 + k^2 - (k - j)^2) / 2 turns the transform into a convolution.
  // The angle's k^2 is taken modulo 2n in integers: in floating point it
  // would lose the phase long before k reaches n.
  const double sign = inverse ? 1.0 : -1.0;
  d.chirp.resize(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    const auto square = static_cast<double>((k * k) % (2 * n));
    d.chirp[static_cast<size_t>(k)] = unit(sign * std::numbers::pi * square / static_cast<double>(n));
  }
  std::vector<kiss_fft_cpx> b(static_cast<size_t>(m), kiss_fft_cpx{0.0f, 0.0f});
  const float scale = 1.0f / static_cast<float>(m);
  for (int64_t k = 0; k < n; ++k) {
    const kiss_fft_cpx c = conjugate(d.chirp[static_cast<size_t>(k)]);
    const kiss_fft_cpx scaled{c.r * scale, c.i * scale};
    b[static_cast<size_t>(k)] = scaled;
    if (k > 0) b[static_cast<size_t>(m - k)] = scaled;
  }
  d.kernel.resize(static_cast<size_t>(m));
  kiss_fft(d.forward.get(), b.data(), d.kernel.data());
  d.time.resize(static_cast<size_t>(m));
  d.bins.resize(static_cast<size_t>(m));
  return d;
}

// in and out hold n points each and do not overlap.
void run_complex_dft(ComplexDft &d, const kiss_fft_cpx *in, kiss_fft_cpx *out) {
  if (d.direct) {
    kiss_fft(d.direct.get(), in, out);
    return;
  }
  const auto n = static_cast<size_t>(d.n);
  for (size_t k = 0; k < n; ++k) d.time[k] = times(in[k], d.chirp[k]);
  std::fill(d.time.begin() + static_cast<std::ptrdiff_t>(n), d.time.end(), kiss_fft_cpx{0.0f, 0.0f});
  kiss_fft(d.forward.get(), d.time.data(), d.bins.data());
  // The inverse transform as the conjugate of the forward one of the
  // conjugate: one plan's set-up fewer.
  for (size_t k = 0; k < d.bins.size(); ++k) d.bins[k] = conjugate(times(d.bins[k], d.kernel[k]));
  kiss_fft(d.forward.get(), d.bins.data(), d.time.data());
  for (size_t k = 0; k < n; ++k) out[k] = times(conjugate(d.time[k]), d.chirp[k]);
}

// A real transform of 2n points through a complex one of n: forward, 2n
// values to n + 1 bins; inverse, n + 1 bins to 2n values, unscaled (2n times
// the input's values come back). The even values are the real parts of the
// half-length transform's input, the odd ones its imaginary parts.
struct RealDft {
  int64_t n = 0;
  ComplexDft half;
  std::vector<kiss_fft_cpx> twiddle;  // n + 1: exp(-i pi k / n)
  std::vector<kiss_fft_cpx> packed;   // n
  std::vector<kiss_fft_cpx> spectrum; // n
};

std::optional<RealDft> make_real_dft(int64_t n, bool inverse) {
  std::optional<ComplexDft> half = make_complex_dft(n, inverse);
  if (!half) return std::nullopt;
  RealDft d{n, std::move(*half), {}, {}, {}};
  d.twiddle.resize(static_cast<size_t>(n) + 1);
  for (int64_t k = 0; k <= n; ++k) {
    d.twiddle[static_cast<size_t>(k)] =
        unit(-std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
  }
  d.packed.resize(static_cast<size_t>(n));
  d.spectrum.resize(static_cast<size_t>(n));
  return d;
}

void real_forward(RealDft &d, const float *in, kiss_fft_cpx *bins) {
  const auto n = static_cast<size_t>(d.n);
  for (size_t k = 0; k < n; ++k) d.packed[k] = {in[2 * k], in[2 * k + 1]};
  run_complex_dft(d.half, d.packed.data(), d.spectrum.data());
  for (size_t k = 0; k <= n; ++k) {
    const kiss_fft_cpx z = d.spectrum[k % n];
    const kiss_fft_cpx mirror = conjugate(d.spectrum[(n - k) % n]);
    const kiss_fft_cpx sum = plus(z, mirror);
    const kiss_fft_cpx difference = minus(z, mirror);
    const kiss_fft_cpx even{0.5f * sum.r, 0.5f * sum.i};
    const kiss_fft_cpx odd{0.5f * difference.i, -0.5f * difference.r};  // over 2i
    bins[k] = plus(even, times(d.twiddle[k], odd));
  }
}

void real_inverse(RealDft &d, const kiss_fft_cpx *bins, float *out) {
  const auto n = static_cast<size_t>(d.n);
  for (size_t k = 0; k < n; ++k) {
    const kiss_fft_cpx mirror = conjugate(bins[n - k]);
    const kiss_fft_cpx even = plus(bins[k], mirror);
    const kiss_fft_cpx odd = times(minus(bins[k], mirror), conjugate(d.twiddle[k]));
    d.packed[k] = {even.r - odd.i, even.i + odd.r};  // even + i odd
  }
  run_complex_dft(d.half, d.packed.data(), d.spectrum.data());
  for (size_t k = 0; k < n; ++k) {
    out[2 * k] = d.spectrum[k].r;
    out[2 * k + 1] = d.spectrum[k].i;
  }
}

// The taps' relative cutoff for a block of m frames (1 = the Nyquist
// frequency), placed so that the window's transition ends near Nyquist.
float cutoff_for(float m) {
  return 1.0f / (5964.163f / (m * m * m) + 121.73533f / (m * m) + 13.745203f / m + 1.0f);
}

// A windowed sinc of n taps with its peak at tap n / 2, summing to 1.
std::vector<float> lowpass_taps(int64_t n, float cutoff) {
  constexpr float pi = std::numbers::pi_v<float>;
  const int64_t h = n / 2;
  const auto fn = static_cast<float>(n);
  std::vector<float> taps(static_cast<size_t>(n));
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    const auto fi = static_cast<float>(i);
    const float w = 0.35875f - 0.48829f * std::cos(2.0f * pi * fi / fn) +
                    0.14128f * std::cos(4.0f * pi * fi / fn) -
                    0.01168f * std::cos(6.0f * pi * fi / fn);
    const float x = static_cast<float>(i - h) * cutoff;
    const float sinc = x == 0.0f ? 1.0f : std::sin(pi * x) / (pi * x);
    taps[static_cast<size_t>(i)] = w * w * sinc;
    sum += taps[static_cast<size_t>(i)];
  }
  for (float &t : taps) t /= sum;
  return taps;
}

}  // namespace

// Each block of fft_in input frames is filtered and converted in the frequency
// domain: its transform (zero-padded to twice its length, so that the filter's
// tail does not wrap) is multiplied by the filter's, cut or padded to the
// output's bins and transformed back into twice fft_out frames, whose second
// half overlaps the next block's first.
struct FftResampler::State {
  int64_t fft_in = 0;
  int64_t fft_out = 0;
  RealDft forward;
  RealDft inverse;
  std::vector<kiss_fft_cpx> filter;    // fft_in + 1 bins, with the transforms' scale
  std::vector<float> pending;          // input not yet in a block
  std::vector<float> time_in;          // 2 fft_in, second half always zero
  std::vector<kiss_fft_cpx> bins_in;   // fft_in + 1
  std::vector<kiss_fft_cpx> bins_out;  // fft_out + 1, bins past the shared band zero
  std::vector<float> time_out;         // 2 fft_out
  std::vector<float> overlap;          // fft_out

  void block(const float *input, std::vector<float> &out) {
    std::copy(input, input + fft_in, time_in.begin());
    real_forward(forward, time_in.data(), bins_in.data());
    const int64_t shared = std::min(fft_in, fft_out);
    for (int64_t k = 0; k < shared; ++k) {
      bins_out[static_cast<size_t>(k)] =
          times(bins_in[static_cast<size_t>(k)], filter[static_cast<size_t>(k)]);
    }
    real_inverse(inverse, bins_out.data(), time_out.data());
    const auto n = static_cast<size_t>(fft_out);
    for (size_t j = 0; j < n; ++j) {
      out.push_back(time_out[j] + overlap[j]);
      overlap[j] = time_out[n + j];
    }
  }
};

FftResampler::FftResampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
FftResampler::FftResampler(FftResampler &&) noexcept = default;
FftResampler &FftResampler::operator=(FftResampler &&) noexcept = default;
FftResampler::~FftResampler() = default;

int64_t FftResampler::fft_in() const { return state_->fft_in; }
int64_t FftResampler::fft_out() const { return state_->fft_out; }

std::optional<FftResampler> FftResampler::create(uint64_t in_rate, uint64_t out_rate) {
  if (!resample_rate_supported(static_cast<double>(in_rate)) ||
      !resample_rate_supported(static_cast<double>(out_rate))) {
    return std::nullopt;
  }
  // Within the rates the steps are at most the rates themselves, and with a
  // step below the half chunk the blocks stay under two chunks of input and
  // 2 * 512 * (highest / lowest) frames of output: every size below fits
  // the transforms' int lengths with room to spare.
  const uint64_t g = std::gcd(in_rate, out_rate);
  const uint64_t in_step = in_rate / g;
  const uint64_t out_step = out_rate / g;
  const float sub_chunk = static_cast<float>(kChunk / kSubChunks);
  const auto chunks = sat::ceil<uint64_t>(sub_chunk / static_cast<float>(in_step));
  const uint64_t fft_in = chunks * in_step;
  const uint64_t fft_out = chunks * out_step;

  auto s = std::make_unique<State>();
  s->fft_in = static_cast<int64_t>(fft_in);
  s->fft_out = static_cast<int64_t>(fft_out);
  std::optional<RealDft> forward = make_real_dft(s->fft_in, false);
  std::optional<RealDft> inverse = make_real_dft(s->fft_out, true);
  if (!forward || !inverse) return std::nullopt;
  s->forward = std::move(*forward);
  s->inverse = std::move(*inverse);

  const bool down = fft_out < fft_in;
  float cutoff = cutoff_for(static_cast<float>(down ? fft_out : fft_in));
  if (down) cutoff *= static_cast<float>(fft_out) / static_cast<float>(fft_in);
  const std::vector<float> taps = lowpass_taps(s->fft_in, cutoff);

  s->time_in.assign(2 * fft_in, 0.0f);
  s->bins_in.assign(fft_in + 1, kiss_fft_cpx{0.0f, 0.0f});
  s->bins_out.assign(fft_out + 1, kiss_fft_cpx{0.0f, 0.0f});
  s->time_out.assign(2 * fft_out, 0.0f);
  s->overlap.assign(fft_out, 0.0f);
  s->pending.reserve(fft_in + static_cast<uint64_t>(kChunk));

  std::copy(taps.begin(), taps.end(), s->time_in.begin());
  s->filter.resize(fft_in + 1);
  real_forward(s->forward, s->time_in.data(), s->filter.data());
  // The inverse transform is unscaled; a block's values come back at the
  // input transform's size.
  const float scale = 1.0f / static_cast<float>(2 * fft_in);
  for (kiss_fft_cpx &b : s->filter) b = {b.r * scale, b.i * scale};
  std::fill(s->time_in.begin(), s->time_in.end(), 0.0f);
  return FftResampler(std::move(s));
}

void FftResampler::process(std::span<const float> chunk, std::vector<float> &out) {
  State &s = *state_;
  const size_t n = std::min(chunk.size(), static_cast<size_t>(kChunk));
  s.pending.insert(s.pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  s.pending.resize(s.pending.size() + (static_cast<size_t>(kChunk) - n), 0.0f);
  const auto step = static_cast<size_t>(s.fft_in);
  size_t used = 0;
  while (s.pending.size() - used >= step) {
    s.block(s.pending.data() + used, out);
    used += step;
  }
  s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(used));
}

void FftResampler::reset() {
  state_->pending.clear();
  std::fill(state_->overlap.begin(), state_->overlap.end(), 0.0f);
}

bool resample_rate_supported(double rate) {
  return rate >= kLowestResampleRate && rate <= kHighestResampleRate;
}

namespace {

std::optional<FftResampler> resampler_for(double from, double to) {
  return FftResampler::create(sat::trunc<uint64_t>(from), sat::trunc<uint64_t>(to));
}

// x through a resampler that has seen nothing yet, trimmed of its delay to
// ceil(n * to / from) frames when it gives that many.
std::vector<float> run_resampler(FftResampler &resampler, std::span<const float> x, double from,
                                 double to) {
  const auto delay = static_cast<uint64_t>(resampler.delay());
  const auto n = x.size();
  const uint64_t target =
      sat::add(sat::ceil<uint64_t>(to * static_cast<double>(n) / from), delay);

  std::vector<float> y;
  y.reserve(sat::add<uint64_t>(target, 2048));
  constexpr auto chunk = static_cast<size_t>(FftResampler::kChunk);
  size_t pos = 0;
  for (; pos + chunk <= n; pos += chunk) resampler.process(x.subspan(pos, chunk), y);
  if (pos < n) resampler.process(x.subspan(pos), y);

  // A flush can give nothing while a block of more than one chunk fills up,
  // so flush as often as the missing frames can need, not until the first
  // empty answer.
  if (y.size() < target) {
    const double missing = static_cast<double>(target - y.size());
    const double needed_in = missing * static_cast<double>(resampler.fft_in()) /
                                 static_cast<double>(resampler.fft_out()) +
                             static_cast<double>(resampler.fft_in());
    const uint64_t flushes = sat::add<uint64_t>(
        sat::ceil<uint64_t>(needed_in / static_cast<double>(FftResampler::kChunk)), 1);
    for (uint64_t i = 0; i < flushes && y.size() < target; ++i) resampler.process({}, y);
  }

  const uint64_t end = std::min<uint64_t>(target, y.size());
  const uint64_t start = std::min(delay, end);
  return std::vector<float>(y.begin() + static_cast<std::ptrdiff_t>(start),
                            y.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace

StereoSample resample_to_rate(StereoSample sample, double target) {
  // NaN differences count as far apart.
  if (!(std::abs(target - sample.rate) < 0.5) && !sample.left.empty()) {
    std::optional<FftResampler> resampler = resampler_for(sample.rate, target);
    if (!resampler) return StereoSample{std::move(sample.left), std::move(sample.right), target};
    // One resampler serves both channels: setting one up for blocks of a
    // second costs about as much as converting a second.
    std::vector<float> left = run_resampler(*resampler, sample.left, sample.rate, target);
    resampler->reset();
    std::vector<float> right = run_resampler(*resampler, sample.right, sample.rate, target);
    return StereoSample{std::move(left), std::move(right), target};
  }
  return sample;
}

std::vector<float> resample_mono(std::span<const float> x, double from, double to) {
  std::optional<FftResampler> resampler = resampler_for(from, to);
  if (!resampler) return std::vector<float>(x.begin(), x.end());
  return run_resampler(*resampler, x, from, to);
}
