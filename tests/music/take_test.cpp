// Recording a take, building it and playing it back, against real engine
// instances rendered block by block as the output stream would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "music/model.h"
#include "music/pads.h"
#include "music/record_state.h"
#include "music/recording.h"
#include "music/take_event.h"
#include "music/take_playback.h"
#include "synth_fixture.h"
#include "synth_internal.h"

namespace {

constexpr double kRate = 48000.0;
constexpr double kStart = 10000.0;  // the driven clock, ms
constexpr int32_t kBlock = 256;

// A take event of pad at time with a three-note chord.
TakeEvent take_event(uint64_t pad, double time, std::vector<int32_t> notes = {60, 64, 67}) {
  TakeEvent e;
  e.played.notes = std::move(notes);
  e.played.onsets.assign(e.played.notes.size(), 0.0);
  e.label.name = "pad " + std::to_string(pad);
  e.pad = pad;
  e.time = time;
  return e;
}

std::vector<double> times_of(const std::vector<TakeEvent> &events) {
  std::vector<double> times;
  for (const TakeEvent &e : events) times.push_back(e.time);
  return times;
}

std::vector<uint64_t> pads_of(const std::vector<TakeEvent> &events) {
  std::vector<uint64_t> pads;
  for (const TakeEvent &e : events) pads.push_back(e.pad);
  return pads;
}

// A model whose stream counts as running (so no wake waits) over a real
// engine instance at 48 kHz and 120 bpm, which the test renders. The event
// loop's engine steps run after every block.
class TakeTest : public testing::Test {
 public:
  TakeTest() {
    shared().stream_running = true;
    model.saved.bpm = 120;
    instance = new_instance();
    shared().instance = instance;
    rebuild_chords(key_state(model));
  }

  ~TakeTest() override {
    shared().instance = nullptr;
    for (SynthInstance *s : instances) synth_destroy(s);
  }

  AudioShared &shared() { return *audio.handle.shared; }

  SynthInstance *new_instance() {
    SynthInstance *s = synth_create(kRate);
    synth_test::install(s, 60, synth_test::sine_slot(kRate, 261.63, 3.0));
    instances.push_back(s);
    return s;
  }

  enum class Swap {
    NewInstance,  // the output reopened at another rate
    SameAddress,  // ... and the new instance was made where the freed one was
  };
  // The live instance replaced as audio-control does it: the exchange, then
  // the generation's raise.
  void swap_instance(Swap how) {
    if (how == Swap::NewInstance) {
      instance = new_instance();
      shared().instance = instance;
    }
    shared().instance_generation += 1;
  }

  int64_t clock() const { return synth_frames_rendered(instance); }

  // Renders up to the engine frame, in blocks that end exactly there, with
  // the engine steps after each block.
  void run_to(int64_t frame) {
    std::vector<float> left(kBlock), right(kBlock);
    while (clock() < frame) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(kBlock, frame - clock()));
      synth_render(instance, left.data(), right.data(), n);
      run_engine_steps(model);
    }
  }

  void run_for(double seconds) { run_to(clock() + static_cast<int64_t>(seconds * kRate)); }

  bool transport_running() {
    synth_render(instance, nullptr, nullptr, 0);  // takes the queued commands
    return synth_transport_running(instance) != 0;
  }

  // A take of the given events present, as a finished recording leaves it.
  void set_take(std::vector<TakeEvent> events, double seconds) {
    model.take = events;
    model.raw_take = std::move(events);
    model.take_seconds = model.loop_seconds = model.raw_seconds = seconds;
    model.record_state = RecordState::TakePresent;
  }

  ManualClock manual_clock{kStart};
  AudioSetup audio = create_audio();
  Model model{audio.handle, "/nonexistent/quaverly"};
  std::vector<SynthInstance *> instances;
  SynthInstance *instance = nullptr;
};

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

// ----------------------------------------------------------------- playback

TEST_F(TakeTest, PassesStartOneLoopApartAndOnlyASecondAhead) {
  set_take({take_event(2, 0.0), take_event(5, 1.5)}, 2.0);
  run_to(10000);
  toggle_playback(model);
  EXPECT_TRUE(model.playing);
  EXPECT_TRUE(shared().take_playing);
  EXPECT_EQ(model.playback_start_frame, 12400);

  // The test plays the event loop's part and keeps the reports.
  std::vector<synth_test::Event> reports;
  std::vector<float> left(kBlock), right(kBlock);
  while (clock() < 10000 + 5 * 48000) {
    schedule_take_playback(model);
    synth_render(instance, nullptr, nullptr, 0);
    for (int32_t i = 0; i < instance->scheduled_count; ++i) {
      EXPECT_LT(instance->scheduled[i].start_frame, clock() + 48000) << clock();
    }
    synth_render(instance, left.data(), right.data(), kBlock);
    for (const synth_test::Event &e : synth_test::drain(instance)) reports.push_back(e);
  }
  const std::vector<synth_test::Event> expected{
      {900000, 100, 12400},  {900001, 100, 84400},  {900000, 100, 108400},
      {900001, 100, 180400}, {900000, 100, 204400},
  };
  EXPECT_EQ(reports, expected);
}

TEST_F(TakeTest, PlaybackReportsLightTheirPads) {
  TakeEvent held = take_event(4, 0.0);
  held.held = 0.3;
  set_take({held}, 2.0);
  toggle_playback(model);
  run_for(0.1);
  EXPECT_EQ(model.held_pads, (std::set<uint64_t>{4}));
  ASSERT_TRUE(model.last_chord.has_value());
  EXPECT_EQ(model.last_chord->name, "pad 4");
  ASSERT_EQ(model.pending_releases.size(), 1u);
  EXPECT_EQ(model.pending_releases[0].pad, 4u);
  EXPECT_EQ(model.pending_releases[0].due_ms, kStart + 300.0);

  // After a stop, reports still on their way light nothing.
  toggle_playback(model);
  EXPECT_FALSE(shared().take_playing);
  model.held_pads.clear();
  synth_schedule_note(instance, 60, 0.5f, clock(), 1.0, 900000, 100);
  run_for(0.1);
  EXPECT_TRUE(model.held_pads.empty());
}

struct DurationCase {
  const char *what;
  std::optional<double> release;
  std::vector<double> onsets;
  std::optional<std::vector<double>> durations;
  std::vector<double> expected;
};

TEST(TakeRenderForm, DurationRule) {
  const DurationCase cases[] = {
      {"quantized, strummed note past the release", 0.25, {0.0, 0.2}, std::nullopt, {0.25, 0.05}},
      {"quantized, strummed", 0.5, {0.0, 0.2}, std::nullopt, {0.5, 0.3}},
      {"unquantized", std::nullopt, {0.0, 0.2}, std::nullopt, {1.9, 1.9}},
      {"own durations", 0.25, {0.0, 0.2}, std::vector<double>{0.7, 0.8}, {0.7, 0.8}},
      {"durations too short", 0.25, {0.0, 0.0}, std::vector<double>{0.7}, {0.7, 0.25}},
  };
  for (const DurationCase &c : cases) {
    SCOPED_TRACE(c.what);
    TakeEvent e = take_event(1, 0.5, {60, 64});
    e.release = c.release;
    e.played.onsets = c.onsets;
    e.played.durations = c.durations;
    e.played.gain = 0.75f;
    const RenderChord r = take_render_form(e);
    EXPECT_EQ(r.notes, (std::vector<int32_t>{60, 64}));
    EXPECT_EQ(r.onsets, c.onsets);
    ASSERT_EQ(r.durations.size(), 2u);
    EXPECT_NEAR(r.durations[0], c.expected[0], 1e-12);
    EXPECT_NEAR(r.durations[1], c.expected[1], 1e-12);
    EXPECT_EQ(r.time, 0.5);
    EXPECT_EQ(r.gain, 0.75f);
  }
}

struct DropCase {
  const char *what;
  std::function<void(TakeTest &)> act;
  RecordState state;
  std::vector<uint64_t> take;  // pads
  std::vector<uint64_t> undo;
  bool dropped;
};

TEST_F(TakeTest, DropAndUndo) {
  const TakeEvent a = take_event(1, 0.0);
  const TakeEvent b = take_event(2, 0.0);
  const DropCase cases[] = {
      {"drop with no take does nothing", [](TakeTest &t) { drop_take(t.model); }, RecordState::Idle,
       {}, {}, false},
      {"drop", [&](TakeTest &t) { t.set_take({a}, 2.0), drop_take(t.model); }, RecordState::Idle,
       {}, {1}, true},
      {"undo", [&](TakeTest &t) { t.set_take({a}, 2.0), drop_take(t.model), undo_drop_take(t.model); },
       RecordState::TakePresent, {1}, {}, false},
      {"two drops keep the later take",
       [&](TakeTest &t) {
         t.set_take({a}, 2.0), drop_take(t.model);
         t.set_take({b}, 2.0), drop_take(t.model);
       },
       RecordState::Idle, {}, {2}, true},
      {"undo with a new take present does nothing",
       [&](TakeTest &t) {
         t.set_take({a}, 2.0), drop_take(t.model);
         t.set_take({b}, 2.0), undo_drop_take(t.model);
       },
       RecordState::TakePresent, {2}, {1}, true},
      {"dropping stops playback",
       [&](TakeTest &t) { t.set_take({a}, 2.0), toggle_playback(t.model), drop_take(t.model); },
       RecordState::Idle, {}, {1}, true},
  };
  for (const DropCase &c : cases) {
    SCOPED_TRACE(c.what);
    model.take.clear();
    model.undo_take.clear();
    model.record_state = RecordState::Idle;
    model.take_dropped = false;
    c.act(*this);
    EXPECT_EQ(model.record_state, c.state);
    EXPECT_EQ(pads_of(model.take), c.take);
    EXPECT_EQ(pads_of(model.undo_take), c.undo);
    EXPECT_EQ(model.take_dropped, c.dropped);
    EXPECT_FALSE(model.playing);
    EXPECT_FALSE(shared().take_playing);
  }
}

TEST_F(TakeTest, MetronomeClicksOnlyWithoutATake) {
  model.metronome = true;
  set_take({take_event(1, 0.0)}, 2.0);
  drop_take(model);
  EXPECT_TRUE(transport_running());
  undo_drop_take(model);
  EXPECT_FALSE(transport_running());
}

TEST_F(TakeTest, ReplacedInstanceStopsPlayback) {
  for (const Swap how : {Swap::NewInstance, Swap::SameAddress}) {
    SCOPED_TRACE(how == Swap::NewInstance ? "new instance" : "same address");
    set_take({take_event(1, 0.0), take_event(2, 0.5), take_event(3, 1.0)}, 2.0);
    toggle_playback(model);
    run_for(0.2);
    swap_instance(how);
    run_engine_steps(model);
    EXPECT_FALSE(model.playing);
    EXPECT_FALSE(shared().take_playing);
    // Nothing of the take is left scheduled to sound.
    synth_render(instance, nullptr, nullptr, 0);
    EXPECT_EQ(instance->scheduled_count, 0);
  }
}

// 300 chords of four notes are 1500 commands: more than the command ring
// holds, so a whole pass cannot go in at once.
TEST_F(TakeTest, ThreeHundredChordsAllSound) {
  std::vector<TakeEvent> events;
  for (uint64_t n = 0; n < 300; ++n) events.push_back(take_event(n % 7, 0.05 * n, {48, 55, 60, 64}));
  set_take(events, 15.0);
  toggle_playback(model);
  const int64_t start = model.playback_start_frame;

  int64_t voices_started = 0;
  // Up to the end of the first pass.
  while (clock() + kBlock <= start + 15 * 48000) {
    const int64_t from = clock();
    run_to(from + kBlock);
    for (const synth_detail::Voice &v : instance->voices) {
      if (v.slot != nullptr && v.bus == 0 && v.start_frame >= from && v.start_frame < clock()) {
        ++voices_started;
      }
    }
  }
  EXPECT_EQ(voices_started, 1200);
  ASSERT_EQ(model.pending_releases.size(), 300u);
  for (uint64_t n = 0; n < 300; ++n) EXPECT_EQ(model.pending_releases[n].pad, n % 7) << n;
}

}  // namespace
