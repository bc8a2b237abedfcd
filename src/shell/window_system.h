// The seams over the window system: the main window, the tray icon and the
// shell that makes them. Everything behind them runs without a display; the
// program's seams are Qt's (shell/qt).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "display/draw.h"
#include "shell/a11y_adapter.h"
#include "shell/tray_menu.h"
#include "shell/window_rules.h"

class EventProxy;

using Instant = std::chrono::steady_clock::time_point;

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
