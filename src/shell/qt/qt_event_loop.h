// The App's event loop over Qt: the application object, user events through
// Qt's event queue, the main window, the tray icon with its menu and the
// clock, as the seams of window_system.h.
#pragma once

#include <memory>

#include "music/model.h"
#include "shell/app_event_proxy.h"
#include "sound/piano_loader.h"

// Forces the X11 platform unless the user chose one, and keeps the
// accessibility bridge on (qt_a11y_bridge.h). Changes the environment, so it runs
// first in main, before any other thread starts.
void choose_qt_platform();

class QtEventLoop {
 public:
  // Creates the application object, on X11 (xcb) unless QT_QPA_PLATFORM
  // names another platform. Closing the last window does not end the loop.
  QtEventLoop(int &argc, char **argv);
  ~QtEventLoop();
  QtEventLoop(const QtEventLoop &) = delete;
  QtEventLoop &operator=(const QtEventLoop &) = delete;

  // Events sent through it wait for run() to hand them to the App; once
  // run() has returned, every send gives its event back.
  EventProxy proxy() const;

  // Builds the App around the model and runs the loop until a handler asks
  // it to exit; the first pass of the loop is the App's resume. The rate
  // query readies the piano for exports, on the main thread. Returns the
  // loop's exit code.
  int run(Model model, DefaultRateQuery default_rate);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
