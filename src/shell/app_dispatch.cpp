#include "shell/app_dispatch.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "music/midi_input.h"
#include "music/model.h"
#include "music/pads.h"
#include "shell/app.h"
#include "shell/app_accessibility.h"
#include "shell/app_hooks.h"
#include "shell/app_main_window.h"
#include "shell/keys.h"
#include "shell/pointer.h"
#include "shell/tray_menu.h"
#include "shell/window_rules.h"
#include "sound/audio_shared.h"

void app_window_event(App &app, const WindowEvent &event) {
  Model &model = app.model;
  std::visit(
      [&](const auto &e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, WindowEvent::FocusGained>) {
          model.window_active = model.window_visible;
        } else if constexpr (std::is_same_v<E, WindowEvent::FocusLost>) {
          model.window_active = false;
          // Keys let go of meanwhile are released in another window.
          app.held_keys = {};
          release_all_pads(model);
          // The release may never come.
          end_pointer_drags(app.pointer_state, model, app.draw_state);
          if (!model.pinned && !app.modal && !e.while_modal && model.window_visible) {
            hide_window(app);
            app.hide_ms = millis_since_start();
          }
        } else if constexpr (std::is_same_v<E, WindowEvent::Key>) {
          on_key_event(model, app.modifiers, follow_held_keys(app.held_keys, e.event),
                       [&app] { hide_window(app); });
        } else if constexpr (std::is_same_v<E, WindowEvent::ModifiersChanged>) {
          on_modifiers_changed(model, app.modifiers, e.modifiers);
        } else if constexpr (std::is_same_v<E, WindowEvent::CursorMoved>) {
          const double f = app.window ? app.window->scale_factor() : 2.0;
          app.pointer = Point{e.x / (f * app.ui_scale), e.y / (f * app.ui_scale)};
          on_pointer_move(app.pointer_state, model, app.draw_state, pointer_hooks(app), pointer_window(app),
                          app.pointer);
        } else if constexpr (std::is_same_v<E, WindowEvent::Wheel>) {
          if (e.delta != 0.0) {
            on_wheel(app.pointer_state, model, app.draw_state, pointer_window(app), app.pointer, e.delta, e.pixel);
          }
        } else if constexpr (std::is_same_v<E, WindowEvent::MouseButton>) {
          if (e.button == PointerButton::Other) return;
          if (e.pressed) {
            const PressButton button = e.button == PointerButton::Left ? PressButton::Left : PressButton::Right;
            on_pointer_down(app.pointer_state, model, app.draw_state, pointer_hooks(app), pointer_window(app),
                            app.pointer, button);
          } else {
            on_pointer_up(app.pointer_state, model, app.draw_state, pointer_hooks(app));
          }
        } else if constexpr (std::is_same_v<E, WindowEvent::RedrawRequested>) {
          redraw(app);
        }
      },
      event.value);
  if (std::holds_alternative<WindowEvent::RedrawRequested>(event.value)) return;
  app.frame_inputs_changed = true;
  if (app.window && model.window_visible) app.window->request_redraw();
}

void app_user_event(App &app, AppEvent event) {
  Model &model = app.model;
  if (auto *run = std::get_if<AppEvent::Run>(&event.value)) {
    if (run->run) run->run(app);
  } else if (const auto *note = std::get_if<AppEvent::MidiNote>(&event.value)) {
    on_midi_note(model, MidiEvent::NoteOn{note->note, note->velocity, note->pad});
  } else if (const auto *access = std::get_if<AppEvent::Accessibility>(&event.value)) {
    on_accessibility(app, *access);
  } else if (const auto *sources = std::get_if<AppEvent::MidiSources>(&event.value)) {
    on_midi_sources(model, sources->count);
  } else if (const auto *click = std::get_if<AppEvent::TrayClick>(&event.value)) {
    app.tray_rect = click->rect;
    if (model.window_visible) {
      hide_window(app);  // hide_ms is for focus-loss hides only
    } else if (tray_click_may_show(millis_since_start(), app.hide_ms)) {
      show_window(app, true);
    }
  } else if (const auto *item = std::get_if<AppEvent::MenuItem>(&event.value)) {
    run_menu_command(model, item->id, menu_hooks(app));
  } else if (const auto *message = std::get_if<AppEvent::Message>(&event.value)) {
    if (message->text == "quit") {
      app.shell->exit_loop();
      return;
    }
    if (!model.window_visible) show_window(app, false);
  }
  app.frame_inputs_changed = true;
  if (app.window) app.window->request_redraw();
}
