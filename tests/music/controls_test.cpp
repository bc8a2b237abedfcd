/*
 * Checks that the knob, volume, tempo, bass and key controls carry a new value to every place that
 * must agree on it. The tests call the control functions, then read back the model, the settings
 * on disk, and the shared audio state, live instance or chord table where these apply. Expected
 * chords come from voice_chord, so the table is compared with a fresh voicing. Tests that look at
 * the live instance start the engine first.
 */
#include "music/controls.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "music/chords.h"
#include "music/model.h"
#include "music/settings.h"
#include "sound/audio_shared.h"
#include "support/log_support.h"
#include "support/model_fixture.h"
#include "synth.h"
#include "synth_fixture.h"
#include "synth_internal.h"

namespace fs = std::filesystem;

namespace {

using model_fixture::ModelTest;
using model_fixture::kStart;

// Registered during static initialisation, so it is in place before the tests run; googletest
// takes ownership of the pointer, so nothing here deletes it.
const ::testing::Environment *const log_folder =
    ::testing::AddGlobalTestEnvironment(new log_support::LogFolder);

// Unpacks one chord word: the low byte is the note count and each higher byte one note, so
// 0x43403C03 gives 60, 64, 67. A degree has four variants, which puts degree 3, variant 1 at index
// 13.
std::vector<int32_t> table_entry(int32_t degree, int32_t variant) {
  const uint64_t word = synth_detail::chord_table[degree * 4 + variant].load();
  std::vector<int32_t> notes;
  for (uint64_t i = 0; i < (word & 0xFF); ++i) {
    notes.push_back(static_cast<int32_t>((word >> (8 * (i + 1))) & 0xFF));
  }
  return notes;
}

TEST_F(ModelTest, StepKnobWrapsAndRebuildsTheChords) {
  // Stepping on from 5 goes back to -5, and a start outside the range, 9 or -9, lands on -5 as
  // well.
  const struct {
    int32_t from, to;
  } cases[] = {{-5, -4}, {0, 1}, {4, 5}, {5, -5}, {9, -5}, {-9, -5}};
  for (const auto &c : cases) {
    model.saved.knob = c.from;
    model.dirty = false;
    clock.advance(10.0);
    step_knob(model);
    EXPECT_EQ(model.saved.knob, c.to) << c.from;
    EXPECT_EQ(model.knob_changed_ms, millis_since_start()) << c.from;
    EXPECT_TRUE(model.dirty) << c.from;
    EXPECT_EQ(saved_on_disk().knob, c.to) << c.from;
    // voice_chord takes the knob plus 2, so knob 5 is checked against 7.
    EXPECT_EQ(table_entry(0, 0), voice_chord(0, model.saved.tonic, model.saved.minor, c.to + 2, false, false,
                                             model.saved.bass))
        << c.from;
  }
}

TEST_F(ModelTest, SetKnobClampsAndIgnoresTheCurrentValue) {
  set_knob(model, -3);  // the default: nothing at all
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(model.knob_changed_ms, kNeverMs);
  EXPECT_FALSE(model.dirty);

  set_knob(model, 9);
  EXPECT_EQ(model.saved.knob, 5);
  EXPECT_EQ(saved_on_disk().knob, 5);
  EXPECT_EQ(model.knob_changed_ms, kStart);
  EXPECT_TRUE(model.dirty);
  EXPECT_EQ(table_entry(3, 1), voice_chord(3, 1, true, 7, true, false, true));

  set_knob(model, -20);
  EXPECT_EQ(model.saved.knob, -5);
}

TEST_F(ModelTest, VolumeReachesTheSharedGainAndTheLiveLevel) {
  start_engine();
  // The level is the square of the clamped volume: 0.8 gives 0.64, and 1.5 is first cut to 1.0.
  const struct {
    double volume, stored;
    float level;
  } cases[] = {{0.5, 0.5, 0.25f}, {1.5, 1.0, 1.0f}, {-2.0, 0.0, 0.0f}, {0.8, 0.8, 0.64f}};
  for (const auto &c : cases) {
    clock.advance(5.0);
    model.dirty = false;
    set_volume(model, c.volume);
    EXPECT_EQ(model.saved.volume, c.stored) << c.volume;
    EXPECT_EQ(shared().gain.get(), c.level) << c.volume;
    EXPECT_FLOAT_EQ(instance->level.load(), c.level) << c.volume;
    EXPECT_EQ(saved_on_disk().volume, c.stored) << c.volume;
    EXPECT_EQ(model.volume_changed_ms, millis_since_start()) << c.volume;
    EXPECT_TRUE(model.dirty) << c.volume;
  }

  clock.advance(5.0);
  touch_volume(model);
  EXPECT_TRUE(model.volume_touched);
  EXPECT_EQ(model.volume_changed_ms, millis_since_start());
}

TEST_F(ModelTest, BpmReachesTheSharedTempoAndTheLiveInstance) {
  start_engine();
  const struct {
    // Tempos are held to 60 through 200, so 20 and -5 both store 60.
    int32_t bpm, stored;
  } cases[] = {{90, 90}, {3000, 200}, {20, 60}, {-5, 60}};
  for (const auto &c : cases) {
    set_bpm(model, c.bpm);
    EXPECT_EQ(model.saved.bpm, c.stored) << c.bpm;
    EXPECT_EQ(shared().bpm.get(), static_cast<double>(c.stored)) << c.bpm;
    EXPECT_EQ(instance->tempo.load(), static_cast<double>(c.stored)) << c.bpm;
    EXPECT_EQ(saved_on_disk().bpm, c.stored) << c.bpm;
  }
}

TEST_F(ModelTest, BassAndKeyRebuildTheChordTable) {
  toggle_bass(model);
  EXPECT_FALSE(model.saved.bass);
  EXPECT_FALSE(saved_on_disk().bass);
  EXPECT_EQ(table_entry(4, 0), voice_chord(4, 1, true, -1, false, false, false));

  start_engine();
  // Leaves a chord name from the old key, so that the key change can be seen to clear it.
  model.last_chord = chord_name(key_state(model), 2);
  set_key(model, 9, false);
  EXPECT_FALSE(model.last_chord.has_value());
  const Saved on_disk = saved_on_disk();
  EXPECT_EQ(on_disk.tonic, 9);
  EXPECT_FALSE(on_disk.minor);
  EXPECT_EQ(table_entry(5, 2), voice_chord(5, 9, false, -1, false, true, false));

  // The new tonic chord sounds at once and reports nothing.
  render(256);
  EXPECT_EQ(synth_active_voices(instance),
            static_cast<int32_t>(voice_chord(0, 9, false, -1, false, false, false).size()));
  EXPECT_TRUE(synth_test::drain(instance).empty());
}

}  // namespace
