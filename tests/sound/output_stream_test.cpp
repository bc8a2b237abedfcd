// The output stream over a fake audio output layer.
#include "sound/output_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sound/audio_shared.h"
#include "sound/output_layer.h"
#include "support/output_stream_fixture.h"
#include "support/test_support.h"
#include "synth.h"
#include "synth_fixture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A buffer of 128 frames is requested when the reported range includes it, both ends counting, as
// the range 128 to 128 shows. A range wholly above it, wholly below it, or not reported at all
// leaves the size to the device, seen here as an empty request.
TEST(AudioOutputStart, AsksForTheFixedBufferOnlyWhereTheRangeHoldsIt) {
  const struct {
    std::optional<BufferSizeRange> range;
    uint32_t rate;
    std::optional<uint32_t> fixed;
    std::string log;
  } cases[] = {
      {BufferSizeRange{64, 1024}, 48000, 128, "[audio] started at 48000 Hz, Fixed(128)"},
      {BufferSizeRange{128, 128}, 44100, 128, "[audio] started at 44100 Hz, Fixed(128)"},
      {BufferSizeRange{256, 1024}, 48000, std::nullopt, "[audio] started at 48000 Hz, Default"},
      {BufferSizeRange{16, 64}, 48000, std::nullopt, "[audio] started at 48000 Hz, Default"},
      {std::nullopt, 96000, std::nullopt, "[audio] started at 96000 Hz, Default"},
  };
  for (const auto &c : cases) {
    Rig rig;
    rig.layer.config.buffer_range = c.range;
    rig.layer.config.sample_rate = c.rate;
    const auto started = start_audio_output(rig.shared, rig.layer);
    ASSERT_TRUE(started.has_value()) << c.log;
    EXPECT_EQ(rig.layer.asked_fixed_frames, c.fixed) << c.log;
    // The whole log is compared, so a second line from the same start would fail the case as
    // surely as a wrong one.
    EXPECT_EQ(log_lines(), std::vector<std::string>{c.log});
    EXPECT_TRUE(rig.shared->stream_running.load());
    EXPECT_EQ(started->identity, "fake:speakers");
  }
}

// The cases follow the order of the steps in a start: device, configuration, rate, instance,
// build, play. Whichever step fails, its text comes back unchanged and no running stream is left
// behind, but the instance made on the way survives a failed build or play.
TEST(AudioOutputStart, FailsWithTheLayersTextAndLeavesTheStreamStopped) {
  const struct {
    const char *name;
    void (*arrange)(FakeLayer &);
    std::string error;
    bool instance_made;  // a failure after the instance step keeps the new instance
  } cases[] = {
      {"no device", [](FakeLayer &l) { l.device.reset(); }, "no output device", false},
      {"configuration", [](FakeLayer &l) { l.config_error = "format unreadable"; }, "format unreadable", false},
      {"rate the engine refuses", [](FakeLayer &l) { l.config.sample_rate = 500; },
       "the sound engine cannot run at 500 Hz", false},
      {"zero rate", [](FakeLayer &l) { l.config.sample_rate = 0; }, "the sound engine cannot run at 0 Hz", false},
      {"build", [](FakeLayer &l) { l.build_error = "device busy"; }, "device busy", true},
      {"play", [](FakeLayer &l) { l.play_error = "cannot start"; }, "cannot start", true},
  };
  for (const auto &c : cases) {
    Rig rig;
    c.arrange(rig.layer);
    const auto started = start_audio_output(rig.shared, rig.layer);
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
    EXPECT_FALSE(rig.shared->stream_running.load()) << c.name;
    // This matters most for the play case, where the stream has already been built by the time the
    // failure comes.
    EXPECT_TRUE(rig.layer.live.empty()) << c.name << ": a stream that failed to play is dropped";
    EXPECT_TRUE(log_lines().empty()) << c.name;
    EXPECT_EQ(rig.shared->instance.load() != nullptr, c.instance_made) << c.name;
    if (c.instance_made) {
      // An instance that was kept must also be the one registered as live, even though no stream
      // plays it yet.
      EXPECT_EQ(synth_detail::live_instance.load(), rig.shared->instance.load()) << c.name;
    }
  }
}

// The limit is strict: a difference of exactly 0.5 Hz either way, such as 48000.5 against 48000,
// keeps the instance, while 0.6 Hz replaces it.
TEST(AudioOutputStart, MakesANewInstanceOnlyWhenTheRateMovesByMoreThanHalfAHertz) {
  const struct {
    double recorded;  // sample_rate of the record when the device opens
    uint32_t device;
    bool replaced;
  } cases[] = {
      {48000.0, 48000, false}, {48000.5, 48000, false}, {47999.5, 48000, false},
      {48000.6, 48000, true},  {47999.4, 48000, true},  {48000.0, 44100, true},
  };
  for (const auto &c : cases) {
    Rig rig;
    ASSERT_TRUE(start_audio_output(rig.shared, rig.layer).has_value());
    SynthInstance *first = rig.shared->instance.load();
    // Only the record is overwritten; the instance from the first start still runs at its own
    // rate. This gives fractional differences that the device's whole-number rate could not.
    rig.shared->sample_rate.set(c.recorded);
    rig.layer.config.sample_rate = c.device;
    const auto again = start_audio_output(rig.shared, rig.layer);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(rig.shared->instance.load() != first, c.replaced) << c.recorded << " -> " << c.device;
    if (!c.replaced) {
      // The record keeps even its fraction, so 48000.5 is not rounded to the device's 48000.
      EXPECT_EQ(rig.shared->sample_rate.get(), c.recorded) << "a kept instance changes nothing";
    }
  }
}

// A device at a rate the piano is not cached at starts at once, without
// resampling on the way; the piano follows on a thread of its own and goes
// into the live instance.
TEST(AudioOutputStart, ThePianoFollowsAStartAtARateItIsNotCachedAt) {
  Rig rig;
  std::vector<PianoSample> samples;
  samples.push_back(PianoSample{60, std::vector<float>(4410, 0.1f), std::vector<float>(4410, 0.1f), 44100.0});
  // The samples have to be in place before the start, because the start is what sets off the
  // resampling.
  rig.shared->piano_samples.set(std::move(samples));
  ASSERT_TRUE(start_audio_output(rig.shared, rig.layer).has_value());
  const auto put_in = [] {
    const std::vector<std::string> lines = log_lines();
    return std::find(lines.begin(), lines.end(), "[audio] piano put into the running engine") != lines.end();
  };
  // The work is done on another thread, so the test polls for its log line, with a minute as a
  // bound for failure rather than an expected time.
  ASSERT_TRUE(test_support::eventually(put_in, std::chrono::seconds(60)));
  // The cache is shared with the thread that filled it, so it is read under its own mutex.
  std::lock_guard lock(rig.shared->piano_cache.mutex);
  ASSERT_TRUE(rig.shared->piano_cache.value);
  EXPECT_EQ(rig.shared->piano_cache.value->rate, 48000.0);
  // The tenth of a second given as 4410 frames at 44100 Hz becomes 4800 frames at 48000 Hz.
  EXPECT_EQ(sample_slot_frames(rig.shared->piano_cache.value->samples.at(0).slot.get()), 4800);
}

// Settings are copied from the shared record into an instance when it is made, not at each start.
// The test therefore reopens once at the same rate, where the copy must not happen, and once at
// another rate, where it must.
TEST(AudioOutputStart, ANewInstanceTakesTheSettingsAndBecomesLive) {
  Rig rig;
  ASSERT_TRUE(start_audio_output(rig.shared, rig.layer).has_value());
  SynthInstance *first = rig.shared->instance.load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(synth_sample_rate(first), 48000.0);
  EXPECT_EQ(synth_detail::live_instance.load(), first);
  EXPECT_EQ(first->level.load(), 0.64f);
  EXPECT_EQ(first->tempo.load(), 120.0);

  // The model's setters reach the live instance directly; reopening at the
  // same rate leaves what they set alone.
  synth_set_level(first, 0.3f);
  // The record now disagrees with the instance on purpose. Were the settings applied again on
  // reopening, the level below would read 0.9 instead of 0.3.
  rig.shared->gain.set(0.9f);
  ASSERT_TRUE(start_audio_output(rig.shared, rig.layer).has_value());
  ASSERT_EQ(rig.shared->instance.load(), first);
  EXPECT_EQ(first->level.load(), 0.3f);

  rig.shared->gain.set(0.25f);
  rig.shared->bpm.set(90.0);
  rig.shared->metronome = true;
  // The new rate forces a second instance, which has to pick up all three settings changed above.
  rig.layer.config.sample_rate = 44100;
  ASSERT_TRUE(start_audio_output(rig.shared, rig.layer).has_value());
  SynthInstance *second = rig.shared->instance.load();
  ASSERT_NE(second, first);
  EXPECT_EQ(synth_sample_rate(second), 44100.0);
  EXPECT_EQ(rig.shared->sample_rate.get(), 44100.0);
  EXPECT_EQ(synth_detail::live_instance.load(), second);
  EXPECT_EQ(second->level.load(), 0.25f);
  EXPECT_EQ(second->tempo.load(), 90.0);
  EXPECT_EQ(second->metronome.load(), 1);
}

TEST(AudioOutputStart, TheStreamRendersTheLiveInstanceIntoTheDevicesChannels) {
  Rig rig;
  rig.layer.config.channels = 6;
  const auto started = start_audio_output(rig.shared, rig.layer);
  ASSERT_TRUE(started.has_value());
  SynthInstance *instance = rig.shared->instance.load();
  // A slot of constant value makes the note easy to detect: no zero crossing of a waveform can be
  // mistaken for silence.
  synth_test::install(instance, 60, synth_test::constant_slot(48000, 0.5f));
  synth_push_note(instance, 60, 1.0f, 0.0, 1.0, NO_ID, 0);

  constexpr size_t kFrames = 2048;
  // The buffer starts out as 123 everywhere, so a channel the callback left unwritten would show
  // up as nonzero below.
  std::vector<float> buffer(kFrames * 6, 123.0f);
  ASSERT_EQ(rig.layer.live.size(), 1u);
  rig.layer.live[0]->data(buffer.data(), buffer.size());
  // The callback is given 2048 x 6 = 12288 samples but must advance the engine by 2048 frames, so
  // the count has to be divided by the channels.
  EXPECT_EQ(synth_frames_rendered(instance), static_cast<int64_t>(kFrames));
  bool sound = false;
  for (size_t f = 0; f < kFrames; ++f) {
    sound = sound || buffer[f * 6] != 0.0f || buffer[f * 6 + 1] != 0.0f;
    // The engine has two outputs, which go to the first two channels; the other four must be
    // written as zeros.
    for (size_t ch = 2; ch < 6; ++ch) ASSERT_EQ(buffer[f * 6 + ch], 0.0f) << "frame " << f << " channel " << ch;
  }
  EXPECT_TRUE(sound);
}

TEST(AudioOutputStart, AStreamErrorGoesToStandardErrorAndFlagsTheStream) {
  Rig rig;
  const auto started = start_audio_output(rig.shared, rig.layer);
  ASSERT_TRUE(started.has_value());
  // Drops the line written by the successful start, so that the empty log checked at the end
  // speaks for the error alone.
  clear_log();
  CaptureStderr();
  rig.layer.live.at(0)->error("device unplugged");
  EXPECT_EQ(GetCapturedStderr(), "Quaverly: audio error: device unplugged\n");
  EXPECT_TRUE(rig.shared->stream_failed.load());
  EXPECT_TRUE(log_lines().empty());
}

TEST(AudioOutputStart, AStreamThatFailsToPlayLeavesNoErrorForTheNextOne) {
  Rig rig;
  rig.layer.error_while_playing = "sink gone";
  rig.layer.play_error = "sink gone";
  // The error reported during play would otherwise land in the test output. The capture has to be
  // ended again below, because GoogleTest allows one stderr capture at a time.
  CaptureStderr();
  EXPECT_FALSE(start_audio_output(rig.shared, rig.layer).has_value());
  GetCapturedStderr();
  EXPECT_TRUE(rig.layer.live.empty());
  EXPECT_FALSE(rig.shared->stream_failed.load()) << "the next stream would be rebuilt for nothing";
}

// Each block starts a new run of values, so that the output shows where the
// engine's blocks began and which of its two outputs landed where.
std::vector<int32_t> rendered_blocks;

// The base is taken before the block is recorded, so the first block starts from 0, the second
// from 100000. Frames count from 1 so that none is zero, and the right side is minus three times
// the left, so swapped or wrongly mixed sides can't give the same numbers.
void numbered_render(SynthInstance *, float *left, float *right, int32_t frames) {
  const auto base = static_cast<float>(rendered_blocks.size() * 100000);
  rendered_blocks.push_back(frames);
  for (int32_t i = 0; i < frames; ++i) {
    left[i] = base + static_cast<float>(i) + 1.0f;
    right[i] = -(base + static_cast<float>(i) + 1.0f) * 3.0f;
  }
}

// Clearing the shared list first makes every callback number its blocks from 0. The null instance
// is never used, since the render function that replaces the engine's ignores it.
OutputCallback numbered_callback(uint16_t channels) {
  rendered_blocks.clear();
  OutputCallback callback = make_output_callback(channels, nullptr);
  callback.render = numbered_render;
  return callback;
}

TEST(AudioOutputCallback, InterleavesByChannelCount) {
  const struct {
    uint16_t channels;
    std::vector<float> first_two_frames;
  } cases[] = {
      {1, {-1.0f, -2.0f}},  // (1 + -3) / 2, (2 + -6) / 2
      {2, {1, -3, 2, -6}},
      {3, {1, -3, 0, 2, -6, 0}},
      {6, {1, -3, 0, 0, 0, 0, 2, -6, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    OutputCallback callback = numbered_callback(c.channels);
    // Each case has room for two frames, and the 99s would reveal any extra channel that was not
    // zeroed.
    std::vector<float> buffer(c.first_two_frames.size(), 99.0f);
    callback(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, c.first_two_frames) << c.channels << " channels";
    EXPECT_EQ(rendered_blocks, std::vector<int32_t>{2});
  }
}

// Here 20000 frames split into 8192 + 8192 + 3616. The spot checks sit on the block edges, where a
// wrong offset into the output would show first.
TEST(AudioOutputCallback, RendersLongBuffersInBlocksOfAtMost8192Frames) {
  OutputCallback callback = numbered_callback(2);
  std::vector<float> buffer(20000 * 2);
  callback(buffer.data(), buffer.size());
  EXPECT_EQ(rendered_blocks, (std::vector<int32_t>{8192, 8192, 3616}));
  EXPECT_EQ(buffer[2 * 8191], 8192.0f);
  EXPECT_EQ(buffer[2 * 8192], 100001.0f);  // the second block's first frame
  EXPECT_EQ(buffer[2 * 16384 + 1], -200001.0f * 3.0f);
  // The last frame is number 3615 of the third block, hence 200000 + 3615 + 1.
  EXPECT_EQ(buffer[2 * 19999], 203616.0f);
}

TEST(AudioOutputCallback, WritesWholeFramesOnly) {
  OutputCallback callback = numbered_callback(3);
  std::vector<float> short_buffer(2, 99.0f);
  callback(short_buffer.data(), short_buffer.size());
  // Two samples are less than one frame of three channels, so the engine is not called at all, not
  // even for zero frames.
  EXPECT_TRUE(rendered_blocks.empty());
  EXPECT_EQ(short_buffer, (std::vector<float>{99.0f, 99.0f}));

  std::vector<float> ragged(7, 99.0f);
  // Seven samples hold two frames of three; the seventh belongs to no whole frame and keeps its
  // old value.
  callback(ragged.data(), ragged.size());
  EXPECT_EQ(rendered_blocks, std::vector<int32_t>{2});
  EXPECT_EQ(ragged, (std::vector<float>{1, -3, 0, 2, -6, 0, 99.0f}));
}

}  // namespace
