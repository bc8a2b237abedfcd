// Rendering a take without the output device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "codecs/piano_decoder.h"
#include "sound/offline_render.h"
#include "sound/resampler.h"
#include "support/tone_support.h"

namespace {

using test_support::tone;

constexpr double kRate = 48000.0;

// A piano of one tone that is loud from its first frame, so that a note shows
// at the frame it starts. Keys the engine has no place for come along too:
// their slots must be freed, not leaked.
std::vector<PianoSample> piano(double rate = kRate) {
  PianoSample tone{60, {}, {}, rate};
  const auto frames = static_cast<size_t>(2.0 * rate);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    tone.left.push_back(static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * 261.63 * t)));
  }
  tone.right = tone.left;
  PianoSample below = tone;
  below.key = -1;
  PianoSample above = tone;
  above.key = 200;
  PianoSample again = tone;  // replaces the first one's slot
  return {tone, below, above, again};
}

RenderChord chord(double time, std::vector<int32_t> notes = {60, 64, 67}) {
  RenderChord c;
  c.notes = std::move(notes);
  c.onsets.assign(c.notes.size(), 0.0);
  c.durations.assign(c.notes.size(), 1.0);
  c.time = time;
  return c;
}

bool silent(const std::vector<float> &v, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (v[i] != 0.0f) return false;
  }
  return true;
}

TEST(OfflineRender, LengthInFrames) {
  const struct {
    double length;
    double rate;
    size_t frames;
  } cases[] = {
      {0.0, 44100.0, 0},
      // 5.4 x 44100 lies just above 238,140 in double precision.
      {5.4, 44100.0, 238141},
      {1.0, 48000.0, 48000},
      {1e-6, 48000.0, 1},
      {-1.0, 48000.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 48000.0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    const StereoSample out = render_take_offline({}, c.length, {}, 0.64f, c.rate);
    EXPECT_EQ(out.left.size(), c.frames);
    EXPECT_EQ(out.right.size(), c.frames);
  }
}

TEST(OfflineRender, SilentUntilAChordsFrame) {
  // 24,000 is no multiple of the render's blocks: the block before the chord
  // has to end there.
  const std::vector<RenderChord> chords{chord(0.5)};
  const StereoSample out = render_take_offline(chords, 1.0, piano(), 0.64f, kRate);
  ASSERT_EQ(out.left.size(), 48000u);
  EXPECT_TRUE(silent(out.left, 0, 24000));
  EXPECT_TRUE(silent(out.right, 0, 24000));
  EXPECT_NE(out.left[24000], 0.0f);
  EXPECT_NE(out.right[24000], 0.0f);

  // A piano at another rate is resampled and sounds the same way.
  const StereoSample resampled = render_take_offline(chords, 1.0, piano(44100.0), 0.64f, kRate);
  EXPECT_TRUE(silent(resampled.left, 0, 24000));
  EXPECT_FALSE(silent(resampled.left, 24000, 24100));
}

TEST(OfflineRender, SilenceOfTheFullLength) {
  const struct {
    const char *what;
    std::vector<RenderChord> chords;
    bool with_piano;
  } cases[] = {
      {"no chords", {}, true},
      {"no piano samples", {chord(0.0)}, false},
      {"a chord beyond the length", {chord(1.0)}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const StereoSample out =
        render_take_offline(c.chords, 1.0, c.with_piano ? piano() : std::vector<PianoSample>{}, 0.64f, kRate);
    ASSERT_EQ(out.left.size(), 48000u);
    EXPECT_TRUE(silent(out.left, 0, 48000));
    EXPECT_TRUE(silent(out.right, 0, 48000));
  }
}

TEST(OfflineRender, SameChordsGiveTheSameSamples) {
  // Two chords share a time: the later given one is the later sorted one.
  const std::vector<RenderChord> sorted{chord(0.1), chord(0.4, {62, 65}), chord(0.4, {64, 67, 71}),
                                        chord(0.75, {57, 60})};
  const std::vector<RenderChord> shuffled{sorted[3], sorted[1], sorted[0], sorted[2]};
  const StereoSample a = render_take_offline(sorted, 1.5, piano(), 0.5f, kRate);
  const StereoSample b = render_take_offline(shuffled, 1.5, piano(), 0.5f, kRate);
  const StereoSample again = render_take_offline(sorted, 1.5, piano(), 0.5f, kRate);
  EXPECT_FALSE(silent(a.left, 0, a.left.size()));
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.right, b.right);
  EXPECT_EQ(a.left, again.left);
  EXPECT_EQ(a.right, again.right);

  // Equal times do keep their order: swapped, the other chord survives.
  const std::vector<RenderChord> swapped{sorted[0], sorted[2], sorted[1], sorted[3]};
  EXPECT_NE(render_take_offline(swapped, 1.5, piano(), 0.5f, kRate).left, a.left);
}

}  // namespace

// ---------------------------------------------------------------------------
// The offline render's piano

// A piano of distinct tones at 44.1 kHz and a take that plays some of its
// notes, one of them twice, and one note the piano lacks.
struct TakeOverAPiano {
  std::vector<PianoSample> piano;
  std::vector<RenderChord> chords;

  TakeOverAPiano() {
    for (const int32_t key : {48, 55, 60, 62, 64, 67, 72}) {
      const double frequency = 440.0 * std::pow(2.0, (key - 69) / 12.0);
      piano.push_back(PianoSample{key, tone(frequency, 44100, 44100), tone(frequency * 1.01, 44100, 44100, 0.4),
                                  44100});
    }
    const std::vector<std::vector<int32_t>> played{{60, 64, 67}, {62, 67, 71}};
    for (size_t i = 0; i < played.size(); ++i) {
      RenderChord c;
      c.notes = played[i];
      c.onsets = {0.0, 0.01, 0.02};
      c.durations.assign(3, 0.4);
      c.time = 0.3 * static_cast<double>(i);
      chords.push_back(std::move(c));
    }
  }
};

TEST(RenderTakeOffline, ResamplingOnlyThePlayedNotesLeavesTheAudioAsItWas) {
  const TakeOverAPiano take;
  EXPECT_EQ(take_keys(take.chords), (std::vector<int32_t>{60, 62, 64, 67, 71}));
  for (const double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    // Every note brought to the rate first, as the render once did.
    std::vector<PianoSample> every = take.piano;
    for (PianoSample &s : every) {
      StereoSample at = resample_to_rate(StereoSample{s.left, s.right, s.rate}, rate);
      s = PianoSample{s.key, std::move(at.left), std::move(at.right), at.rate};
    }
    const StereoSample before = render_take_offline(take.chords, 1.0, every, 0.64f, rate);
    const StereoSample after = render_take_offline(take.chords, 1.0, take.piano, 0.64f, rate);
    ASSERT_GT(*std::ranges::max_element(before.left), 0.01f) << "the take sounds";
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.right, before.right);
  }
}
