// The running instance's one record: the model, the fonts, the window, the
// tray icon and the accessibility adapter from the first resume on, the
// pointer, the keys and the seams of the exports, the update checks, the
// About window and the crash prompt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/draw.h"
#include "display/text.h"
#include "export/take_out.h"
#include "music/model.h"
#include "shell/a11y_adapter.h"
#include "shell/about_shell.h"
#include "shell/app_event_proxy.h"
#include "shell/crash_report.h"
#include "shell/keys.h"
#include "shell/pointer.h"
#include "shell/tray_menu.h"
#include "shell/window_rules.h"
#include "shell/window_system.h"
#include "sound/audio_shared.h"
#include "update/update_check.h"

struct Tray {
  std::unique_ptr<TrayIcon> icon;
  std::vector<TrayMenuItem> menu_cache;  // what the icon's menu was built from
};

// The App's record of the About window.
struct AboutWindow {
  std::shared_ptr<AboutShellWindow> window;  // null while none is open
  double opened_ms = 0.0;  // the face's time origin (millis_since_start)
  Point pointer;           // last pointer position over it, logical pixels
  Rect link_rect;          // the web address as last drawn, logical pixels
};

struct App {
  Model model;
  // Built on first use (app_text): setting fonts up takes a while, and the
  // tray icon, all that a start shows, needs none.
  std::optional<TextContext> text;
  DrawState draw_state;
  EventProxy proxy;
  Shell *shell = nullptr;  // outlives the App

  std::shared_ptr<MainWindow> window;  // from the first resume on
  std::optional<Tray> tray;            // none when the icon could not be made
  std::unique_ptr<A11yAdapter> a11y_adapter;  // from the first resume on
  std::string a11y_signature;  // of the last tree published; empty: publish a whole one
  std::optional<uint64_t> a11y_focus;  // the node a reader focused last

  double ui_scale = 1.0;
  std::optional<TrayRect> tray_rect;
  std::optional<Point> restore_position;  // logical
  double hide_ms = kNeverMs;               // last hide on losing focus
  Instant timers_at;
  Instant last_frame_at;
  // Something the face reads may have changed since the last frame was built:
  // an event was handled or the model's timers ran on a dirty model.
  bool frame_inputs_changed = true;

  Point pointer;  // face pixels
  PointerState pointer_state;
  uint32_t modifiers = 0;  // kMod* bits
  HeldKeys held_keys;
  bool modal = false;      // a modal dialog of the program is open
  TakeExport take_export;  // empty seams: no dialog, no drag
  std::optional<UpdateEnv> updates;  // none: no update checks

  AboutWindow about;
  AboutShell about_shell;  // empty seams: no About window
  Instant about_frame_at;

  // What the question after a start that found crash reports needs from the
  // desktop; the toolkit's, set before the first resume.
  CrashPromptSeams crash_prompt;
};

// The App's fonts, built on the first call.
TextContext &app_text(App &app);

App new_app_state(Model model, EventProxy proxy, Shell &shell);
