/*
 * Keeps the window, the model's flags and the draw state in step as the main window shows, hides,
 * resizes and redraws. A layout switch records its start time, the old layout and the window's
 * corner; fit_window then works out the size for a given moment. Each redraw calls fit_window
 * first, so the window follows the switch frame by frame. Drawing needs window_visible, which
 * show_window sets before its redraw and hide_window clears.
 */
#include "shell/app_main_window.h"

#include <optional>

#include "display/face.h"
#include "music/pads.h"
#include "music/settings.h"
#include "shell/app.h"
#include "shell/app_accessibility.h"
#include "shell/pointer.h"
#include "shell/window_rules.h"
#include "sound/audio_shared.h"

Layout model_layout(const Model &model) { return model.saved.wide ? Layout::Wide : Layout::Tall; }

void show_window(App &app, bool from_tray) {
  if (!app.window) return;
  MainWindow &window = *app.window;
  Model &model = app.model;
  const Layout layout = model_layout(model);

  const WorkArea area = app.shell->work_area().value_or(WorkArea{});
  // Chosen before the size and position below, which both depend on it.
  app.ui_scale = choose_ui_scale(window.scale_factor(), area);
  window.request_inner_size(show_size(layout, app.ui_scale));

  // Sound is ready by the time the face shows; this may wait for a stream.
  model.audio_handle.shared->ui_visible = true;
  wake_engine(model.audio_handle);
  model.window_active = true;
  model.window_visible = true;

  const WorkArea now_area = app.shell->work_area().value_or(WorkArea{});
  // Without a tray click the stored icon rectangle is ignored, even when one is known.
  const std::optional<TrayRect> tray = from_tray ? app.tray_rect : std::nullopt;
  window.set_outer_position(show_position(layout, app.ui_scale, window.scale_factor(), now_area, tray));
  window.set_visible(true);
  redraw(app);
  window.focus();
  window.request_redraw();
}

void hide_window(App &app) {
  Model &model = app.model;
  // Input still held is let go here, so no key, pad or drag stays active behind a hidden window.
  app.held_keys = {};
  release_all_pads(model);
  end_pointer_drags(app.pointer_state, model, app.draw_state);
  model.picker_open = false;
  model.pinned = false;
  if (app.window) {
    app.window->set_visible(false);
    // A hidden window keeps no frame: the next show draws it whole.
    app.window->release_surface();
  }
  model.window_active = false;
  model.window_visible = false;
  AudioShared &shared = *model.audio_handle.shared;
  shared.ui_visible = false;
  shared.last_hide_ms = millis_since_start();
  app.shell->give_back_memory();
}

void fit_window(App &app, double now_ms) {
  if (!app.window) return;
  MainWindow &window = *app.window;
  const LayoutGeometry g = layout_geometry(model_layout(app.model), app.draw_state.previous_layout,
                                           app.draw_state.layout_switch_ms, now_ms);
  const std::optional<LogicalSize> size =
      fit_size(g, app.ui_scale, window.scale_factor(), window.inner_width(), window.inner_height());
  // No size means there is nothing to change, so the position stays untouched too.
  if (!size) return;
  window.request_inner_size(*size);
  // The window grows and shrinks from a fixed top-left corner, moved only as
  // far as it takes to keep the new size on the screen.
  if (!app.restore_position) return;
  const double f = window.scale_factor();
  const WorkArea area = app.shell->work_area().value_or(WorkArea{});
  // The position call below takes logical units, so the physical area is divided by the scale
  // factor: a right edge of 2880 at 1.5 becomes 1920.
  const WorkArea logical{area.left / f, area.top / f, area.right / f, area.bottom / f};
  window.set_outer_position_logical(inside_work_area(*app.restore_position, size->width, size->height, logical));
}

void set_layout(App &app, bool wide) {
  Model &model = app.model;
  if (model.saved.wide == wide) return;
  // Taken before saved.wide changes, or the switch would start from the new layout.
  const Layout old = model_layout(model);
  model.picker_open = false;
  model.saved.wide = wide;
  save_settings(model);
  const double now = millis_since_start();
  app.draw_state.previous_layout = old;
  app.draw_state.layout_switch_ms = now;
  if (app.window) {
    const double f = app.window->scale_factor();
    const std::optional<WindowPosition> position = app.window->outer_position();
    // The corner in logical units, 300 pixels at 1.5 being 200. When the position is unknown this
    // clears any older corner, and fit_window then resizes without moving.
    app.restore_position =
        position ? std::optional<Point>(Point{position->x / f, position->y / f}) : std::nullopt;
  }
  fit_window(app, now);
}

void toggle_pin(App &app) {
  if (!app.window) return;
  // Also on unpinning: an unpinned window hides on losing focus, so its
  // level no longer matters.
  app.window->set_always_on_top();
  app.window->release_surface();
  redraw(app);
}

void redraw(App &app) {
  if (!app.window || !app.model.window_visible) return;
  const double now = millis_since_start();
  fit_window(app, now);
  DrawList list;
  draw_frame(app.model, app.draw_state, app_text(app), now, list);
  app.window->present(list, app.ui_scale);
  // Both feed the loop's pacing: the next frame is timed from this one and skipped if nothing has
  // changed.
  app.frame_inputs_changed = false;
  app.last_frame_at = app.shell->now();
  update_accessibility(app, false);
}
