// Recording a take and building it, against real engine instances rendered
// block by block as the output stream would.
#include "music/recording.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "music/chords.h"
#include "music/model.h"
#include "music/pads.h"
#include "music/record_state.h"
#include "music/take_event.h"
#include "music/take_playback.h"
#include "support/take_fixture.h"
#include "synth.h"

namespace {

using namespace take_support;

// ------------------------------------------------------------ finalize_take

struct FinalizeCase {
  const char *what;
  int32_t bpm;
  bool quantize;
  std::vector<double> raw;  // event i is pad i
  double raw_seconds;
  std::vector<double> times;
  std::vector<uint64_t> pads;
  std::vector<double> releases;  // empty: none
  double length;
};

TEST_F(TakeTest, FinalizeTake) {
  const FinalizeCase cases[] = {
      {"quantized 70 % toward eighths", 120, true, {0.1, 0.6, 0.9}, 1.9,
       {0.0, 0.53, 0.97}, {0, 1, 2}, {0.53, 0.44, 1.03}, 2.0},
      {"sorted first", 120, true, {0.9, 0.1, 0.6}, 1.9, {0.0, 0.53, 0.97}, {1, 2, 0},
       {0.53, 0.44, 1.03}, 2.0},
      {"two in one slot: the later wins", 120, true, {0.1, 0.49, 0.51}, 1.9, {0.0, 0.503},
       {0, 2}, {0.503, 1.497}, 2.0},
      {"a chord in the first slot replaces the first", 120, true, {0.0, 0.1}, 1.0, {0.03}, {1},
       {1.97}, 2.0},
      {"equal times keep their order", 120, false, {0.5, 0.5}, 1.0, {0.5, 0.5}, {0, 1}, {}, 2.0},
      {"unquantized keeps times, no releases", 120, false, {0.6, 0.1}, 1.0, {0.1, 0.6}, {1, 0},
       {}, 2.0},
      {"2.9 s rounds to one bar", 120, false, {0.5}, 2.9, {0.5}, {0}, {}, 2.0},
      {"a bar more for a chord on the bar line", 120, false, {0.5, 2.0}, 2.9, {0.5, 2.0},
       {0, 1}, {}, 4.0},
      {"3.1 s rounds to two bars", 120, false, {0.5}, 3.1, {0.5}, {0}, {}, 4.0},
      {"empty: at least one bar", 120, true, {}, 0.3, {}, {}, {}, 2.0},
      {"empty: whole bars", 120, true, {}, 5.2, {}, {}, {}, 6.0},
      {"90 bpm", 90, true, {0.1, 0.4}, 2.0, {0.0, 0.4 + 0.7 * (1.0 / 3.0 - 0.4)}, {0, 1},
       {0.4 + 0.7 * (1.0 / 3.0 - 0.4), 8.0 / 3.0 - (0.4 + 0.7 * (1.0 / 3.0 - 0.4))}, 8.0 / 3.0},
  };
  for (const FinalizeCase &c : cases) {
    SCOPED_TRACE(c.what);
    model.saved.bpm = c.bpm;
    model.saved.quantize = c.quantize;
    model.raw_take.clear();
    for (size_t i = 0; i < c.raw.size(); ++i) model.raw_take.push_back(take_event(i, c.raw[i]));
    model.raw_seconds = c.raw_seconds;
    const uint64_t version = model.take_version;

    finalize_take(model);

    ASSERT_EQ(model.take.size(), c.times.size());
    for (size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_NEAR(model.take[i].time, c.times[i], 1e-9) << i;
      if (c.releases.empty()) {
        EXPECT_FALSE(model.take[i].release.has_value()) << i;
      } else {
        ASSERT_TRUE(model.take[i].release.has_value()) << i;
        EXPECT_NEAR(*model.take[i].release, c.releases[i], 1e-9) << i;
      }
    }
    EXPECT_EQ(pads_of(model.take), c.pads);
    EXPECT_NEAR(model.take_seconds, c.length, 1e-9);
    EXPECT_EQ(model.loop_seconds, model.take_seconds);
    EXPECT_EQ(model.take_version, version + 1);
    EXPECT_EQ(model.raw_take.size(), c.raw.size());  // the recording as played stays
  }
}

// ---------------------------------------------------------------- recording

// Arming at frame 4800: the engine takes the transport command in the next
// render, so the count-in beats fall 80 ms and then every 500 ms after it.
constexpr int64_t kArm = 4800;
constexpr int64_t kFirstBeat = kArm + 3840;
constexpr int64_t kRecordStart = kFirstBeat + 4 * 24000;

TEST_F(TakeTest, CountInBeatsAndTheRecordingStart) {
  run_to(kArm);
  toggle_record(model);
  EXPECT_EQ(model.record_state, RecordState::CountIn);
  EXPECT_EQ(model.arm_frame, kArm + 1440);

  std::vector<int32_t> beats_seen;
  while (model.record_state == RecordState::CountIn) {
    ASSERT_LT(clock(), kRecordStart + kBlock);
    run_to(clock() + kBlock);
    // Every beat is counted in the first step after the block it fell in.
    int32_t due = 0;
    for (int64_t beat = kFirstBeat; beat < clock() && due < 4; beat += 24000) ++due;
    if (model.record_state == RecordState::CountIn) {
      EXPECT_EQ(model.count_in_beats, due) << clock();
    }
    if (beats_seen.empty() || beats_seen.back() != model.count_in_beats) {
      beats_seen.push_back(model.count_in_beats);
    }
  }
  EXPECT_EQ(beats_seen, (std::vector<int32_t>{0, 1, 2, 3, 4, 0}));
  EXPECT_EQ(model.record_start_frame, kRecordStart);
  // The first step at or after the fifth beat's frame starts the recording.
  EXPECT_EQ(clock(), kRecordStart);
  EXPECT_EQ(model.record_state, RecordState::Recording);
  EXPECT_EQ(model.recording_started_ms, kStart);
  EXPECT_EQ(model.count_in_beats, 0);
  // Without the metronome the clicks end with the count-in.
  EXPECT_FALSE(transport_running());
}

TEST_F(TakeTest, ChordsAreFiledAtTheFrameTheySounded) {
  midi_note_map_set(60, 4);
  synth_set_live_instance(instance);
  run_to(kArm);
  toggle_record(model);

  // A sixteenth note at 120 bpm is 6000 frames: 200 ms early is too early.
  run_to(kRecordStart - 9600);
  press_pad(model, 1);
  run_to(kRecordStart - 1920);  // 40 ms early: on the first beat
  press_pad(model, 2);
  run_to(kRecordStart + 24000);
  EXPECT_EQ(model.record_state, RecordState::Recording);
  press_pad(model, 3);
  run_to(kRecordStart + 36000);
  midi_note_push(60, 90);  // a MIDI keyboard's chord of degree 4
  run_to(kRecordStart + 96000);
  EXPECT_EQ(model.recording_seconds, 2);
  run_to(kRecordStart + 139200);  // 2.9 s

  toggle_record(model);
  EXPECT_EQ(model.record_state, RecordState::TakePresent);
  EXPECT_EQ(times_of(model.raw_take), (std::vector<double>{0.0, 0.5, 0.75}));
  EXPECT_EQ(pads_of(model.raw_take), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_DOUBLE_EQ(model.raw_seconds, 2.9);
  EXPECT_EQ(model.take_seconds, 2.0);
  EXPECT_EQ(model.loop_seconds, 2.0);

  const TakeEvent &midi = model.raw_take[2];
  const KeyState key = key_state(model);
  EXPECT_EQ(midi.played.notes,
            voice_chord(4, key.tonic, key.minor, key.knob + 2, key.seventh, key.ninth, key.bass));
  EXPECT_EQ(midi.velocity, 90);
  EXPECT_EQ(midi.played.gain, velocity_gain(90));
  EXPECT_EQ(midi.label.name, chord_name(key, 4).name);
  EXPECT_EQ(midi.held, 0.2);
  EXPECT_FALSE(transport_running());
  synth_set_live_instance(nullptr);
}

TEST_F(TakeTest, StoppingAnEmptyRecording) {
  for (const bool metronome : {false, true}) {
    SCOPED_TRACE(metronome ? "metronome on" : "metronome off");
    model.metronome = metronome;
    toggle_record(model);
    run_to(clock() + 4 * 24000 + 8000);
    ASSERT_EQ(model.record_state, RecordState::Recording);
    toggle_record(model);
    EXPECT_EQ(model.record_state, RecordState::Idle);
    EXPECT_TRUE(model.take.empty());
    EXPECT_EQ(model.take_seconds, 2.0);
    // With the metronome on, the clicks go on.
    EXPECT_EQ(transport_running(), metronome);
    synth_stop_transport(instance);
  }
}

TEST_F(TakeTest, CancellingACountInKeepsTheTake) {
  model.metronome = true;
  const std::vector<TakeEvent> before{take_event(3, 0.0), take_event(5, 1.0)};

  // A take present: it comes back with the silent metronome of a take.
  set_take(before, 2.0);
  toggle_record(model);
  run_for(1.0);
  ASSERT_EQ(model.record_state, RecordState::CountIn);
  toggle_record(model);
  EXPECT_EQ(model.record_state, RecordState::TakePresent);
  EXPECT_EQ(pads_of(model.take), pads_of(before));
  EXPECT_FALSE(transport_running());
  toggle_playback(model);
  EXPECT_TRUE(model.playing);
  toggle_playback(model);

  // A dropped take: the undo slot still holds it, and without a take the
  // metronome clicks on.
  drop_take(model);
  toggle_record(model);
  run_for(1.0);
  toggle_record(model);
  EXPECT_EQ(model.record_state, RecordState::Idle);
  EXPECT_TRUE(transport_running());
  undo_drop_take(model);
  EXPECT_EQ(model.record_state, RecordState::TakePresent);
  EXPECT_EQ(pads_of(model.take), pads_of(before));
  EXPECT_FALSE(transport_running());
}

TEST_F(TakeTest, ANewRecordingEmptiesTheUndoSlot) {
  set_take({take_event(3, 0.0)}, 2.0);
  drop_take(model);
  toggle_record(model);
  run_for(2.5);
  ASSERT_EQ(model.record_state, RecordState::Recording);
  toggle_record(model);  // nothing played
  undo_drop_take(model);
  EXPECT_EQ(model.record_state, RecordState::Idle);
  EXPECT_TRUE(model.take.empty());
}

TEST_F(TakeTest, ReplacedInstanceEndsTheRecordingWithWhatWasFiled) {
  for (const Swap how : {Swap::NewInstance, Swap::SameAddress}) {
    SCOPED_TRACE(how == Swap::NewInstance ? "new instance" : "same address");
    const int64_t armed_at = clock();
    toggle_record(model);
    run_to(armed_at + 3840 + 4 * 24000);
    ASSERT_EQ(model.record_state, RecordState::Recording);
    const int64_t start = model.record_start_frame;
    run_to(start + 24000);
    press_pad(model, 1);
    run_to(start + 57600);  // 1.2 s
    swap_instance(how);
    run_engine_steps(model);
    // Stopped as the button would: the chord filed, the length as far as
    // the old instance's clock was seen.
    EXPECT_EQ(model.record_state, RecordState::TakePresent);
    EXPECT_EQ(times_of(model.raw_take), (std::vector<double>{0.5}));
    EXPECT_DOUBLE_EQ(model.raw_seconds, 1.2);
    EXPECT_EQ(model.take_seconds, 2.0);
    // The next instance's clock and reports leave the take alone.
    press_pad(model, 2);
    run_for(0.5);
    EXPECT_EQ(model.take.size(), 1u);
    drop_take(model);
  }
}

TEST_F(TakeTest, ReplacedInstanceCancelsTheCountIn) {
  for (const Swap how : {Swap::NewInstance, Swap::SameAddress}) {
    SCOPED_TRACE(how == Swap::NewInstance ? "new instance" : "same address");
    set_take({take_event(3, 0.0)}, 2.0);
    toggle_record(model);
    run_for(1.5);
    ASSERT_EQ(model.record_state, RecordState::CountIn);
    ASSERT_EQ(model.count_in_beats, 3);
    swap_instance(how);
    run_for(3.0);
    EXPECT_EQ(model.record_state, RecordState::TakePresent);
    EXPECT_EQ(model.count_in_beats, 0);
    EXPECT_EQ(pads_of(model.take), (std::vector<uint64_t>{3}));
  }
}

}  // namespace
