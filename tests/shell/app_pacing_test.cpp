#include "shell/app_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "display/draw.h"
#include "display/face.h"
#include "music/model.h"
#include "music/take_playback.h"
#include "shell/app.h"
#include "shell/app_events.h"
#include "shell/window_event.h"
#include "shell/window_system.h"
#include "sound/audio_shared.h"
#include "support/app_support.h"

namespace {

using namespace app_support;

TEST_F(AppTest, HiddenAndCleanWaitsForTheNextEventAndRunsNothing) {
  resume();
  model().pending_releases.push_back({3, now_ms() - 1.0});
  model().held_pads.insert(3);
  advance(1s);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  EXPECT_EQ(model().pending_releases.size(), 1u);  // the timers did not run
  EXPECT_EQ(window().presents, 0);
}

TEST_F(AppTest, DirtyHiddenRunsTheTimersEvery8333000NsAndNotBefore) {
  resume();
  model().dirty = true;
  model().last_press_ms = now_ms();  // keeps the model dirty for 2 s
  advance(8'332'999ns);
  model().pending_releases.push_back({2, now_ms()});
  model().held_pads.insert(2);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + 8'333'000ns});
  EXPECT_EQ(model().pending_releases.size(), 1u) << "timers ran before their time";

  advance(1ns);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + 8'333'000ns});
  EXPECT_TRUE(model().pending_releases.empty());
  EXPECT_TRUE(model().held_pads.empty());
  EXPECT_EQ(model().pad_release_ms[2], now_ms());

  // The next run is due 8,333,000 ns after this one.
  model().pending_releases.push_back({4, now_ms()});
  advance(5ms);
  app_about_to_wait(a());
  EXPECT_EQ(model().pending_releases.size(), 1u);
  advance(3'333'000ns);
  app_about_to_wait(a());
  EXPECT_TRUE(model().pending_releases.empty());
  EXPECT_EQ(window().presents, 0) << "a hidden window draws nothing";

  // Once quiet for over 2 s the dirty rule ends the wake-ups.
  advance(2001ms);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  EXPECT_FALSE(model().dirty);
}

TEST_F(AppTest, ClockReadingsBeforeTheLastRunCountAsNotElapsed) {
  resume();
  model().dirty = true;
  model().last_press_ms = now_ms();
  a().timers_at = shell.clock + 1s;  // a stamp ahead of the clock
  model().pending_releases.push_back({1, now_ms()});
  app_about_to_wait(a());
  EXPECT_EQ(model().pending_releases.size(), 1u);
}

TEST_F(AppTest, VisibleIdleWindowDrawsAt30FramesASecond) {
  resume();
  tray_click();
  ASSERT_TRUE(window().visible);
  advance(3s);  // long after any press
  app_about_to_wait(a());
  const int drawn = window().presents;
  const Instant frame = a().last_frame_at;
  EXPECT_EQ(frame, shell.clock);

  // The volume meter follows the clock at the slow pace.
  model().volume_changed_ms = now_ms();
  advance(20ms);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{frame + 33'333'000ns});
  advance(13'332'999ns);
  app_about_to_wait(a());
  EXPECT_EQ(window().presents, drawn);
  advance(1ns);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + 33'333'000ns});
  EXPECT_EQ(window().presents, drawn + 1);

  // A wake-up is never closer than 8,333,000 ns.
  advance(30ms);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + 8'333'000ns});
}

TEST_F(AppTest, FastFramesWithin2sOfAPressAndWhileRecordingOrPlaying) {
  resume();
  tray_click();
  advance(3s);
  app_about_to_wait(a());
  model().last_press_ms = now_ms();
  int drawn = window().presents;

  advance(16'667'000ns);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + 8'333'000ns});
  EXPECT_EQ(window().presents, ++drawn);

  // A release stamp counts as a press.
  advance(16'667'000ns);
  model().last_press_ms = kNeverMs;
  model().pad_release_ms[5] = now_ms() - 1999.0;
  app_about_to_wait(a());
  EXPECT_EQ(window().presents, ++drawn);

  // 2 s after the last one the pace is slow again.
  advance(16'667'000ns);
  model().pad_release_ms[5] = now_ms() - 2001.0;
  app_about_to_wait(a());
  EXPECT_EQ(window().presents, drawn);

  for (auto busy : {+[](Model &m) { m.record_state = RecordState::Recording; },
                    +[](Model &m) { m.record_state = RecordState::CountIn; }, +[](Model &m) { m.playing = true; }}) {
    model().record_state = RecordState::Idle;
    model().playing = false;
    busy(model());
    advance(16'667'000ns);
    app_about_to_wait(a());
    EXPECT_EQ(window().presents, ++drawn);
  }
}

TEST_F(AppTest, AQuietShownWindowBuildsNoFrameUntilSomethingChanges) {
  resume();
  tray_click();
  advance(3s);  // long after any press
  app_about_to_wait(a());
  const int drawn = window().presents;

  // Nothing can change the face without an event: the loop waits for one,
  // and a wake-up meanwhile draws nothing.
  for (int i = 0; i < 90; ++i) {
    advance(kSlowFrame);
    EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  }
  EXPECT_EQ(window().presents, drawn);

  // Any event may have changed what the face shows: the next paced frame is
  // built, and the quiet ones after it are not.
  const std::function<void()> changes[] = {
      [this] { window_event(WindowEvent{WindowEvent::CursorMoved{10.0, 10.0}}); },
      [this] { event(AppEvent{AppEvent::MidiSources{1}}); },
      [this] { event(AppEvent{AppEvent::MidiNote{61, 90, -1}}); },
  };
  for (const std::function<void()> &change : changes) {
    const int before = window().presents;
    change();
    advance(kSlowFrame);
    EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
    EXPECT_EQ(window().presents, before + 1);
    advance(kSlowFrame);
    app_about_to_wait(a());
    EXPECT_EQ(window().presents, before + 1);
  }

  // So does a timer pass over a dirty model.
  const int before = window().presents;
  model().dirty = true;
  advance(kSlowFrame);
  app_about_to_wait(a());
  EXPECT_FALSE(model().dirty) << "quiet for over 2 s";
  EXPECT_EQ(window().presents, before + 1);
}

TEST_F(AppTest, AStillWindowWithATakeIdlesLikeOneWithoutAndAPlayingTakeKeepsItsPace) {
  resume();
  tray_click();
  // Just after a recording stopped: a take of one chord, the model dirty.
  TakeEvent chord;
  chord.played.notes = {60, 64, 67};
  chord.played.onsets = {0.0, 0.0, 0.0};
  model().take = {chord};
  model().take_seconds = model().loop_seconds = 2.0;
  model().record_state = RecordState::TakePresent;
  model().dirty = true;
  advance(3s);
  app_about_to_wait(a());
  EXPECT_FALSE(model().dirty) << "quiet for over 2 s";
  const int drawn = window().presents;

  // Shown and still: no timers, no frames, the loop waits for an event.
  for (int i = 0; i < 90; ++i) {
    advance(kSlowFrame);
    EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  }
  EXPECT_EQ(window().presents, drawn);
  // Hidden, the same.
  tray_click();
  ASSERT_FALSE(window().visible);
  advance(1s);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});

  // Playing the take, hidden or shown, keeps the timers that schedule it
  // running, at the fast pace.
  toggle_playback(model());
  ASSERT_TRUE(model().playing);
  for (int i = 0; i < 2; ++i) {
    advance(3s);
    EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + kTimerInterval});
    EXPECT_TRUE(model().dirty);
    if (i == 0) tray_click();
  }
  EXPECT_TRUE(window().visible);
  const int playing = window().presents;
  advance(kFastFrame);
  app_about_to_wait(a());
  EXPECT_EQ(window().presents, playing + 1);

  // Stopped, the take lies still again once the last 2 s have passed.
  toggle_playback(model());
  advance(3s);
  app_about_to_wait(a());
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  EXPECT_FALSE(model().dirty);
}

TEST_F(AppTest, AfterAQuietWaitTheFirstEventRunsTheTimersAndTheFramesAtOnce) {
  resume();
  tray_click();
  advance(3s);
  app_about_to_wait(a());
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  const int drawn = window().presents;

  advance(10s);  // the loop slept until this event
  event(AppEvent{AppEvent::Run{[](App &app) {
    app.model.held_pads.insert(3);
    app.model.pending_releases.push_back({3, millis_since_start() - 1.0});
    app.model.dirty = true;
  }}});
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + kTimerInterval});
  EXPECT_TRUE(model().pending_releases.empty()) << "the due release waited";
  EXPECT_EQ(model().pad_release_ms[3], now_ms());
  EXPECT_EQ(window().presents, drawn + 1);

  // The glow after the release brings the fast frames until it has faded.
  advance(kFastFrame);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + kTimerInterval});
  EXPECT_EQ(window().presents, drawn + 2);
  advance(2s);
  app_about_to_wait(a());
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});

  // A MIDI note with a pad wakes the engine, lights the pad and keeps the
  // timers and the frames coming.
  advance(10s);
  event(AppEvent{AppEvent::MidiNote{62, 100, 1}});
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + kTimerInterval});
  EXPECT_EQ(model().pad_release_ms[1], now_ms());
  EXPECT_TRUE(model().dirty);
}

// A look that moves with the clock or another thread keeps its frames coming
// without any event, and once it has ended the picture on screen is the one a
// full build gives.
TEST_F(AppTest, LooksThatMoveWithoutAnEventKeepTheirFramesAndEndOnTheFreshPicture) {
  struct Case {
    const char *what;
    void (*start)(Model &, double now);
    bool ends;  // the look ends by itself
    bool moves = true;  // from frame to frame here; the count-in and playback follow the engine
  };
  const Case cases[] = {
      {"a pad's glow fading after its release", [](Model &m, double now) { m.pad_release_ms[2] = now - 1000.0; },
       true},
      {"a release stamped ahead of now", [](Model &m, double now) { m.pad_release_ms[4] = now + 300.0; }, true},
      {"a held pad's glow rising", [](Model &m, double) { m.held_pads.insert(1); }, true},
      {"the volume meter", [](Model &m, double now) { m.volume_changed_ms = now - 500.0; }, true},
      {"the inversion digits", [](Model &m, double now) { m.knob_changed_ms = now - 300.0; }, true},
      {"the key boxes, shown once the options stood still",
       [](Model &m, double now) {
         m.options_shown = true;
         m.seventh = true;
         m.modifier_changed_ms = now - 100.0;
       },
       true},
      {"the recording flash and seconds",
       [](Model &m, double now) {
         m.record_state = RecordState::Recording;
         m.recording_started_ms = now - 100.0;
       },
       false},
      {"the count-in", [](Model &m, double) { m.record_state = RecordState::CountIn; }, false, false},
      {"playback", [](Model &m, double) { m.playing = true; }, false, false},
      {"a video render's progress",
       [](Model &m, double) {
         m.video_rendering = true;
         m.video_progress->store(400);  // as the render's threads do
       },
       false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    app.emplace(new_app_state(Model(audio.handle, dir.path()), proxy, shell));
    resume();
    tray_click();
    advance(3s);
    app_about_to_wait(a());
    advance(kSlowFrame);
    app_about_to_wait(a());
    const int quiet = window().presents;

    c.start(model(), now_ms());  // no event: only the clock can bring a frame
    std::vector<DrawList> frames;
    for (int i = 0; i < 90; ++i) {  // 3 s
      const int before = window().presents;
      advance(kSlowFrame);
      app_about_to_wait(a());
      if (window().presents != before) frames.push_back(window().shown);
    }
    EXPECT_GE(frames.size(), 2u);
    EXPECT_GT(window().presents, quiet + 1);
    EXPECT_EQ(std::ranges::any_of(frames, [&](const DrawList &f) { return f != frames.front(); }), c.moves)
        << "the look changes from frame to frame";

    DrawState state = a().draw_state;
    DrawList fresh;
    draw_frame(model(), state, app_text(a()), now_ms(), fresh);
    EXPECT_EQ(window().shown, fresh) << "the last frame shown is stale";

    const int settled = window().presents;
    advance(kSlowFrame);
    app_about_to_wait(a());
    EXPECT_EQ(window().presents, settled + (c.ends ? 0 : 1));
  }
}

TEST_F(AppTest, EveryPassRebuildsTheTrayMenuOnlyWhenItChanged) {
  resume();
  app_about_to_wait(a());
  app_about_to_wait(a());
  EXPECT_EQ(shell.tray->builds, 1);
  model().saved.quantize = false;
  app_about_to_wait(a());
  EXPECT_EQ(shell.tray->builds, 2);
}

}  // namespace
