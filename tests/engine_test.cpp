// The resampler: its block sizes and delay, output lengths, timing and
// frequency response, and when a sample is copied instead.
//
// synth/src has an engine.h of its own, first on this target's include path.
#include "engine.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

using test_support::amplitude_at;

std::vector<float> tone(double frequency, double rate, size_t frames, double amplitude = 0.5) {
  std::vector<float> v(frames);
  for (size_t i = 0; i < frames; ++i) {
    v[i] = static_cast<float>(amplitude *
                              std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return v;
}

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
                       Case{48000, 96000, 512, 1024, 512}}) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    auto r = FftResampler::create(c.in, c.out);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->fft_in(), c.fft_in);
    EXPECT_EQ(r->fft_out(), c.fft_out);
    EXPECT_EQ(r->delay(), c.delay);
  }
  EXPECT_FALSE(FftResampler::create(0, 48000).has_value());
  EXPECT_FALSE(FftResampler::create(48000, 0).has_value());
  // Blocks far beyond what the transforms can address.
  EXPECT_FALSE(FftResampler::create(4294967291ull, 4294967279ull).has_value());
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
