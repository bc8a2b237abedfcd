// Playing a take back, against real engine instances rendered block by block
// as the output stream would.
#include "music/take_playback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "music/model.h"
#include "music/pads.h"
#include "music/record_state.h"
#include "music/take_event.h"
#include "support/take_fixture.h"
#include "synth.h"
#include "synth_internal.h"

namespace {

using namespace take_support;

// ----------------------------------------------------------------- playback

TEST_F(TakeTest, PassesStartOneLoopApartAndOnlyASecondAhead) {
  // The loop lasts 2 s, or 96,000 frames at 48 kHz, so the second chord falls 72,000 frames after
  // the first and a pass starts every 96,000 frames.
  set_take({take_event(2, 0.0), take_event(5, 1.5)}, 2.0);
  run_to(10000);
  toggle_playback(model);
  EXPECT_TRUE(model.playing);
  EXPECT_TRUE(shared().take_playing);
  // Playback starts 2400 frames, or 50 ms, after the clock's 10,000 at the moment of the call.
  EXPECT_EQ(model.playback_start_frame, 12400);

  // The test plays the event loop's part and keeps the reports.
  std::vector<synth_test::Event> reports;
  std::vector<float> left(kBlock), right(kBlock);
  // Rendering stops shortly after frame 250,000. The chord at 204,400 has been reported by then,
  // while the next one, due at 276,400, has not.
  while (clock() < 10000 + 5 * 48000) {
    schedule_take_playback(model);
    // A render of zero frames takes the queued commands without moving the clock, so the scheduled
    // notes can be inspected before any of them sounds.
    synth_render(instance, nullptr, nullptr, 0);
    for (int32_t i = 0; i < instance->scheduled_count; ++i) {
      EXPECT_LT(instance->scheduled[i].start_frame, clock() + 48000) << clock();
    }
    synth_render(instance, left.data(), right.data(), kBlock);
    for (const synth_test::Event &e : synth_test::drain(instance)) reports.push_back(e);
  }
  // Each chord has three notes but gives one report. The first number follows the chord's index in
  // the take and comes round again with the next pass: 12400 + 96000 = 108400.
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
  // 4800 frames are enough to pass the 2400-frame lead, so the chord has sounded and its report
  // has been handled.
  run_for(0.1);
  EXPECT_EQ(model.held_pads, (std::set<uint64_t>{4}));
  ASSERT_TRUE(model.last_chord.has_value());
  EXPECT_EQ(model.last_chord->name, "pad 4");
  ASSERT_EQ(model.pending_releases.size(), 1u);
  EXPECT_EQ(model.pending_releases[0].pad, 4u);
  // Rendering does not advance the manual clock, so the release is due exactly 0.3 s after kStart,
  // at 10,300 ms.
  EXPECT_EQ(model.pending_releases[0].due_ms, kStart + 300.0);

  // After a stop, reports still on their way light nothing.
  toggle_playback(model);
  EXPECT_FALSE(shared().take_playing);
  // The release never came due, so pad 4 may still be lit. Emptying the set means that a pad found
  // in it later must come from the report below.
  model.held_pads.clear();
  // This note carries the numbers that playback gave its first chord, so it stands for a late
  // report of the stopped take.
  synth_schedule_note(instance, 60, 0.5f, clock(), 1.0, 900000, 100);
  run_for(0.1);
  EXPECT_TRUE(model.held_pads.empty());
}

// One row of the duration rule. Times are in seconds; no release means an unquantized chord, and
// expected holds one duration per note.
struct DurationCase {
  const char *what;
  std::optional<double> release;
  std::vector<double> onsets;
  std::optional<std::vector<double>> durations;
  std::vector<double> expected;
};

TEST(TakeRenderForm, DurationRule) {
  // A note's own duration wins. Without one, the release counts from the chord's start, so the
  // onset is taken off: 0.5 - 0.2 = 0.3. With neither, a note gets 1.9 whatever its onset. In the
  // last row the second note has no duration of its own and falls back to 0.25 - 0.0.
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

// act runs the steps on the fixture; the other fields are the state expected afterwards, with
// takes given as pad numbers.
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
         // The undo slot holds a single take: this drop overwrites pad 1 with pad 2.
         t.set_take({b}, 2.0), drop_take(t.model);
       },
       RecordState::Idle, {}, {2}, true},
      {"undo with a new take present does nothing",
       [&](TakeTest &t) {
         t.set_take({a}, 2.0), drop_take(t.model);
         // With b present the undo must change nothing, so a stays in the slot and take_dropped
         // stays true.
         t.set_take({b}, 2.0), undo_drop_take(t.model);
       },
       RecordState::TakePresent, {2}, {1}, true},
      {"dropping stops playback",
       [&](TakeTest &t) { t.set_take({a}, 2.0), toggle_playback(t.model), drop_take(t.model); },
       RecordState::Idle, {}, {1}, true},
  };
  for (const DropCase &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one model, so what the previous case left is cleared first. The playing flag
    // is not reset, because every case has to end with playback stopped.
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
  // Both swaps raise the generation, but SameAddress keeps the pointer, so comparing pointers
  // alone would miss it.
  for (const Swap how : {Swap::NewInstance, Swap::SameAddress}) {
    SCOPED_TRACE(how == Swap::NewInstance ? "new instance" : "same address");
    // After 0.2 s the second and third chords are still to come but lie within the one-second
    // look-ahead, so notes are waiting when the swap happens.
    set_take({take_event(1, 0.0), take_event(2, 0.5), take_event(3, 1.0)}, 2.0);
    toggle_playback(model);
    run_for(0.2);
    swap_instance(how);
    run_engine_steps(model);
    EXPECT_FALSE(model.playing);
    EXPECT_FALSE(shared().take_playing);
    // Nothing of the take is left scheduled to sound.
    synth_render(instance, nullptr, nullptr, 0);
    // For SameAddress this is the very instance that held the waiting chords, so they must have
    // been cancelled and not merely forgotten by the model.
    EXPECT_EQ(instance->scheduled_count, 0);
  }
}

// 300 chords of four notes are 1500 commands: more than the command ring
// holds, so a whole pass cannot go in at once.
TEST_F(TakeTest, ThreeHundredChordsAllSound) {
  std::vector<TakeEvent> events;
  // Chords 0.05 s apart fill the 15 s loop exactly, the last one starting at 14.95 s. Pads run
  // from 0 to 6 and repeat.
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
      // A voice counts just in the block that contains its start frame, so one that sounds across
      // many blocks is not counted again.
      if (v.slot != nullptr && v.bus == 0 && v.start_frame >= from && v.start_frame < clock()) {
        ++voices_started;
      }
    }
  }
  EXPECT_EQ(voices_started, 1200);
  // The manual clock stands still, so no release comes due and all 300 remain, in the order the
  // chords sounded.
  ASSERT_EQ(model.pending_releases.size(), 300u);
  for (uint64_t n = 0; n < 300; ++n) EXPECT_EQ(model.pending_releases[n].pad, n % 7) << n;
}


}  // namespace
