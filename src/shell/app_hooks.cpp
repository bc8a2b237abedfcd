/*
 * Builds tables of callbacks that forward pointer and menu actions to functions taking the App,
 * plus a snapshot of the window's place and scale. The callbacks hold the App by reference, so it
 * must outlive them. They look up the window on each call, so they may be made before it exists,
 * while the snapshot is only as fresh as its call.
 */
#include "shell/app_hooks.h"

#include <optional>

#include "shell/about_window.h"
#include "shell/app.h"
#include "shell/app_main_window.h"
#include "shell/app_take_export.h"
#include "update/update_schedule.h"

namespace {

// The update checker, when the App has its seams.
void start_update_check(App &app) {
  // The second argument selects the scheduler's own overload, so this does not call itself.
  if (app.updates) start_update_check(*app.updates, true);
}

}  // namespace

PointerHooks pointer_hooks(App &app) {
  return PointerHooks{
      .start_window_move =
          [&app] {
            if (app.window) app.window->start_move();
          },
      .toggle_pin = [&app] { toggle_pin(app); },
      .set_layout = [&app](bool wide) { set_layout(app, wide); },
      .prepare_file = [&app](HitKind kind) { return prepare_take_file(app, kind); },
      .start_drag_out =
          [&app](const std::filesystem::path &file) {
            drag_file_out(file, app.window != nullptr, app.take_export.drag_out, app.modal);
          },
      .save_take_dialog = [&app](HitKind kind) { save_take_dialog(app, kind); },
  };
}

PointerWindow pointer_window(App &app) {
  PointerWindow w{.offset = {}, .scale_factor = 1.0, .double_click_ms = app.shell->double_click_ms()};
  if (!app.window) return w;
  w.scale_factor = app.window->scale_factor();
  if (const std::optional<WindowPosition> p = app.window->outer_position()) {
    // From physical pixels to the face's units: x = 300 at scale factor 1.5 and ui_scale 2 gives
    // 300 / 3 = 100.
    const double to_face = w.scale_factor * app.ui_scale;
    w.offset = Point{p->x / to_face, p->y / to_face};
  }
  return w;
}

MenuCommandHooks menu_hooks(App &app) {
  return MenuCommandHooks{
      .set_layout = [&app](bool wide) { set_layout(app, wide); },
      .start_update_check = [&app] { start_update_check(app); },
      .show_about_window = [&app] { show_about_window(app); },
      .quit = [&app] { app.shell->exit_loop(); },
      .request_redraw =
          [&app] {
            if (app.window) app.window->request_redraw();
          },
  };
}
