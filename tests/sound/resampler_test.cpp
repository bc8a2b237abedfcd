// The resampler: its block sizes and delay, output lengths, timing and
// frequency response, and when a sample is copied instead.
#include "sound/resampler.h"
#include "support/test_support.h"
#include "support/tone_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

using test_support::amplitude_at;
using test_support::tone;

uint64_t sat_rate(double rate) { return static_cast<uint64_t>(rate); }

double db(double ratio) { return 20.0 * std::log10(ratio); }

size_t expected_frames(size_t n, double from, double to) {
  return static_cast<size_t>(std::ceil(to * static_cast<double>(n) / from));
}

struct Pair {
  double from, to;
};
const Pair kPairs[] = {{48000, 44100}, {44100, 48000}, {48000, 96000}};

TEST(FftResampler, BlockSizesAndDelay) {
  struct Case {
    uint64_t in, out;
    int64_t fft_in, fft_out, delay;
  };
  for (const Case c : {Case{48000, 44100, 640, 588, 294}, Case{44100, 48000, 588, 640, 320},
                       Case{48000, 96000, 512, 1024, 512}, Case{8000, 384000, 512, 24576, 12288},
                       Case{384000, 8000, 528, 11, 5}}) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    auto r = FftResampler::create(c.in, c.out);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->fft_in(), c.fft_in);
    EXPECT_EQ(r->fft_out(), c.fft_out);
    EXPECT_EQ(r->delay(), c.delay);
  }
}

// Rates outside 8000 to 384000 Hz are refused; near a gigahertz the blocks
// would overflow the transforms' sizes, near 1 Hz the output would dwarf
// the input. The sample then stays as it is.
TEST(FftResampler, RefusesRatesOutsideTheSupportedRange) {
  const uint64_t refused[] = {0, 1, 7999, 384001, 999999937, 4294967291ull};
  for (const uint64_t rate : refused) {
    SCOPED_TRACE(rate);
    EXPECT_FALSE(FftResampler::create(rate, 48000).has_value());
    EXPECT_FALSE(FftResampler::create(48000, rate).has_value());
    const std::vector<float> x = tone(440, 48000, 3000);
    EXPECT_EQ(resample_mono(x, static_cast<double>(rate), 48000), x);
    EXPECT_EQ(resample_mono(x, 48000, static_cast<double>(rate)), x);
  }
  EXPECT_FALSE(resample_rate_supported(7999.9));
  EXPECT_TRUE(resample_rate_supported(8000));
  EXPECT_TRUE(resample_rate_supported(384000));
  EXPECT_FALSE(resample_rate_supported(384000.1));
  EXPECT_FALSE(resample_rate_supported(std::nan("")));
}

// The resampler's output as its blocks define it, in double precision with
// plain transforms: every block of fft_in frames of the input (silence after
// its end), zero-padded to twice its length, is multiplied by the filter's
// spectrum, cut or padded to fft_out + 1 bins, transformed back into 2 fft_out
// frames and added to the output at the block's place; the delay is dropped.
std::vector<double> reference_resample(const std::vector<float> &x, uint64_t in, uint64_t out) {
  const auto r = FftResampler::create(in, out);
  const auto fi = static_cast<size_t>(r->fft_in()), fo = static_cast<size_t>(r->fft_out());
  const double pi = std::numbers::pi;
  const bool down = fo < fi;
  const double m = static_cast<double>(down ? fo : fi);
  double cutoff = 1.0 / (5964.163 / (m * m * m) + 121.73533 / (m * m) + 13.745203 / m + 1.0);
  if (down) cutoff *= static_cast<double>(fo) / static_cast<double>(fi);
  std::vector<double> taps(fi);
  double sum = 0.0;
  for (size_t i = 0; i < fi; ++i) {
    const double a = 2.0 * pi * static_cast<double>(i) / static_cast<double>(fi);
    const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    const double t = (static_cast<double>(i) - static_cast<double>(fi / 2)) * cutoff;
    taps[i] = w * w * (t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t));
    sum += taps[i];
  }
  for (double &t : taps) t /= sum;

  const size_t shared = std::min(fi, fo);
  auto spectrum = [&](const double *v) {
    std::vector<std::complex<double>> bins(shared);
    for (size_t k = 0; k < shared; ++k) {
      for (size_t i = 0; i < fi; ++i) {
        const auto turn = static_cast<double>((i * k) % (2 * fi)) / static_cast<double>(2 * fi);
        bins[k] += v[i] * std::polar(1.0, -2.0 * pi * turn);
      }
    }
    return bins;
  };
  const std::vector<std::complex<double>> filter = spectrum(taps.data());

  const size_t delay = fo / 2;
  const size_t length = expected_frames(x.size(), static_cast<double>(in), static_cast<double>(out));
  const size_t blocks = (delay + length) / fo + 1;
  std::vector<double> input(blocks * fi, 0.0);
  std::copy(x.begin(), x.end(), input.begin());
  std::vector<double> y((blocks + 1) * fo, 0.0);
  for (size_t b = 0; b < blocks; ++b) {
    std::vector<std::complex<double>> bins = spectrum(&input[b * fi]);
    for (size_t k = 0; k < shared; ++k) bins[k] *= filter[k];
    // A real signal of 2 fo frames from its lower half spectrum; the inverse
    // transform is unscaled over a forward one of 2 fi points.
    for (size_t j = 0; j < 2 * fo; ++j) {
      double v = bins[0].real();
      for (size_t k = 1; k < shared; ++k) {
        const auto turn = static_cast<double>((j * k) % (2 * fo)) / static_cast<double>(2 * fo);
        v += 2.0 * (bins[k] * std::polar(1.0, 2.0 * pi * turn)).real();
      }
      y[b * fo + j] += v / static_cast<double>(2 * fi);
    }
  }
  return std::vector<double>(y.begin() + static_cast<std::ptrdiff_t>(delay),
                             y.begin() + static_cast<std::ptrdiff_t>(delay + length));
}

// Block lengths with a large prime factor (509 and 521 here, or 7 for 44100
// Hz) take another transform than smooth ones: both must give the blocks'
// result within float rounding.
TEST(ResampleMono, MatchesTheBlocksComputedDirectly) {
  std::vector<float> x(3000);
  uint32_t seed = 12345;
  for (size_t i = 0; i < x.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float noise = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
    x[i] = 0.3f * noise + 0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  }
  for (const Pair p : {Pair{10180, 10420}, Pair{10420, 10180}, Pair{44100, 48000}}) {
    SCOPED_TRACE(std::to_string(p.from) + " -> " + std::to_string(p.to));
    const std::vector<float> y = resample_mono(x, p.from, p.to);
    const std::vector<double> want = reference_resample(x, sat_rate(p.from), sat_rate(p.to));
    ASSERT_EQ(y.size(), want.size());
    double worst = 0.0;
    for (size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::abs(y[i] - want[i]));
    EXPECT_LT(worst, 1e-5);
  }
}

// Rates with no common factor worth the name: blocks of a whole second, of
// prime length for 44101 and 96001 Hz. A tone keeps its pitch: even a copy
// from 44100 to 44101 Hz, a fifth of a hertz off, would drift by two thirds
// of a period over the three seconds measured and lose half its amplitude.
TEST(ResampleMono, RatesWithoutSmallCommonFactorsKeepLengthAndPitch) {
  for (const Pair p : {Pair{44100, 44101}, Pair{44056, 48000}, Pair{96001, 44100}}) {
    SCOPED_TRACE(std::to_string(p.from) + " -> " + std::to_string(p.to));
    const size_t n = 4 * static_cast<size_t>(p.from);
    const std::vector<float> y = resample_mono(tone(10000, p.from, n), p.from, p.to);
    ASSERT_EQ(y.size(), expected_frames(n, p.from, p.to));
    const auto second = static_cast<size_t>(p.to);
    // Three seconds of 10 kHz from the first, 30000 whole periods.
    const auto count = static_cast<size_t>(std::round(3.0 * p.to));
    EXPECT_NEAR(amplitude_at(y, 10000, p.to, second / 2, count), 0.5, 0.005);
  }
}

TEST(ResampleMono, OutputHasTheExpectedLength) {
  for (const Pair p : kPairs) {
    // Short inputs go through the partial chunk and the flush only.
    for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{1023}, size_t{1024}, size_t{1025},
                     size_t{4097}, size_t{48001}}) {
      SCOPED_TRACE(std::to_string(p.from) + " -> " + std::to_string(p.to) + ", n " +
                   std::to_string(n));
      EXPECT_EQ(resample_mono(tone(440, p.from, n), p.from, p.to).size(),
                expected_frames(n, p.from, p.to));
    }
  }
}

// With in / gcd above two chunks a block needs several chunks of input, so
// some flushes return nothing: the sample must still come out whole.
TEST(ResampleMono, BlocksLongerThanAChunkAreFlushedToTheFullLength) {
  for (const Pair p : {Pair{43740, 40960}, Pair{43740, 51200}}) {
    ASSERT_GT(FftResampler::create(sat_rate(p.from), sat_rate(p.to))->fft_in(),
              2 * FftResampler::kChunk);
    for (size_t n : {size_t{1000}, size_t{100000}}) {
      SCOPED_TRACE(std::to_string(p.from) + " -> " + std::to_string(p.to) + ", n " +
                   std::to_string(n));
      const std::vector<float> y = resample_mono(std::vector<float>(n, 0.5f), p.from, p.to);
      ASSERT_EQ(y.size(), expected_frames(n, p.from, p.to));
      EXPECT_NEAR(y[y.size() / 2], 0.5f, 1e-3);
    }
  }
}

TEST(ResampleMono, FractionalRatesAreTruncatedForTheResamplerOnly) {
  const size_t n = 10000;
  // The resampler runs 44100 -> 48000; the length follows the full rates.
  EXPECT_EQ(resample_mono(tone(440, 44100, n), 44100.7, 48000).size(),
            expected_frames(n, 44100.7, 48000));
  EXPECT_EQ(resample_mono(tone(440, 44100, n), 44100, 48000.9).size(),
            expected_frames(n, 44100, 48000.9));
  // A rate that truncates to 0 leaves the input as it is.
  const std::vector<float> x = tone(440, 44100, n);
  EXPECT_EQ(resample_mono(x, 0.4, 48000), x);
  EXPECT_EQ(resample_mono(x, 48000, 0.4), x);
}

TEST(ResampleMono, AnImpulseLandsWithinAFrameOfItsTime) {
  for (const Pair p : kPairs) {
    for (size_t at : {size_t{0}, size_t{777}, size_t{10000}}) {
      SCOPED_TRACE(std::to_string(p.from) + " -> " + std::to_string(p.to) + ", at " +
                   std::to_string(at));
      std::vector<float> x(20000, 0.0f);
      x[at] = 1.0f;
      const std::vector<float> y = resample_mono(x, p.from, p.to);
      const auto peak = std::max_element(y.begin(), y.end(), [](float a, float b) {
                          return std::abs(a) < std::abs(b);
                        }) - y.begin();
      EXPECT_NEAR(static_cast<double>(peak), static_cast<double>(at) * p.to / p.from, 1.0);
    }
  }
}

TEST(ResampleMono, DirectCurrentPassesAtUnitGain) {
  for (const Pair p : kPairs) {
    SCOPED_TRACE(std::to_string(p.from) + " -> " + std::to_string(p.to));
    const std::vector<float> y = resample_mono(std::vector<float>(48000, 0.5f), p.from, p.to);
    // Away from the edges, where the filter sees the silence around the input.
    for (size_t i = 2048; i + 2048 < y.size(); i += 101) ASSERT_NEAR(y[i], 0.5f, 1e-4) << i;
  }
}

TEST(ResampleMono, PassbandAndStopband) {
  for (const Pair p : kPairs) {
    SCOPED_TRACE(std::to_string(p.from) + " -> " + std::to_string(p.to));
    const auto second = static_cast<size_t>(p.to);
    const std::vector<float> y = resample_mono(tone(1000, p.from, 3 * static_cast<size_t>(p.from)),
                                               p.from, p.to);
    const double gain_db = db(amplitude_at(y, 1000, p.to, second, second) / 0.5);
    EXPECT_NEAR(gain_db, 0.0, 0.05);
    RecordProperty("gain_db_" + std::to_string(static_cast<int>(p.to)), std::to_string(gain_db));
  }
  // Just below the new Nyquist frequency, above the filter's cutoff.
  const std::vector<float> y = resample_mono(tone(22000, 48000, 3 * 48000), 48000, 44100);
  const double stop_db = db(amplitude_at(y, 22000, 44100, 44100, 44100) / 0.5);
  EXPECT_LT(stop_db, -90.0);
  RecordProperty("stop_db", std::to_string(stop_db));
}

TEST(ResampleToRate, CopiesWithinHalfAHertzOrWithoutFrames) {
  const StereoSample sample{tone(440, 44100, 5000), tone(660, 44100, 5000), 44100};
  struct Case {
    double target;
    bool resampled;
  };
  for (const Case c : {Case{44100, false}, Case{44100.3, false}, Case{44099.6, false},
                       Case{44100.5, true}, Case{48000, true}}) {
    SCOPED_TRACE(c.target);
    const StereoSample out = resample_to_rate(sample, c.target);
    if (c.resampled) {
      EXPECT_EQ(out.rate, c.target);
      EXPECT_EQ(out.left.size(), expected_frames(5000, 44100, c.target));
      EXPECT_EQ(out.right.size(), out.left.size());
    } else {
      EXPECT_EQ(out.rate, 44100);
      EXPECT_EQ(out.left, sample.left);
      EXPECT_EQ(out.right, sample.right);
    }
  }
  const StereoSample empty = resample_to_rate(StereoSample{{}, {}, 48000}, 44100);
  EXPECT_EQ(empty.rate, 48000);
  EXPECT_TRUE(empty.left.empty());
  EXPECT_TRUE(empty.right.empty());
}

TEST(ResampleToRate, ChannelsAreConvertedApart) {
  const StereoSample out =
      resample_to_rate(StereoSample{tone(440, 48000, 48000), tone(660, 48000, 48000), 48000}, 44100);
  // The middle half second: a whole number of periods of both tones.
  const size_t from = 11025, count = 22050;
  EXPECT_NEAR(amplitude_at(out.left, 440, 44100, from, count), 0.5, 0.01);
  EXPECT_LT(amplitude_at(out.left, 660, 44100, from, count), 1e-3);
  EXPECT_NEAR(amplitude_at(out.right, 660, 44100, from, count), 0.5, 0.01);
  EXPECT_LT(amplitude_at(out.right, 440, 44100, from, count), 1e-3);
}

}  // namespace
