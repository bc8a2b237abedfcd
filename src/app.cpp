#include "app.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "app_crash_prompt.h"
#include "crash_report.h"
#include "audio.h"
#include "crash.h"
#include "face.h"
#include "controls.h"
#include "pads.h"
#include "recording.h"
#include "saturate.hpp"
#include "settings.h"
#include "takes.h"
#include "update_schedule.h"
#include "video.h"

namespace {

constexpr char kToolTip[] = "Quaverly";

Layout model_layout(const Model &model) { return model.saved.wide ? Layout::Wide : Layout::Tall; }

// ---------------------------------------------------------------------------
// The update checker and the accessibility tree, as the App drives them.

// The update checker, when the App has its seams.
void start_update_check(App &app) {
  if (app.updates) start_update_check(*app.updates, true);
}
void start_update_scheduler(const App &app) {
  if (app.updates) start_update_scheduler(*app.updates);
}

// Publishes the last frame's tree when it differs from the one sent, or
// when forced; a tree no reader took is not counted as sent.
void update_accessibility(App &app, bool forced) {
  if (!app.window || !app.a11y_adapter) return;
  const double scale = app.window->scale_factor() * app.ui_scale;
  const std::vector<HitRegion> &regions = app.draw_state.regions;
  std::string signature = a11y_signature(regions, app.model, scale, app.a11y_focus);
  if (!forced && signature == app.a11y_signature) return;
  bool built = false;
  app.a11y_adapter->update_if_active([&] {
    built = true;
    return build_a11y_tree(regions, app.model, scale, app.a11y_focus);
  });
  if (built) app.a11y_signature = std::move(signature);
}

void send_or_drop(const EventProxy &proxy, AppEvent event) {
  // A loop that has ended takes nothing more; the event is dropped.
  (void)proxy.send(std::move(event));
}

void on_video_made(App &app, const VideoMade &made);

VideoStart video_start(App &app) {
  return VideoStart{
      .deliver =
          [proxy = app.proxy](VideoMade made) {
            send_or_drop(proxy, AppEvent{AppEvent::Run{[made = std::move(made)](App &a) { on_video_made(a, made); }}});
          },
      .default_rate = app.take_export.default_rate,
      .start = app.take_export.start_video,
  };
}

std::optional<std::filesystem::path> prepare_video_file(App &app) {
  return prepare_video_file(app.model, video_start(app));
}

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

// The take's file of that kind, made now.
std::optional<std::filesystem::path> prepare_take_file(App &app, HitKind kind) {
  switch (kind) {
    case HitKind::Audio: return export_wav(app.model, app.take_export.default_rate);
    case HitKind::Midi: return export_midi(app.model);
    case HitKind::Video: return prepare_video_file(app);
    default: return std::nullopt;
  }
}

void save_take_dialog(App &app, HitKind kind) {
  if (const std::optional<std::filesystem::path> file = prepare_take_file(app, kind)) {
    save_through_dialog(*file, kind, app.take_export, app.modal);
  } else if (kind == HitKind::Video && app.model.video_rendering) {
    // The dialog opens when the video is made.
    app.model.video_dialog_pending = true;
  }
}

// A drag that began on the Video button while it rendered, still waiting
// for the file.
bool video_drag_waiting(const App &app) {
  const std::optional<PointerPress> &press = app.pointer_state.press;
  return press && press->target.kind == HitKind::Video && press->moved && !press->dragged_out;
}

// A drag that began on the Video button while it rendered drags the file.
void continue_video_drag(App &app) {
  if (!video_drag_waiting(app)) return;
  const std::optional<std::filesystem::path> file = prepare_video_file(app);
  if (!file || !app.pointer_state.press) return;
  app.pointer_state.press->dragged_out = true;
  drag_file_out(*file, app.window != nullptr, app.take_export.drag_out, app.modal);
  // The drag loop took the button's release: no click may follow.
  app.pointer_state.press.reset();
}

// The message box takes the button's release, as a drag's loop does: a drag
// that waited ends here, so that its next move starts no render.
void show_video_failure(App &app, const std::string &text) {
  if (video_drag_waiting(app)) app.pointer_state.press.reset();
  if (!app.take_export.show_failure) return;
  const bool was_modal = std::exchange(app.modal, true);
  app.take_export.show_failure(text);
  app.modal = was_modal;
}

void on_video_made(App &app, const VideoMade &made) {
  on_video_made(app.model, made, video_start(app),
                VideoWaiters{.save_dialog = [&app] { save_take_dialog(app, HitKind::Video); },
                             .drag_out = [&app] { continue_video_drag(app); },
                             .drag_waiting = [&app] { return video_drag_waiting(app); },
                             .show_failure = [&app](const std::string &text) { show_video_failure(app, text); }});
}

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

// A reader's click presses and releases the pointer at the centre of the
// target's region, and only when the target is what lies on top there: the
// open picker covers pads that are still in the list.
void accessibility_click(App &app, const HitTarget &target) {
  const std::vector<HitRegion> &regions = app.draw_state.regions;
  const auto region = std::ranges::find(regions, target, &HitRegion::target);
  if (region == regions.end()) return;
  const Point centre{(region->rect.x0 + region->rect.x1) / 2.0, (region->rect.y0 + region->rect.y1) / 2.0};
  if (hit_test(regions, centre.x, centre.y) != target) return;
  const Point saved = app.pointer;
  app.pointer = centre;
  on_pointer_down(app.pointer_state, app.model, app.draw_state, pointer_hooks(app), pointer_window(app), centre,
                  PressButton::Left);
  on_pointer_up(app.pointer_state, app.model, app.draw_state, pointer_hooks(app));
  app.pointer = saved;
}

void accessibility_action(App &app, const AppEvent::Accessibility::Action &request) {
  const std::optional<HitTarget> target = a11y_node_target(request.node);
  if (!target) return;
  Model &model = app.model;
  const bool up = request.action == A11yAction::Increment;
  switch (request.action) {
    case A11yAction::Increment:
    case A11yAction::Decrement:
      if (target->kind == HitKind::Knob) {
        set_knob(model, model.saved.knob + (up ? 1 : -1));
      } else if (target->kind == HitKind::Bpm) {
        set_bpm(model, model.saved.bpm + (up ? 1 : -1));
      } else if (target->kind == HitKind::Volume) {
        set_volume(model, std::clamp(model.saved.volume + (up ? 0.1 : -0.1), 0.0, 1.0));
      }
      break;
    case A11yAction::Click: accessibility_click(app, *target); break;
    case A11yAction::Focus: app.a11y_focus = request.node; break;
  }
}

void on_accessibility(App &app, const AppEvent::Accessibility &event) {
  if (std::holds_alternative<AppEvent::Accessibility::InitialTree>(event.kind)) {
    update_accessibility(app, true);
  } else if (std::holds_alternative<AppEvent::Accessibility::Deactivated>(event.kind)) {
    app.a11y_signature.clear();
  } else if (const auto *action = std::get_if<AppEvent::Accessibility::Action>(&event.kind)) {
    accessibility_action(app, *action);
  }
}

// ---------------------------------------------------------------------------
// The tray icon's glyph, in glyph units (two pixels each).

struct RoundedRect {
  double left, right, top, bottom, radius;

  bool contains(double x, double y) const {
    if (x < left || x > right || y < top || y > bottom) return false;
    const double dx = x - std::clamp(x, left + radius, right - radius);
    const double dy = y - std::clamp(y, top + radius, bottom - radius);
    return dx * dx + dy * dy <= radius * radius;
  }
};

constexpr std::array<RoundedRect, 3> kWhiteKeys{{
    {0, 4.4, 0, 16.4, 1.1},
    {6, 10.4, 0, 16.4, 1.1},
    {12, 16.4, 0, 16.4, 1.1},
}};
constexpr std::array<RoundedRect, 2> kGaps{{
    {2.74, 7.67, -1, 10.61, 1},
    {8.74, 13.67, -1, 10.61, 1},
}};
constexpr std::array<RoundedRect, 2> kBlackKeys{{
    {3.84, 6.57, 0, 9.51, 0.8},
    {9.84, 12.57, 0, 9.51, 0.8},
}};

bool glyph_covers(double x, double y) {
  const auto in = [&](const RoundedRect &r) { return r.contains(x, y); };
  if (std::ranges::any_of(kBlackKeys, in)) return true;
  return std::ranges::any_of(kWhiteKeys, in) && std::ranges::none_of(kGaps, in);
}

}  // namespace

// ---------------------------------------------------------------------------
// Events and proxies

EventLoopLink::EventLoopLink(std::function<void(AppEvent)> post) : post_(std::move(post)) {}

std::expected<void, AppEvent> EventLoopLink::send(AppEvent event) {
  std::lock_guard lock(mutex_);
  if (!post_) return std::unexpected(std::move(event));
  post_(std::move(event));
  return {};
}

std::expected<void, AppEvent> EventProxy::send(AppEvent event) const { return link_->send(std::move(event)); }

void EventLoopLink::detach() {
  std::lock_guard lock(mutex_);
  post_ = nullptr;
}

void forward_midi_event(const EventProxy &proxy, const MidiEvent &event) {
  if (const auto *note = std::get_if<MidiEvent::NoteOn>(&event.value)) {
    send_or_drop(proxy, AppEvent{AppEvent::MidiNote{note->note, note->velocity, note->degree}});
  } else if (const auto *sources = std::get_if<MidiEvent::Sources>(&event.value)) {
    send_or_drop(proxy, AppEvent{AppEvent::MidiSources{sources->count}});
  }
}

void forward_tray_click(const EventProxy &proxy, TrayActivation activation, TrayRect rect) {
  if (activation != TrayActivation::LeftUp) return;
  send_or_drop(proxy, AppEvent{AppEvent::TrayClick{rect}});
}

void forward_menu_item(const EventProxy &proxy, std::string_view id) {
  send_or_drop(proxy, AppEvent{AppEvent::MenuItem{std::string(id)}});
}

// ---------------------------------------------------------------------------
// The App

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
  };
}

void app_resumed(App &app) {
  if (app.window) return;
  Shell &shell = *app.shell;
  auto window = shell.create_main_window(show_size(model_layout(app.model), 1.0));
  if (!window) internal_error("window: " + window.error());

  const std::vector<uint8_t> image = tray_icon_image(shell.system_uses_light_theme());
  if (std::unique_ptr<TrayIcon> icon = shell.create_tray_icon(image, kToolTip, app.proxy)) {
    app.tray = Tray{std::move(icon), {}};
  }

  // Without a server a later start runs as an instance of its own, which is
  // survivable.
  shell.start_single_instance_server([proxy = app.proxy](std::string text) {
    send_or_drop(proxy, AppEvent{AppEvent::Message{std::move(text)}});
  });
  start_update_scheduler(app);

  // Before the window is ever shown, so that a reader finds it from the start.
  app.a11y_adapter = shell.create_a11y_adapter(**window, app.proxy);
  app.window = std::move(*window);

  if (const std::filesystem::path *dir = crash_dir(); dir != nullptr && crash_folder_has_reports(*dir)) {
    start_crash_prompt_timer(app.proxy);
  }
}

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

// ---------------------------------------------------------------------------
// The main window

void show_window(App &app, bool from_tray) {
  if (!app.window) return;
  MainWindow &window = *app.window;
  Model &model = app.model;
  const Layout layout = model_layout(model);

  const WorkArea area = app.shell->work_area().value_or(WorkArea{});
  app.ui_scale = choose_ui_scale(window.scale_factor(), area);
  window.request_inner_size(show_size(layout, app.ui_scale));

  // Sound is ready by the time the face shows; this may wait for a stream.
  model.audio_handle.shared->ui_visible = true;
  wake_engine(model.audio_handle);
  model.window_active = true;
  model.window_visible = true;

  const WorkArea now_area = app.shell->work_area().value_or(WorkArea{});
  const std::optional<TrayRect> tray = from_tray ? app.tray_rect : std::nullopt;
  window.set_outer_position(show_position(layout, app.ui_scale, window.scale_factor(), now_area, tray));
  window.set_visible(true);
  redraw(app);
  window.focus();
  window.request_redraw();
}

void hide_window(App &app) {
  Model &model = app.model;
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
  if (!size) return;
  window.request_inner_size(*size);
  // The window grows and shrinks from a fixed top-left corner, moved only as
  // far as it takes to keep the new size on the screen.
  if (!app.restore_position) return;
  const double f = window.scale_factor();
  const WorkArea area = app.shell->work_area().value_or(WorkArea{});
  const WorkArea logical{area.left / f, area.top / f, area.right / f, area.bottom / f};
  window.set_outer_position_logical(inside_work_area(*app.restore_position, size->width, size->height, logical));
}

void set_layout(App &app, bool wide) {
  Model &model = app.model;
  if (model.saved.wide == wide) return;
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
  app.frame_inputs_changed = false;
  app.last_frame_at = app.shell->now();
  update_accessibility(app, false);
}

// ---------------------------------------------------------------------------
// Start-up pieces

std::string single_instance_message(std::span<const std::string> args) {
  return std::ranges::find(args, "--quit") != args.end() ? "quit" : "open";
}


std::vector<uint8_t> tray_icon_image(bool light_theme) {
  const uint8_t c = light_theme ? 26 : 242;
  // The 16.4-unit glyph centred in the 18-unit icon.
  const double o = (16.4 - 18.0) / 2.0;
  std::vector<uint8_t> pixels(kTrayIconSize * kTrayIconSize * 4);
  for (uint32_t i = 0; i < kTrayIconSize; ++i) {
    for (uint32_t j = 0; j < kTrayIconSize; ++j) {
      int covered = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double x = (j + (sx + 0.5) * 0.25) * 0.5 + o;
          const double y = (i + (sy + 0.5) * 0.25) * 0.5 + o;
          if (glyph_covers(x, y)) ++covered;
        }
      }
      uint8_t *p = &pixels[(i * kTrayIconSize + j) * 4];
      p[0] = p[1] = p[2] = c;
      p[3] = static_cast<uint8_t>(std::clamp(sat::round(covered * 0.0625 * 255.0), 0, 255));
    }
  }
  return pixels;
}

bool crash_folder_has_reports(const std::filesystem::path &folder) { return !list_crash_files(folder).empty(); }

