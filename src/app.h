// The running instance's one record, the events other threads send it, and
// the event loop's handler: window events, user events, the about-to-wait
// step with its frame pacing, showing, hiding, sizing and drawing the main
// window, and the first resume that creates the window, the tray icon and
// the shell's threads.
//
// The window system is reached only through the seams below (the main
// window, the tray icon and the shell), so that everything here runs without
// a display; the program's seams are Qt's.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_a11y.h"
#include "app_about.h"
#include "draw.h"
#include "keys.h"
#include "midi.h"
#include "model.h"
#include "pointer.h"
#include "take_out.h"
#include "text.h"
#include "tray_menu.h"
#include "update_check.h"
#include "window_rules.h"

struct App;

using Instant = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------------------
// User events and the way to send them

struct AppEvent;
class EventLoopLink;

// Copies may be used from any thread.
class EventProxy {
 public:
  explicit EventProxy(std::shared_ptr<EventLoopLink> link) : link_(std::move(link)) {}
  // Hands the event to the loop; gives it back when the loop has ended.
  std::expected<void, AppEvent> send(AppEvent event) const;

 private:
  std::shared_ptr<EventLoopLink> link_;
};

// The forwarding closures of the MIDI input, the tray icon and its menu: each
// only sends its event, and an event that cannot be sent is dropped.
void forward_midi_event(const EventProxy &proxy, const MidiEvent &event);

// How the tray reports a click on its icon.
enum class TrayActivation : uint8_t {
  LeftDown,     // the left button went down on the icon
  LeftUp,       // and came up again: the click
  DoubleClick,  // the second press of a double click
  Context,      // the right button
  Middle,
  Other,
};
// Only the left button's release becomes TrayClick.
void forward_tray_click(const EventProxy &proxy, TrayActivation activation, TrayRect rect);
void forward_menu_item(const EventProxy &proxy, std::string_view id);

// ---------------------------------------------------------------------------
// Seams over the window system

// The main window. Sizes and positions are physical pixels unless they say
// logical (physical divided by the scale factor).
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual double scale_factor() const = 0;
  virtual double inner_width() const = 0;
  virtual double inner_height() const = 0;
  virtual void request_inner_size(LogicalSize size) = 0;
  // None when it cannot be read.
  virtual std::optional<WindowPosition> outer_position() const = 0;
  virtual void set_outer_position(WindowPosition position) = 0;
  virtual void set_outer_position_logical(Point position) = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void focus() = 0;
  virtual void set_always_on_top() = 0;
  // The system's move of the window with the pointer, until the button is
  // released.
  virtual void start_move() = 0;
  // The layer answers with a RedrawRequested window event.
  virtual void request_redraw() = 0;
  virtual void present(const DrawList &list, double ui_scale) = 0;
  // The next present builds a fresh surface and sends the whole frame.
  virtual void release_surface() = 0;
};

// The notification-area icon; it reports clicks and chosen menu items
// through the forwarding closures it was made with.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const TrayMenuBuilder &menu_builder() = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // The monotonic clock of the pacing.
  virtual Instant now() = 0;
  // Hidden, undecorated, not resizable, per-pixel alpha, off the taskbar.
  virtual std::expected<std::shared_ptr<MainWindow>, std::string> create_main_window(LogicalSize size) = 0;
  // Null when no icon can be made. Clicks go to forward_tray_click and menu
  // choices to forward_menu_item with the proxy.
  virtual std::unique_ptr<TrayIcon> create_tray_icon(std::span<const uint8_t> rgba, const std::string &tool_tip,
                                                     const EventProxy &proxy) = 0;
  virtual bool system_uses_light_theme() = 0;
  // The longest gap between the clicks of a double click, in ms.
  virtual double double_click_ms() = 0;
  // None when the system cannot tell.
  virtual std::optional<WorkArea> work_area() = 0;
  virtual void exit_loop() = 0;
  // Listens for second starts on the thread "single-instance", handing each
  // message to post; false when it could not be started.
  virtual bool start_single_instance_server(std::function<void(std::string)> post) = 0;
  // The accessibility adapter bound to the main window, which must outlive
  // it; its requests arrive as Accessibility events through the proxy.
  virtual std::unique_ptr<A11yAdapter> create_a11y_adapter(MainWindow &window, const EventProxy &proxy) = 0;
  // Gives the system back what drawing the window took and a hidden one no
  // longer needs: worker threads that sit idle, with their caches, and heap
  // memory that is free.
  virtual void give_back_memory() = 0;
};

// ---------------------------------------------------------------------------
// The App

struct Tray {
  std::unique_ptr<TrayIcon> icon;
  std::vector<TrayMenuItem> menu_cache;  // what the icon's menu was built from
};

enum class PointerButton : uint8_t { Left, Right, Other };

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
};

// The App's fonts, built on the first call.
TextContext &app_text(App &app);

App new_app_state(Model model, EventProxy proxy, Shell &shell);

struct AppEvent {
  // Work that must change the App, run on the main thread.
  struct Run {
    std::move_only_function<void(App &)> run;
  };
  struct MidiNote {
    uint32_t note = 0;      // 0..127
    uint32_t velocity = 0;  // 1..127
    int32_t pad = -1;       // scale degree 0..6, -1 for a note without one
  };
  // From the accessibility adapter.
  struct Accessibility {
    struct InitialTree {};
    struct Deactivated {};
    struct Action {
      A11yAction action = A11yAction::Click;
      uint64_t node = 0;
    };
    std::variant<InitialTree, Deactivated, Action> kind;
  };
  struct MidiSources {
    uint64_t count = 0;
  };
  struct TrayClick {
    TrayRect rect;  // physical pixels
  };
  struct MenuItem {
    std::string id;
  };
  // From a second instance: "open" or "quit".
  struct Message {
    std::string text;
  };
  std::variant<Run, MidiNote, Accessibility, MidiSources, TrayClick, MenuItem, Message> value;
};

// Where a proxy's events go while the loop runs. The loop's side detaches it
// when the loop has ended; from then on every send gives its event back.
class EventLoopLink {
 public:
  // post hands an event to the loop and wakes it, from any thread, without
  // blocking.
  explicit EventLoopLink(std::function<void(AppEvent)> post);
  EventLoopLink(const EventLoopLink &) = delete;
  EventLoopLink &operator=(const EventLoopLink &) = delete;

  std::expected<void, AppEvent> send(AppEvent event);
  // After it returns no post is running and none starts again.
  void detach();

 private:
  std::mutex mutex_;
  std::function<void(AppEvent)> post_;  // empty once detached
};

// ---------------------------------------------------------------------------
// Dispatch

struct WindowEvent {
  struct FocusGained {};
  struct FocusLost {
    // The App's modal flag when the loss arrived: a dialog or drag of the
    // program runs a loop of its own, and what arrives meanwhile reaches the
    // App only after it has closed.
    bool while_modal = false;
  };
  struct Key {
    KeyEvent event;
  };
  struct ModifiersChanged {
    uint32_t modifiers = 0;
  };
  struct CursorMoved {
    double x = 0.0;  // physical pixels in the window
    double y = 0.0;
  };
  struct Wheel {
    double delta = 0.0;  // vertical, positive away from the user
    bool pixel = false;  // a pixel delta rather than lines
  };
  struct MouseButton {
    PointerButton button = PointerButton::Left;
    bool pressed = false;
  };
  struct RedrawRequested {};
  // The window's close box; the main window ignores it.
  struct CloseRequested {};
  // Resize, move and the rest: nothing happens.
  struct Other {};
  std::variant<FocusGained, FocusLost, Key, ModifiersChanged, CursorMoved, Wheel, MouseButton,
               RedrawRequested, CloseRequested, Other>
      value;
};

// The first call creates the hidden window and the tray icon and starts the
// single-instance server; later calls do nothing.
void app_resumed(App &app);
void app_window_event(App &app, const WindowEvent &event);
void app_user_event(App &app, AppEvent event);

// The loop's wait after the about-to-wait step: for the next event, or until
// an instant at the latest.
struct ControlFlow {
  std::optional<Instant> wait_until;  // none: until the next event
  bool operator==(const ControlFlow &) const = default;
};

inline constexpr std::chrono::nanoseconds kTimerInterval{8'333'000};
inline constexpr std::chrono::nanoseconds kFastFrame{16'667'000};
inline constexpr std::chrono::nanoseconds kSlowFrame{33'333'000};

// Tray menu, model timers, the paced frames of the main and the About
// window, and how long the loop may sleep.
ControlFlow app_about_to_wait(App &app);

// ---------------------------------------------------------------------------
// The main window

void show_window(App &app, bool from_tray);
void hide_window(App &app);
void fit_window(App &app, double now_ms);
void set_layout(App &app, bool wide);
// After the caller has flipped the model's pinned flag.
void toggle_pin(App &app);
void redraw(App &app);

// ---------------------------------------------------------------------------
// Start-up pieces

// "quit" when any argument (the program name left out) is exactly "--quit",
// else "open".
std::string single_instance_message(std::span<const std::string> args);

inline constexpr uint32_t kTrayIconSize = 36;
// The tray icon: a small piano keyboard, 36 x 36 straight RGBA pixels, rows
// top to bottom, near-black on a light theme and light grey otherwise.
std::vector<uint8_t> tray_icon_image(bool light_theme);

// Whether the crash folder holds a report of an earlier run ("ended-",
// "panic-" or "fault-" files).
bool crash_folder_has_reports(const std::filesystem::path &folder);

