/*
 * Checks which output rate the model gives and when its dirty flag is cleared. Each dirty case
 * builds a new model, applies one change and runs the rule, so no case sees the state of another.
 * The clock stays at kStart, and stamps are set relative to it.
 */
#include "music/model.h"

#include <gtest/gtest.h>

#include <functional>

#include "music/record_state.h"
#include "sound/audio_shared.h"
#include "support/log_support.h"
#include "support/model_fixture.h"

namespace {

using model_fixture::ModelTest;
using model_fixture::kStart;

const ::testing::Environment *const log_folder =
    ::testing::AddGlobalTestEnvironment(new log_support::LogFolder);

TEST_F(ModelTest, OutputRateIsTheSharedRate) {
  EXPECT_EQ(output_sample_rate(audio.handle), 48000.0);
  // Changed in the shared state after the first read, to show that the rate is looked up on each
  // call.
  shared().sample_rate.set(44100.0);
  EXPECT_EQ(output_sample_rate(audio.handle), 44100.0);
}

TEST_F(ModelTest, DirtyRule) {
  // A stamp keeps the model dirty for 2000 ms, limit included: 2000 ms ago still counts and 2001
  // does not. States such as a held pad count for as long as they last.
  const struct {
    const char *what;
    std::function<void(Model &)> change;
    bool stays_dirty;
  } cases[] = {
      {"nothing recent", [](Model &) {}, false},
      {"press 2001 ms ago", [](Model &m) { m.last_press_ms = kStart - 2001.0; }, false},
      {"press 2000 ms ago", [](Model &m) { m.last_press_ms = kStart - 2000.0; }, true},
      {"pad 7 released", [](Model &m) { m.pad_release_ms[7] = kStart - 100.0; }, true},
      {"knob changed", [](Model &m) { m.knob_changed_ms = kStart; }, true},
      {"volume changed", [](Model &m) { m.volume_changed_ms = kStart; }, true},
      {"option changed", [](Model &m) { m.modifier_changed_ms = kStart; }, true},
      {"counting in", [](Model &m) { m.record_state = RecordState::CountIn; }, true},
      {"recording", [](Model &m) { m.record_state = RecordState::Recording; }, true},
      {"take present, still", [](Model &m) { m.record_state = RecordState::TakePresent; }, false},
      {"take playing",
       [](Model &m) {
         // A finished take does not keep the model dirty by itself; playing it does.
         m.record_state = RecordState::TakePresent;
         m.playing = true;
       },
       true},
      {"metronome", [](Model &m) { m.metronome = true; }, true},
      {"pad held", [](Model &m) { m.held_pads.insert(0); }, true},
      {"knob drag", [](Model &m) { m.knob_dragging = true; }, true},
      {"volume touched", [](Model &m) { m.volume_touched = true; }, true},
      {"preview pending", [](Model &m) { m.preview_pending = 1; }, true},
      {"release pending", [](Model &m) { m.pending_releases.push_back({3, kStart + 50.0}); }, true},
  };
  for (const auto &c : cases) {
    Model m(audio.handle, dir.path());
    // Set beforehand, so that a false afterwards shows the rule cleared it.
    m.dirty = true;
    c.change(m);
    apply_dirty_rule(m);
    EXPECT_EQ(m.dirty, c.stays_dirty) << c.what;
  }
}

}  // namespace
