/*
 * Presses and releases pads and checks what this leaves in the model, the engine and the take. A
 * press gives the chord a new id, stores it in live_chords under that id and sends it to the
 * engine. Once frames are rendered the engine reports the chord by its id, and filing that report
 * during a recording puts the chord in the take. Rendered frames measure holds and chord starts,
 * while the manual clock drives stamps and timers, so tests advance the two separately.
 */
#include "music/pads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "music/chords.h"
#include "music/controls.h"
#include "music/model.h"
#include "music/record_state.h"
#include "music/settings.h"
#include "music/take_event.h"
#include "sound/audio_shared.h"
#include "support/log_support.h"
#include "support/model_fixture.h"
#include "synth.h"
#include "synth_fixture.h"
#include "synth_internal.h"

namespace {

using model_fixture::ModelTest;
using model_fixture::kRate;
using model_fixture::kStart;

const ::testing::Environment *const log_folder =
    ::testing::AddGlobalTestEnvironment(new log_support::LogFolder);

TEST_F(ModelTest, OnePressGivesOneReportWithItsId) {
  start_engine();
  press_pad(model, 4);
  EXPECT_EQ(model.note_id_counter, 1);
  EXPECT_EQ(model.held_pads, std::set<uint64_t>{4});
  ASSERT_TRUE(model.last_chord.has_value());
  EXPECT_EQ(model.last_chord->name, chord_name(key_state(model), 4).name);
  EXPECT_EQ(model.last_press_ms, kStart);
  EXPECT_EQ(shared().last_activity_ms.load(), kStart);
  ASSERT_EQ(model.live_chords.count(1), 1u);
  const TakeEvent &live = model.live_chords.at(1);
  EXPECT_EQ(live.pad, 4u);
  // The hold every chord starts with, kept until a release during a recording measures the real
  // one.
  EXPECT_EQ(live.held, 0.2);
  EXPECT_EQ(live.velocity, 100);
  EXPECT_EQ(live.played.notes, voice_chord(4, 1, true, -1, false, false, true));
  EXPECT_EQ(live.played.gain, 1.0f);

  render(4800);
  const std::vector<synth_test::Event> events = synth_test::drain(instance);
  ASSERT_EQ(events.size(), 1u);
  // The three values are id, velocity and frame; the frame must match the one press_frames noted
  // for the pad.
  EXPECT_EQ(events[0], (synth_test::Event{1, 100, model.press_frames.at(4)}));

  // A MIDI-played chord carries its velocity as gain and report value.
  play_pad_chord(model, 2, 64);
  render(256);
  const std::vector<synth_test::Event> midi = synth_test::drain(instance);
  ASSERT_EQ(midi.size(), 1u);
  EXPECT_EQ(midi[0].id, 2);
  EXPECT_EQ(midi[0].value, 64);
  EXPECT_EQ(model.live_chords.at(2).played.gain, velocity_gain(64));
  // Frames count from the engine's start: the first render covered 0 to 4799, so this chord begins
  // at 4800.
  EXPECT_EQ(model.press_frames.at(2), 4800);
}

TEST_F(ModelTest, SeventhsPadIsNoChord) {
  start_engine();
  // Pads 0 to 6 play the seven degrees. Pad 7 is the sevenths option and 8 is past the last pad,
  // so neither may be held or sound.
  press_pad(model, 7);
  press_pad(model, 8);
  render(256);
  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_TRUE(model.live_chords.empty());
  EXPECT_EQ(synth_active_voices(instance), 0);
}

// The first note sounds at once, the last an eighth note later, and the others are spaced evenly
// between. An eighth note is 30 / bpm seconds: at 120 bpm 0.25 s or 12000 frames, so three notes
// lie 6000 apart and four lie 4000 apart.
TEST_F(ModelTest, StrumSpreadsTheChordOverAnEighthNote) {
  start_engine();
  // Without the bass a plain chord has three notes and a seventh chord four, as the offsets below
  // assume.
  model.saved.bass = false;
  const struct {
    int32_t bpm;
    bool seventh;
    std::vector<int64_t> offsets;  // frames at 48 kHz
  } cases[] = {
      {60, false, {0, 12000, 24000}},
      {120, false, {0, 6000, 12000}},
      {200, false, {0, 3600, 7200}},
      {120, true, {0, 4000, 8000, 12000}},
  };
  model.strum_space = true;
  update_chord_modifiers(model, true);
  for (const auto &c : cases) {
    model.saved.bpm = c.bpm;
    model.seventh_tab = c.seventh;
    update_chord_modifiers(model, true);
    press_pad(model, 0);
    take_commands();  // every note's voice now waits for its onset
    const std::vector<int64_t> offsets = voice_offsets();
    ASSERT_EQ(offsets.size(), c.offsets.size()) << c.bpm;
    for (size_t i = 0; i < offsets.size(); ++i) {
      EXPECT_NEAR(offsets[i], c.offsets[i], 1) << c.bpm << " note " << i;
    }
    release_pad(model, 0);
    // Longer than the slowest strum of 24000 frames, so every note has started before the next
    // case. A chord reports once, however many notes it has.
    render(30000);
    EXPECT_EQ(synth_test::drain(instance).size(), 1u) << c.bpm;
  }
  const std::vector<double> &onsets = model.live_chords.at(4).played.onsets;
  ASSERT_EQ(onsets.size(), 4u);
  EXPECT_NEAR(onsets[1], 0.0833333, 1e-6);
  EXPECT_NEAR(onsets[2], 0.1666667, 1e-6);
  EXPECT_EQ(onsets[3], 0.25);
}

// Ids count up and wrap from 499999 to 0. The 66th press finds 65 live chords and prunes: starting
// from 0 it keeps 3 to 66. Starting from 499935 the 65th press gets id 0, and the 66th keeps just
// 0 and 1, dropping 499936 to 499999.
TEST_F(ModelTest, NoteIdsWrapAndLiveChordsArePruned) {
  start_engine();
  const struct {
    const char *what;
    int32_t counter;
    std::vector<uint32_t> after_65;  // lowest and highest id
    std::vector<uint32_t> after_66;  // the ids left after the next press
  } cases[] = {
      {"no wrap", 0, {1, 65}, {}},
      {"across the wrap", 499935, {0, 499999}, {0, 1}},
  };
  for (const auto &c : cases) {
    model.live_chords.clear();
    model.note_id_counter = c.counter;
    for (int i = 0; i < 65; ++i) {
      press_pad(model, 1);
      take_commands();
    }
    ASSERT_EQ(model.live_chords.size(), 65u) << c.what;  // 64 does not prune yet
    EXPECT_EQ(model.live_chords.begin()->first, c.after_65[0]) << c.what;
    EXPECT_EQ(model.live_chords.rbegin()->first, c.after_65[1]) << c.what;

    press_pad(model, 1);
    take_commands();
    std::vector<uint32_t> ids;
    for (const auto &[id, event] : model.live_chords) ids.push_back(id);
    if (c.after_66.empty()) {
      // Ids 1 and 2 lie 64 or more below 66.
      EXPECT_EQ(ids.size(), 64u) << c.what;
      EXPECT_EQ(ids.front(), 3u) << c.what;
      EXPECT_EQ(ids.back(), 66u) << c.what;
    } else {
      EXPECT_EQ(ids, c.after_66) << c.what;
    }
    // Every press reported exactly once, under its own id.
    const std::vector<synth_test::Event> events = synth_test::drain(instance);
    ASSERT_EQ(events.size(), 66u) << c.what;
    for (size_t i = 0; i < events.size(); ++i) {
      // From counter 499935 the report at index 64 works out as 500000 % 500000, so its id is 0.
      EXPECT_EQ(events[i].id, (c.counter + 1 + static_cast<int32_t>(i)) % 500000) << c.what;
    }
    release_pad(model, 1);
  }
}

// An option is on while at least one of its sources is held, so letting go of Tab leaves the
// seventh on as long as 8 is down. Each step builds on the ones before, so their order matters.
TEST_F(ModelTest, OptionsFollowTheirHeldSources) {
  using Source = bool Model::*;
  const struct {
    const char *what;
    Source source;
    bool held;
    // Passed on as the second argument: true stamps modifier_changed_ms, false leaves the old
    // stamp.
    bool stamp;
    bool seventh, ninth, strum, shown;
  } steps[] = {
      {"Tab down", &Model::seventh_tab, true, true, true, false, false, true},
      {"8 down", &Model::seventh_digit, true, true, true, false, false, true},
      {"Tab up", &Model::seventh_tab, false, false, true, false, false, true},
      {"8 up", &Model::seventh_digit, false, false, false, false, false, false},
      {"Shift down", &Model::ninth_shift, true, true, false, true, false, true},
      {"Space down", &Model::strum_space, true, true, false, true, true, true},
      {"Shift up", &Model::ninth_shift, false, false, false, false, true, true},
      {"sevenths pad down", &Model::seventh_pad, true, true, true, false, true, true},
      {"0 down", &Model::strum_digit, true, true, true, false, true, true},
      {"Space up", &Model::strum_space, false, false, true, false, true, true},
      {"sevenths pad up", &Model::seventh_pad, false, false, false, false, true, true},
      {"0 up", &Model::strum_digit, false, false, false, false, false, false},
  };
  for (const auto &s : steps) {
    clock.advance(10.0);
    const double before = model.modifier_changed_ms;
    model.*s.source = s.held;
    update_chord_modifiers(model, s.stamp);
    EXPECT_EQ(model.seventh, s.seventh) << s.what;
    EXPECT_EQ(model.ninth, s.ninth) << s.what;
    EXPECT_EQ(model.strum, s.strum) << s.what;
    EXPECT_EQ(model.options_shown, s.shown) << s.what;
    // The engine reads its own copy of each option, 0 or 1, which has to follow the model at every
    // step.
    EXPECT_EQ(synth_detail::option_seventh.load(), s.seventh ? 1 : 0) << s.what;
    EXPECT_EQ(synth_detail::option_ninth.load(), s.ninth ? 1 : 0) << s.what;
    EXPECT_EQ(synth_detail::option_strum.load(), s.strum ? 1 : 0) << s.what;
    EXPECT_EQ(model.modifier_changed_ms, s.stamp ? millis_since_start() : before) << s.what;
  }
}

TEST_F(ModelTest, NinthChordIncludesTheSeventh) {
  model.saved = Saved{.tonic = 0, .minor = false, .bass = false};
  model.ninth_shift = true;
  update_chord_modifiers(model, true);
  press_pad(model, 0);
  const TakeEvent &played = model.live_chords.at(1);
  // The event records which options were on, so seventh is false although the chord's notes
  // include one.
  EXPECT_TRUE(played.ninth);
  EXPECT_FALSE(played.seventh);
  EXPECT_EQ(played.played.notes, voice_chord(0, 0, false, -1, true, true, false));
  EXPECT_EQ(played.played.notes.size(), 5u);
  EXPECT_EQ(played.label.name, "CM9");
  EXPECT_FALSE(model.options_shown);  // the press ends the options display
}

TEST_F(ModelTest, WithoutAnInstancePadsStillLightAndName) {
  press_pad(model, 3);
  EXPECT_EQ(model.held_pads, std::set<uint64_t>{3});
  ASSERT_TRUE(model.last_chord.has_value());
  EXPECT_EQ(model.last_chord->name, chord_name(key_state(model), 3).name);
  EXPECT_EQ(model.live_chords.size(), 1u);
  // With no engine clock to read, the press frame is 0.
  EXPECT_EQ(model.press_frames.at(3), 0);
  EXPECT_TRUE(model.dirty);

  clock.advance(120.0);
  model.record_state = RecordState::Recording;
  release_pad(model, 3);
  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_EQ(model.pad_release_ms[3], kStart + 120.0);
  EXPECT_EQ(model.live_chords.at(1).held, 0.05);  // no engine clock: the shortest hold

  preview_tonic_chord(model);
  set_volume(model, 0.5);
  set_bpm(model, 100);
  EXPECT_EQ(shared().gain.get(), 0.25f);
  EXPECT_EQ(shared().bpm.get(), 100.0);
}

TEST_F(ModelTest, ReleasingAPadThatIsNotHeldChangesNothing) {
  // Just a pad found in held_pads is stamped, so a release without a press leaves no trace.
  release_pad(model, 2);
  EXPECT_EQ(model.pad_release_ms[2], kNeverMs);
  EXPECT_FALSE(model.dirty);
}

// A hold is counted in engine frames and belongs to the chord of that pad's latest press, whether
// the chord is still live or already in the take. The first one lasts 480 + 24000 frames, which at
// 48000 per second is 0.51 s.
TEST_F(ModelTest, HeldTimeGoesToTheChordOfThatPress) {
  start_engine();
  model.record_state = RecordState::Recording;

  // Released after its report was filed: the filed chord gets the time.
  press_pad(model, 2);
  render(480);
  file_reports();
  ASSERT_EQ(model.take.size(), 1u);
  render(24000);
  release_pad(model, 2);
  EXPECT_DOUBLE_EQ(model.take[0].held, 24480.0 / kRate);

  // A quick tap released before its report: the earlier chord keeps its
  // time, and the tap's own chord is filed with its hold.
  press_pad(model, 2);
  release_pad(model, 2);
  EXPECT_DOUBLE_EQ(model.take[0].held, 24480.0 / kRate);
  render(480);
  file_reports();
  ASSERT_EQ(model.take.size(), 2u);
  // No frame was rendered between press and release, so the hold of 0 is raised to the shortest
  // one.
  EXPECT_EQ(model.take[1].held, 0.05);
  EXPECT_DOUBLE_EQ(model.take[0].held, 24480.0 / kRate);

  // Outside a recording the hold is not measured.
  model.record_state = RecordState::Idle;
  press_pad(model, 5);
  render(14400);
  release_pad(model, 5);
  // The 14400 frames would have measured 0.3 s; 0.2 is what the press itself stored.
  EXPECT_EQ(model.live_chords.at(3).held, 0.2);
}

TEST_F(ModelTest, ReleaseAllPadsEndsEveryHoldAndOption) {
  start_engine();
  press_pad(model, 0);
  press_pad(model, 6);
  model.seventh_tab = model.ninth_digit = model.strum_space = true;
  update_chord_modifiers(model, true);
  model.knob_dragging = true;
  clock.advance(40.0);
  release_all_pads(model);

  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_EQ(model.pad_release_ms[0], kStart + 40.0);
  EXPECT_EQ(model.pad_release_ms[6], kStart + 40.0);
  // Walks through the held sources, the options they switch on and the two display and drag flags.
  // A new source in Model belongs in this list too.
  for (bool Model::*source : {&Model::seventh_tab, &Model::seventh_digit, &Model::seventh_pad,
                              &Model::ninth_shift, &Model::ninth_digit, &Model::strum_space,
                              &Model::strum_digit, &Model::seventh, &Model::ninth, &Model::strum,
                              &Model::options_shown, &Model::knob_dragging}) {
    EXPECT_FALSE(model.*source);
  }
  EXPECT_EQ(synth_detail::option_seventh.load(), 0);
  EXPECT_EQ(synth_detail::option_ninth.load(), 0);
  EXPECT_EQ(synth_detail::option_strum.load(), 0);
  // Ending a knob drag counts as a knob change, hence the stamp.
  EXPECT_EQ(model.knob_changed_ms, kStart + 40.0);
}

// A timer fires in the first run at or after its due time: pad 5 at 50 ms, pad 4 at 100 ms and the
// preview at 150 ms, each reached exactly.
TEST_F(ModelTest, TimersPreviewTheKeyAndLetPlaybackPadsGo) {
  start_engine();
  model.preview_pending = 1;
  model.preview_due = kStart + 150.0;
  model.held_pads = {4};
  model.pending_releases = {{4, kStart + 100.0}, {5, kStart + 50.0}};

  clock.advance(50.0);
  run_pad_timers(model);
  EXPECT_EQ(model.preview_pending, 1);
  ASSERT_EQ(model.pending_releases.size(), 1u);
  EXPECT_EQ(model.pending_releases[0].pad, 4u);
  EXPECT_EQ(model.pad_release_ms[5], kNeverMs);  // it was not lit

  clock.advance(50.0);
  run_pad_timers(model);
  EXPECT_TRUE(model.pending_releases.empty());
  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_EQ(model.pad_release_ms[4], kStart + 100.0);
  render(256);
  // Letting playback pads go plays nothing; the first voices come with the preview.
  EXPECT_EQ(synth_active_voices(instance), 0);

  clock.advance(50.0);
  run_pad_timers(model);
  EXPECT_EQ(model.preview_pending, 0);
  render(256);
  EXPECT_EQ(synth_active_voices(instance),
            static_cast<int32_t>(voice_chord(0, 1, true, -1, false, false, true).size()));
  // The preview sounds without a report, so there is nothing to file as a played chord.
  EXPECT_TRUE(synth_test::drain(instance).empty());
}

}  // namespace
