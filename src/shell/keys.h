// The main window's keyboard: the digit keys play the pads and hold the chord
// options, the arrows and two letters move the knob and toggle the bass,
// Space plays the take, Escape and two control shortcuts dismiss, drop or
// restore. Pads and options follow the physical key, so they sit in the same
// place on every layout; the letters follow the text the layout produces.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "music/model.h"

// Modifier bits of the shell's modifier state.
inline constexpr uint32_t kModShift = 0x4;
inline constexpr uint32_t kModControl = 0x20;
inline constexpr uint32_t kModAlt = 0x100;
inline constexpr uint32_t kModLogo = 0x800;

// The physical keys the keyboard map names; every other identified key is
// Other.
enum class PhysicalKey : uint8_t {
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  Tab, Space, ArrowUp, ArrowDown, Escape,
  Other,
};

// The physical key of an X keycode (the evdev code + 8); none below 8 (an
// event without a key carries 0). A numpad key is the same physical key whether
// NumLock is on or off.
std::optional<PhysicalKey> physical_key_from_x_keycode(uint32_t keycode);

struct KeyEvent {
  std::optional<PhysicalKey> key;   // none: unidentified
  std::optional<std::string> text;  // the character key's text; none for named and dead keys
  bool pressed = true;              // false: released
  bool repeat = false;              // auto-repeat
  uint32_t code = 0;                // the X keycode; 0 when the event has none
};

// The keys that are down, by X keycode. The window layer does not flag every
// auto-repeat: with detectable auto-repeat the X server repeats a held key as
// presses alone, which Qt leaves unflagged.
struct HeldKeys {
  std::vector<uint32_t> codes;
};

// Follows which keys are down and marks the press of a key that is already
// down as an auto-repeat. An event without a keycode passes as it is. The
// shell forgets every held key when the window loses the focus or hides,
// since the release then goes to another window.
KeyEvent follow_held_keys(HeldKeys &held, KeyEvent event);

// One keyboard event of the main window, with the shell's current modifier
// state; hide_window is the shell's, for Escape and Ctrl+W with nothing else
// to dismiss. An auto-repeated release (X sends one before every repeated
// press) is no release: a held key stays held. The release of a pad or
// option key lets go of it even when control, alt or the logo key went down
// after its press.
void on_key_event(Model &model, uint32_t modifiers, const KeyEvent &event,
                  const std::function<void()> &hide_window);

// A new modifier state m replaces the shell's `modifiers`; a change of shift
// holds or lets go of the ninths. Shift is followed only this way, never
// through the Shift keys' own events.
void on_modifiers_changed(Model &model, uint32_t &modifiers, uint32_t m);
