/*
 * Turns the main window's key events into model changes. The route is physical_key_from_x_keycode
 * for the key, follow_held_keys for the repeat flag, then on_key_event, which trusts that flag to
 * tell a new press from a held key. Pads and options go by physical key and act on press and
 * release; letters and shortcuts go by text and act on presses. Shift reaches the model
 * separately, through on_modifiers_changed.
 */
#include "shell/keys.h"

#include <algorithm>

#include "music/controls.h"
#include "music/pads.h"
#include "music/take_playback.h"

namespace {

// X keycodes are the kernel's evdev key codes plus this.
constexpr uint32_t kEvdevOffset = 8;

// The codes follow the keyboard's rows, not the digits' values: 0 comes after 9 at code 11, and
// the numpad starts with its 7-8-9 row at 71. That is why this is a table and no arithmetic.
std::optional<PhysicalKey> evdev_key(uint32_t code) {
  switch (code) {
    case 1: return PhysicalKey::Escape;
    case 2: return PhysicalKey::Digit1;
    case 3: return PhysicalKey::Digit2;
    case 4: return PhysicalKey::Digit3;
    case 5: return PhysicalKey::Digit4;
    case 6: return PhysicalKey::Digit5;
    case 7: return PhysicalKey::Digit6;
    case 8: return PhysicalKey::Digit7;
    case 9: return PhysicalKey::Digit8;
    case 10: return PhysicalKey::Digit9;
    case 11: return PhysicalKey::Digit0;
    case 15: return PhysicalKey::Tab;
    case 57: return PhysicalKey::Space;
    case 71: return PhysicalKey::Numpad7;
    case 72: return PhysicalKey::Numpad8;
    case 73: return PhysicalKey::Numpad9;
    case 75: return PhysicalKey::Numpad4;
    case 76: return PhysicalKey::Numpad5;
    case 77: return PhysicalKey::Numpad6;
    case 79: return PhysicalKey::Numpad1;
    case 80: return PhysicalKey::Numpad2;
    case 81: return PhysicalKey::Numpad3;
    case 82: return PhysicalKey::Numpad0;
    case 103: return PhysicalKey::ArrowUp;
    case 108: return PhysicalKey::ArrowDown;
    default: return std::nullopt;
  }
}

// Shift is left out of the mask, so pads still play while shift holds the ninth.
bool plain(uint32_t modifiers) { return (modifiers & (kModControl | kModAlt | kModLogo)) == 0; }

// The degree pad 0..6 of Digit1..Digit7 and Numpad1..Numpad7.
std::optional<uint64_t> pad_of(PhysicalKey k) {
  // Relies on the enumerators standing in digit order: Digit5 gives pad 4. Keys 8, 9 and 0 fall
  // outside both ranges and are left to option_source.
  if (k >= PhysicalKey::Digit1 && k <= PhysicalKey::Digit7) {
    return static_cast<uint64_t>(k) - static_cast<uint64_t>(PhysicalKey::Digit1);
  }
  if (k >= PhysicalKey::Numpad1 && k <= PhysicalKey::Numpad7) {
    return static_cast<uint64_t>(k) - static_cast<uint64_t>(PhysicalKey::Numpad1);
  }
  return std::nullopt;
}

// The held option source of Space, 0, 8 and 9; null for every other key.
bool *option_source(Model &model, PhysicalKey k) {
  // Space and 0 have separate flags, so letting go of one does not clear the other's.
  switch (k) {
    case PhysicalKey::Space: return &model.strum_space;
    case PhysicalKey::Digit0:
    case PhysicalKey::Numpad0: return &model.strum_digit;
    case PhysicalKey::Digit8:
    case PhysicalKey::Numpad8: return &model.seventh_digit;
    case PhysicalKey::Digit9:
    case PhysicalKey::Numpad9: return &model.ninth_digit;
    default: return nullptr;
  }
}

// The text is exactly the one byte c.
bool one_byte(const std::optional<std::string> &text, char c) {
  return text && text->size() == 1 && (*text)[0] == c;
}

// Goes one layer at a time: an open picker is closed first, a take is dropped only with the picker
// closed, and the window hides only when neither is there.
void dismiss(Model &model, const std::function<void()> &hide_window) {
  if (model.picker_open) {
    model.picker_open = false;
  } else if (model.record_state == RecordState::TakePresent) {
    drop_take(model);
  } else {
    hide_window();
  }
}

void shortcut_check(Model &model, uint32_t modifiers, const KeyEvent &event,
                    const std::function<void()> &hide_window) {
  if (event.key == PhysicalKey::Escape) {
    dismiss(model, hide_window);
    return;
  }
  // Shift and the logo key may be held too.
  if ((modifiers & kModControl) == 0 || (modifiers & kModAlt) != 0) return;
  if (one_byte(event.text, 'w')) {
    dismiss(model, hide_window);
  } else if (one_byte(event.text, 'z')) {
    undo_drop_take(model);
  }
}

// Called only without control, alt and the logo key, so of shortcut_check's cases just Escape can
// still match from here.
void letter_check(Model &model, uint32_t modifiers, const KeyEvent &event,
                  const std::function<void()> &hide_window) {
  if (one_byte(event.text, 'e')) {
    // A held key acts once; its repeats are swallowed here and go no further.
    if (!event.repeat) step_knob(model);
  } else if (one_byte(event.text, 'b')) {
    if (!event.repeat) toggle_bass(model);
  } else {
    shortcut_check(model, modifiers, event, hide_window);
  }
}

}  // namespace

std::optional<PhysicalKey> physical_key_from_x_keycode(uint32_t keycode) {
  // Guards the unsigned subtraction below, which would wrap round for 0 to 7.
  if (keycode < kEvdevOffset) return std::nullopt;
  // Keycode 65 gives code 57, Space. A code outside the table must become Other and not none:
  // on_key_event drops events without a key, and the letters arrive as Other.
  return evdev_key(keycode - kEvdevOffset).value_or(PhysicalKey::Other);
}

KeyEvent follow_held_keys(HeldKeys &held, KeyEvent event) {
  // Events without a keycode cannot be told apart, so they are not tracked.
  if (event.code == 0) return event;
  const auto at = std::ranges::find(held.codes, event.code);
  if (event.pressed) {
    if (at != held.codes.end()) {
      // A known code is not added again, so each code is in the list at most once and one erase
      // removes it.
      event.repeat = true;
    } else {
      held.codes.push_back(event.code);
    }
  } else if (!event.repeat && at != held.codes.end()) {
    // A release flagged as a repeat does not get here: the code stays listed, and the press that
    // follows it is recognised as a repeat too.
    held.codes.erase(at);
  }
  return event;
}

void on_key_event(Model &model, uint32_t modifiers, const KeyEvent &event,
                  const std::function<void()> &hide_window) {
  if (!event.key) return;
  const PhysicalKey k = *event.key;
  const bool is_plain = plain(modifiers);

  // A release ends what its press began whatever is held by then: a
  // modifier pressed meanwhile must not leave a pad or an option stuck.
  const bool plays = is_plain || !event.pressed;
  if (const std::optional<uint64_t> pad = pad_of(k); pad && plays) {
    // Held keys repeat as release-press pairs on X: neither half is a new
    // press or a release of the held key.
    if (event.repeat) return;
    if (event.pressed) {
      press_pad(model, *pad);
    } else {
      release_pad(model, *pad);
    }
    return;
  }
  if (k == PhysicalKey::Tab) {
    if (event.repeat) return;
    model.seventh_tab = event.pressed;
    update_chord_modifiers(model, event.pressed);
    return;
  }
  if (bool *source = option_source(model, k); source && plays) {
    if (event.repeat) return;
    *source = event.pressed;
    update_chord_modifiers(model, event.pressed);
    // Space is both an option and the play key; its release only clears the option.
    if (k == PhysicalKey::Space && event.pressed && model.record_state == RecordState::TakePresent) {
      toggle_playback(model);
    }
    return;
  }
  if ((k == PhysicalKey::ArrowUp || k == PhysicalKey::ArrowDown) && is_plain) {
    // Repeats are not filtered here, so a held arrow asks for a further step each time.
    if (event.pressed) set_knob(model, model.saved.knob + (k == PhysicalKey::ArrowUp ? 1 : -1));
    return;
  }
  if (!event.pressed) return;
  if (is_plain) {
    letter_check(model, modifiers, event, hide_window);
  } else {
    shortcut_check(model, modifiers, event, hide_window);
  }
}

void on_modifiers_changed(Model &model, uint32_t &modifiers, uint32_t m) {
  // Only a change of the shift bit touches the chord: going from 0x4 to 0x24 adds control and
  // leaves the ninth held.
  if ((m & kModShift) != (modifiers & kModShift)) {
    const bool shift = (m & kModShift) != 0;
    model.ninth_shift = shift;
    update_chord_modifiers(model, shift);
  }
  // Stored last, since the comparison above needs the old state.
  modifiers = m;
}
