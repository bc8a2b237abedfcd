// What the window system reports to a window of the App: focus, keys, the
// pointer, redraw requests and the close box.
#pragma once

#include <cstdint>
#include <variant>

#include "shell/keys.h"

enum class PointerButton : uint8_t { Left, Right, Other };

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
