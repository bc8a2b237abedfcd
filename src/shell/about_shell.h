// The About window's seams: the window as the window system has it and the
// system's URL handler (the program's are Qt's, in shell/qt/qt_about_window).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "display/draw.h"
#include "shell/window_rules.h"

// The About window as the window system has it. Destroying it destroys the
// window.
class AboutShellWindow {
 public:
  virtual ~AboutShellWindow() = default;
  virtual double scale_factor() const = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void focus() = 0;
  // At a UI scale of 1.0.
  virtual void present(const DrawList &list) = 0;
  // Before the window goes: frees what the presenter keeps for it.
  virtual void release_surface() = 0;
};

struct AboutShell {
  // A hidden window with a title bar, not resizable, of that inner size;
  // null when none can be made. Empty: no About window is ever made.
  std::function<std::shared_ptr<AboutShellWindow>(LogicalSize inner)> create_window;
  // The system's URL handler; what it makes of the URL is its own affair.
  std::function<void(const std::string &url)> open_url;
};
