#include "shell/app.h"

#include <utility>

TextContext &app_text(App &app) {
  if (!app.text) app.text = build_font_collection();
  return *app.text;
}

App new_app_state(Model model, EventProxy proxy, Shell &shell) {
  const Instant timers_at = shell.now();
  const Instant last_frame_at = shell.now();
  return App{
      .model = std::move(model),
      .text = std::nullopt,
      .draw_state = {},
      .proxy = std::move(proxy),
      .shell = &shell,
      .window = nullptr,
      .tray = std::nullopt,
      .a11y_adapter = nullptr,
      .a11y_signature = {},
      .a11y_focus = std::nullopt,
      .ui_scale = 1.0,
      .tray_rect = std::nullopt,
      .restore_position = std::nullopt,
      .hide_ms = kNeverMs,
      .timers_at = timers_at,
      .last_frame_at = last_frame_at,
      .frame_inputs_changed = true,
      .pointer = {},
      .pointer_state = {},
      .modifiers = 0,
      .held_keys = {},
      .modal = false,
      .take_export = {},
      .updates = std::nullopt,
      .about = {},
      .about_shell = {},
      .about_frame_at = last_frame_at,
      .crash_prompt = {},
  };
}
