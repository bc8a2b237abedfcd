#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "synth.h"
#include "synth_fixture.h"
#include "synth_internal.h"

namespace {

using namespace synth_detail;

std::vector<float> impulse(double rate, int channel) {
  const auto capacity = static_cast<uint32_t>(std::ceil(1.7 * rate) + 1);
  std::vector<float> l(capacity), r(capacity);
  const uint32_t n = synth_reverb_impulse(rate, l.data(), r.data(), capacity);
  auto &v = channel == 0 ? l : r;
  v.resize(n);
  return v;
}

TEST(Reverb, LengthsPartitionsAndLevel) {
  struct Case {
    double rate;
    size_t frames;
    int32_t partitions;
  };
  for (Case c : {Case{48000.0, 81600, 160}, Case{44100.0, 74970, 147}}) {
    const auto l = impulse(c.rate, 0), r = impulse(c.rate, 1);
    EXPECT_EQ(l.size(), c.frames) << c.rate;
    Reverb rev{};
    reverb_init(rev, c.rate);
    EXPECT_EQ(rev.partitions, c.partitions) << c.rate;
    EXPECT_EQ(rev.silent_blocks, c.partitions + 2) << "a new reverb starts out skipping";
    double sum = 0;
    for (size_t i = 0; i < l.size(); ++i) sum += double(l[i]) * l[i] + double(r[i]) * r[i];
    const double rms = std::sqrt(sum / (2.0 * l.size()));
    // -58 dB at 44100 Hz and the same energy per second at any rate.
    EXPECT_NEAR(rms, std::pow(10.0, -58.0 / 20.0) * 44100.0 / c.rate, 1e-7) << c.rate;
    EXPECT_NE(l, r) << "the channels are decorrelated";
    EXPECT_EQ(l[0], 0.0f) << "12 ms fade-in starts at zero";
  }
  std::vector<float> small(100), other(100);
  EXPECT_EQ(synth_reverb_impulse(48000.0, small.data(), other.data(), 100), 100u);
  EXPECT_EQ(synth_reverb_impulse(std::nan(""), small.data(), other.data(), 100), 0u);
  EXPECT_EQ(impulse(48000.0, 0), impulse(48000.0, 0)) << "fixed seed";
}

// At 8000 Hz the response has a short tail beyond its 512-frame head; at
// 48000 Hz the tail is most of it. Both are float sums of float products, so
// the output matches the response to float rounding of its peak.
TEST(Reverb, UnitImpulseGivesLatencyThenTheResponse) {
  for (const double rate : {8000.0, 48000.0}) {
    const auto h_left = impulse(rate, 0), h_right = impulse(rate, 1);
    const int32_t frames = static_cast<int32_t>(h_left.size()) + 2000;
    std::vector<float> l(frames), r(frames);
    reverb_impulse_response(rate, l.data(), r.data(), frames);
    float peak = 0;
    for (float v : h_left) peak = std::max(peak, std::fabs(v));
    for (int32_t j = 0; j < kReverbBlock; ++j) ASSERT_EQ(l[j], 0.0f) << rate << " " << j;
    for (int32_t j = 0; j < frames - kReverbBlock; ++j) {
      const float want_l = j < static_cast<int32_t>(h_left.size()) ? h_left[j] : 0.0f;
      const float want_r = j < static_cast<int32_t>(h_right.size()) ? h_right[j] : 0.0f;
      ASSERT_NEAR(l[kReverbBlock + j], want_l, peak * 1e-5) << rate << " " << j;
      ASSERT_NEAR(r[kReverbBlock + j], want_r, peak * 1e-5) << rate << " " << j;
    }
  }
}

// Feeds a reverb frame by frame, as the renderer does.
std::vector<float> run(Reverb &rev, const std::vector<float> &left, const std::vector<float> &right, int channel) {
  std::vector<float> out(left.size());
  for (size_t j = 0; j < left.size(); ++j) {
    float wl, wr;
    reverb_step(rev, left[j], right[j], wl, wr);
    out[j] = channel == 0 ? wl : wr;
  }
  return out;
}

TEST(Reverb, EqualsDirectConvolution) {
  const double rate = 1000.0;  // a short impulse keeps the direct sum small
  const auto h = impulse(rate, 1);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  std::vector<float> left(6000), right(6000);
  for (size_t i = 0; i < 4000; ++i) left[i] = noise(random), right[i] = noise(random);
  auto rev = std::make_unique<Reverb>();
  reverb_init(*rev, rate);
  const auto out = run(*rev, left, right, 1);
  double worst = 0, scale = 0;
  for (size_t j = kReverbBlock; j < out.size(); ++j) {
    double want = 0;
    const size_t n = j - kReverbBlock;
    for (size_t k = 0; k < h.size() && k <= n; ++k) want += double(h[k]) * right[n - k];
    worst = std::max(worst, std::fabs(want - out[j]));
    scale = std::max(scale, std::fabs(want));
  }
  EXPECT_GT(scale, 0.01);
  EXPECT_LT(worst, scale * 1e-5);
}

TEST(Reverb, SilenceIsSkippedAndExact) {
  auto rev = std::make_unique<Reverb>();
  reverb_init(*rev, 8000.0);
  const int32_t w = rev->partitions;
  std::vector<float> burst(kReverbBlock, 0.0f), zeros(kReverbBlock, 0.0f);
  burst[3] = 0.5f;
  run(*rev, burst, burst, 0);
  EXPECT_EQ(rev->silent_blocks, 0);
  std::vector<float> tail;
  for (int32_t b = 0; b < w + 1; ++b) {
    const auto out = run(*rev, zeros, zeros, 0);
    tail.insert(tail.end(), out.begin(), out.end());
  }
  EXPECT_EQ(rev->silent_blocks, w + 1) << "still processing: the tail is in the ring";
  bool sound = false;
  for (float v : tail) sound = sound || v != 0.0f;
  EXPECT_TRUE(sound);
  for (int32_t b = 0; b < 3 * w; ++b) {
    const auto out = run(*rev, zeros, zeros, 0);
    if (b > 0) {
      for (float v : out) ASSERT_EQ(v, 0.0f) << "skipping gives exact silence";
    }
  }
  EXPECT_EQ(rev->silent_blocks, w + 2) << "the count saturates";

  // Sound again is processed from its first block.
  std::vector<float> nan_block(kReverbBlock, 0.0f);
  nan_block[0] = std::nanf("");
  run(*rev, nan_block, zeros, 0);
  EXPECT_EQ(rev->silent_blocks, 0) << "NaN counts as sound";
  reverb_init(*rev, 8000.0);
  run(*rev, burst, burst, 0);
  const auto again = run(*rev, zeros, zeros, 0);
  EXPECT_NE(again[3], 0.0f);
}

// A one-frame blip through the whole engine: the dry frame, then silence for
// the pre-delay and the reverb's block, then the response scaled by the wet
// gain. The head's older partitions are summed at the ticks between block
// edges and the tail at others, at the same frames whatever the call size, so
// calls that straddle the edges give the same output to the bit.
TEST(Reverb, TheEnginesBlipGivesTheResponseAtEveryCallSize) {
  using namespace synth_test;
  for (const double rate : {48000.0, 44100.0}) {
    const auto h_left = impulse(rate, 0), h_right = impulse(rate, 1);
    float peak = 0;
    for (float v : h_left) peak = std::max(peak, std::fabs(v));
    Stereo first;
    for (const int32_t chunk : {1, 7, 128, 333, 512, 4096}) {
      Instance s = make_instance(rate);
      install(s.get(), 60, constant_slot(2, 0.1f));  // sounds for one frame
      synth_push_note(s.get(), 60, 1.0f, 0.0, 1.0, NO_ID, 0);
      const int32_t wet_from = s->predelay_length + kReverbBlock;
      const auto frames = static_cast<int64_t>(wet_from + h_left.size() + 1000);
      const Stereo out = render(s.get(), frames, chunk);
      ASSERT_GT(out.left[0], 0.05f) << "the dry frame, below the compressor's threshold";
      for (int32_t j = 1; j < kReverbBlock; ++j) {
        ASSERT_EQ(out.left[j], 0.0f) << rate << " " << chunk << " " << j;
        ASSERT_EQ(out.right[j], 0.0f) << rate << " " << chunk << " " << j;
      }
      // The output is (dry + 0.24 wet) x makeup, and the reverb's input is
      // the dry frame. From the first block edge on, the transforms' rounding
      // may stand in for exact zeros.
      const double wet = 0.24 * out.left[0];
      const double tolerance = wet * peak * 1e-5;
      for (int64_t j = kReverbBlock; j < frames; ++j) {
        const int64_t at = j - wet_from;
        const bool inside = at >= 0 && at < static_cast<int64_t>(h_left.size());
        const double want_l = inside ? wet * h_left[static_cast<size_t>(at)] : 0.0;
        const double want_r = inside ? wet * h_right[static_cast<size_t>(at)] : 0.0;
        ASSERT_NEAR(out.left[j], want_l, tolerance) << rate << " " << chunk << " " << j;
        ASSERT_NEAR(out.right[j], want_r, tolerance) << rate << " " << chunk << " " << j;
      }
      if (chunk == 1) {
        first = out;
      } else {
        const size_t bytes = out.left.size() * sizeof(float);
        EXPECT_EQ(std::memcmp(first.left.data(), out.left.data(), bytes), 0) << rate << " " << chunk;
        EXPECT_EQ(std::memcmp(first.right.data(), out.right.data(), bytes), 0) << rate << " " << chunk;
      }
    }
  }
}

TEST(Reverb, InstancesAtOneRateSoundAlike) {
  using namespace synth_test;
  Stereo outs[2];
  for (auto &out : outs) {
    Instance s = make_instance(44100.0);
    install(s.get(), 60, sine_slot(44100.0, 261.63, 1.0));
    synth_push_note(s.get(), 60, 0.8f, 0.0, 0.3, NO_ID, 0);
    out = render(s.get(), 3 * 44100, 512);
  }
  EXPECT_EQ(std::memcmp(outs[0].left.data(), outs[1].left.data(), outs[0].left.size() * sizeof(float)), 0);
  // The tail outlives the note: the reverb is in the output.
  EXPECT_NE(outs[0].left[static_cast<size_t>(2.5 * 44100)], 0.0f);
}

}  // namespace
