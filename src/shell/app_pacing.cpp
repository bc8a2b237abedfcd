#include "shell/app_pacing.h"

#include <algorithm>

#include "display/face.h"
#include "music/model.h"
#include "music/pads.h"
#include "music/recording.h"
#include "shell/about_window.h"
#include "shell/app.h"
#include "shell/app_main_window.h"
#include "shell/tray_menu.h"
#include "shell/window_event.h"
#include "sound/audio_shared.h"

namespace {

// The model timers of one about-to-wait step.
void run_model_timers(App &app) {
  run_pad_timers(app.model);
  run_engine_steps(app.model);
  apply_dirty_rule(app.model);
}

bool frame_is_fast(const App &app) {
  if (app.draw_state.animating) return true;
  const Model &model = app.model;
  const double latest =
      std::max(*std::ranges::max_element(model.pad_release_ms), model.last_press_ms);
  if (millis_since_start() - latest <= 2000.0) return true;
  return model.record_state == RecordState::CountIn || model.record_state == RecordState::Recording ||
         model.playing;
}

}  // namespace

ControlFlow app_about_to_wait(App &app) {
  Model &model = app.model;
  if (app.tray) build_tray_menu(model, app.tray->menu_cache, app.tray->icon->menu_builder());

  const Instant now = app.shell->now();
  // A reading earlier than the stamp counts as not elapsed.
  if ((model.dirty || model.window_visible) && now >= app.timers_at && now - app.timers_at >= kTimerInterval) {
    // A clean model has nothing pending for the timers to change.
    if (model.dirty) app.frame_inputs_changed = true;
    run_model_timers(app);
    app.timers_at = now;
  }

  const bool fast = frame_is_fast(app);
  const std::chrono::nanoseconds interval = fast ? kFastFrame : kSlowFrame;
  if (model.window_visible && now >= app.last_frame_at && now - app.last_frame_at >= interval) {
    // The frame would be the one on screen: neither built nor presented.
    if (app.frame_inputs_changed || face_moves_by_itself(model, app.draw_state, millis_since_start())) {
      redraw(app);
    } else {
      app.last_frame_at = now;
    }
  }
  // The About window's face animates at the slow pace whatever the main window does.
  if (app.about.window && now >= app.about_frame_at && now - app.about_frame_at >= kSlowFrame) {
    app.about_frame_at = now;
    about_window_event(app, WindowEvent{WindowEvent::RedrawRequested{}});
  }

  const bool about_open = app.about.window != nullptr;
  // With the model clean only an event can change the face, unless it moves
  // by itself: the loop then waits for that event.
  const bool face_still =
      !model.window_visible ||
      (!app.frame_inputs_changed && !face_moves_by_itself(model, app.draw_state, millis_since_start()));
  if (!about_open && !model.dirty && face_still) return ControlFlow{};
  if (model.dirty || (fast && model.window_visible)) return ControlFlow{now + kTimerInterval};
  Instant deadline = now + kSlowFrame;
  if (model.window_visible) deadline = std::min(deadline, app.last_frame_at + interval);
  if (about_open) deadline = std::min(deadline, app.about_frame_at + kSlowFrame);
  return ControlFlow{std::max(deadline, now + kTimerInterval)};
}
