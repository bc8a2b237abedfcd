// The engine's inner loops come in two builds, for AVX2 and for any x86-64;
// both must give the same output to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "kernels.h"
#include "synth_fixture.h"

namespace {

using namespace synth_detail;
using namespace synth_test;

bool have_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// Piano-like playing: a full chord held, stolen voices, transposed voices at
// many steps, releases (decaying envelopes), notes that wait, level changes,
// and the reverb's head and tail both sounding.
Stereo play(const Kernels &kernels) {
  Instance s(instance_create(48000.0, kernels));
  for (uint32_t n = 30; n < 100; n += 3) install(s.get(), n, sine_slot(48000.0, 8.0 * n, 2.0, 0.25f));
  for (uint32_t n = 0; n < 70; ++n) synth_push_note(s.get(), 30 + n, 0.2f, n * 0.0013, 0.4 + n * 0.01, NO_ID, 0);
  Stereo first = render(s.get(), 30000, 128);
  synth_release_all(s.get());
  synth_set_level(s.get(), 0.3f);
  for (uint32_t n = 0; n < 20; ++n) synth_push_note(s.get(), 100 - n, 0.3f, 0.0, 0.2, NO_ID, 0);
  const Stereo second = render(s.get(), 60000, 100);
  first.left.insert(first.left.end(), second.left.begin(), second.left.end());
  first.right.insert(first.right.end(), second.right.begin(), second.right.end());
  return first;
}

TEST(Kernels, VectorAndPortableEnginesGiveIdenticalOutput) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
  const Stereo portable = play(kernels_portable), vector = play(kernels_avx2);
  ASSERT_GT(first_sound(portable), -1);
  ASSERT_NE(portable.left[40000], 0.0f) << "the released notes' reverb still sounds";
  const size_t bytes = portable.left.size() * sizeof(float);
  EXPECT_EQ(std::memcmp(portable.left.data(), vector.left.data(), bytes), 0);
  EXPECT_EQ(std::memcmp(portable.right.data(), vector.right.data(), bytes), 0);
}

// The first three passes done in registers against the same passes one by
// one, for the smallest transform and the reverb's two, over values that
// include signed zeros, infinities and tiny and huge magnitudes.
TEST(Kernels, FirstPassesMatchThePassesOneByOne) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  const float special[] = {0.0f, -0.0f, INFINITY, -INFINITY, 1e-40f, -3e38f, 3e38f, 1e-30f};
  for (int32_t n : {8, 1024, 8192}) {
    std::vector<float> wr(n), wi(n);
    for (int32_t half = 1; half < n; half <<= 1) {
      for (int32_t k = 0; k < half; ++k) {
        const double angle = -std::numbers::pi * k / half;
        wr[half - 1 + k] = 2 * k == half ? 0.0f : static_cast<float>(std::cos(angle));
        wi[half - 1 + k] = 2 * k == half ? -1.0f : static_cast<float>(std::sin(angle));
      }
    }
    std::vector<float> re(n), im(n);
    for (int32_t i = 0; i < n; ++i) {
      re[i] = i % 13 == 0 ? special[i / 13 % 8] : value(random);
      im[i] = i % 11 == 0 ? special[i / 11 % 8] : value(random);
    }
    std::vector<float> one_re = re, one_im = im;
    for (int32_t half = 1; half <= 4; half <<= 1) {
      kernels_avx2.fft_pass(one_re.data(), one_im.data(), n, half, &wr[half - 1], &wi[half - 1]);
    }
    for (const Kernels *k : {&kernels_portable, &kernels_avx2}) {
      std::vector<float> got_re = re, got_im = im;
      k->fft_first_passes(got_re.data(), got_im.data(), n, wr.data(), wi.data());
      EXPECT_EQ(std::memcmp(got_re.data(), one_re.data(), n * sizeof(float)), 0) << n;
      EXPECT_EQ(std::memcmp(got_im.data(), one_im.data(), n * sizeof(float)), 0) << n;
    }
  }
}

// Every length around the eight-frame vector and its remainder, with and
// without per-frame amplitudes, at steps that gather from scattered indices.
TEST(Kernels, VoiceMixMatchesForEveryLength) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
  std::mt19937 random(3);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<int16_t> left(4000), right(4000);
  for (size_t i = 0; i < left.size(); ++i) left[i] = static_cast<int16_t>(sample(random)), right[i] = static_cast<int16_t>(sample(random));
  std::vector<float> amps(256);
  for (size_t i = 0; i < amps.size(); ++i) amps[i] = 1e-5f * static_cast<float>(256 - i);
  for (double step : {0.25, 0.943874, 1.0, 1.0594631, 3.999}) {
    for (int32_t count : {1, 7, 8, 9, 15, 16, 17, 255, 256}) {
      for (bool per_frame : {false, true}) {
        std::vector<float> bus[2][2];
        for (auto &pair : bus) {
          for (auto &b : pair) b.assign(256, 0.5f);
        }
        const Kernels *sets[] = {&kernels_portable, &kernels_avx2};
        for (int k = 0; k < 2; ++k) {
          sets[k]->mix_voice(bus[k][0].data(), bus[k][1].data(), left.data(), right.data(), 601, step,
                             per_frame ? amps.data() : nullptr, 3e-5f, count);
        }
        EXPECT_EQ(bus[0][0], bus[1][0]) << step << " " << count << " " << per_frame;
        EXPECT_EQ(bus[0][1], bus[1][1]) << step << " " << count << " " << per_frame;
        EXPECT_NE(bus[0][0][count - 1], 0.5f) << "the last frame is mixed";
        if (count < 256) {
          EXPECT_EQ(bus[0][0][count], 0.5f) << "and nothing past it";
        }
      }
    }
  }
}

}  // namespace
