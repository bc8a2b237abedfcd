// The main window's pointer and wheel: the pads play while pressed, the knob
// turns by a rotary drag (or a vertical one from its centre) and resets on a
// double click, the key, tempo and volume buttons act on a click and change
// their value on a vertical drag, the take buttons open the save dialog on a
// click and drag the take out as a file when dragged, the right edge switches
// the layout, the pin button pins and the picker chooses the key. Hit testing
// uses the regions the last frame left in the DrawState.
//
// Positions are face pixels: the window's physical pixels divided by its
// scale factor and by the UI scale. Everything that needs the window system
// or an export comes in through PointerHooks, so this runs without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "display/draw.h"
#include "music/model.h"

// The button of a press; every other button is the shell's to ignore.
enum class PressButton : uint8_t { Left, Right };

// A press on a control, from the press to the next button release (or to the
// end of a file drag-out that it started).
struct PointerPress {
  Point at;      // the pointer at the press, in the window
  Point screen;  // the same on the screen, which stays put while the window moves
  HitTarget target;
  // The control's value at the press: tonic, bpm, volume, or the layout's
  // width for the edge; 0 otherwise.
  double start = 0.0;
  bool moved = false;        // a drag happened: the release is no click
  // The press already became a file drag-out, or its file could not be made.
  bool dragged_out = false;
};

// A knob drag, from the press on the knob to the release.
struct KnobDrag {
  double last_angle = 0.0;   // degrees, 0 straight up, clockwise
  double accumulated = 0.0;  // degrees turned since the press, kept near the ends
  int32_t start_knob = 0;
  double last_y = 0.0;
};

// Clicks in a row on one target.
struct ClickTracker {
  std::optional<HitTarget> last;
  double time_ms = 0.0;
  int32_t count = 0;
};

// What the pointer code keeps between events; the App holds it.
struct PointerState {
  std::optional<PointerPress> press;
  std::optional<KnobDrag> knob_drag;
  ClickTracker clicks;
  double wheel_accum = 0.0;  // pixel-wheel distance over the knob not yet turned into a step
};

// What the window layer tells at the moment of an event.
struct PointerWindow {
  // The window's outer position on the screen in face pixels (physical
  // position divided by the scale factor and the UI scale); zero when there
  // is no window or its position cannot be read.
  Point offset;
  // The window's scale factor; 1 without a window.
  double scale_factor = 1.0;
  // The system's double-click time in ms; 50 or less counts as unknown and
  // gives 400.
  double double_click_ms = 0.0;
};

// The shell's side of the pointer. Each hook is called only during the
// pointer call that needs it; an empty hook stands for a window or export
// that does not exist and does nothing.
struct PointerHooks {
  // Starts the system's move of the window with the pointer (a press on an
  // empty part of a pinned window); a failure to start is ignored.
  std::function<void()> start_window_move;
  // Applies a pin change already made to the model's `pinned` flag.
  std::function<void()> toggle_pin;
  // Switches to the wide (true) or tall layout.
  std::function<void(bool wide)> set_layout;
  // The take's file of that kind (Audio, Midi or Video), made now; none when
  // there is no take or the video is still rendering (asking starts it).
  std::function<std::optional<std::filesystem::path>(HitKind kind)> prepare_file;
  // Drags the file out of the window; returns when it is dropped or
  // cancelled. The press record ends when it returns.
  std::function<void(const std::filesystem::path &file)> start_drag_out;
  // The save dialog for the take in that kind (Audio, Midi or Video).
  std::function<void(HitKind kind)> save_take_dialog;
};

// A button press at the pointer. Any press outside the picker's own controls
// (and the key and tempo buttons) closes the picker; a right press does no
// more.
void on_pointer_down(PointerState &state, Model &model, DrawState &draw, const PointerHooks &hooks,
                     const PointerWindow &window, Point pointer, PressButton button);

// The pointer moved to `pointer`: the hover flags, then the drag of the
// pressed control.
void on_pointer_move(PointerState &state, Model &model, DrawState &draw, const PointerHooks &hooks,
                     const PointerWindow &window, Point pointer);

// A release of the left or right button: ends the press record, acting on it.
void on_pointer_up(PointerState &state, Model &model, DrawState &draw, const PointerHooks &hooks);

// The wheel's vertical delta at the pointer, positive away from the user: in
// pixels, or in lines (notches).
void on_wheel(PointerState &state, Model &model, const DrawState &draw, const PointerWindow &window,
              Point pointer, double delta, bool pixel);

// The pointer's angle around the centre of the first knob region, in
// degrees: 0 straight up, growing clockwise. Around (0, 0) without a knob.
double knob_angle(const std::vector<HitRegion> &regions, Point pointer);

// How many clicks in a row a click on this target now makes: the count goes
// on while each click follows the last on the same target within the
// double-click time (the system's when above 50 ms, else 400 ms).
int32_t count_clicks(ClickTracker &clicks, const HitTarget &target, double system_double_click_ms);

// Ends every drag in progress without acting on it: the press record, the
// knob drag, the volume touch and the resize drag. For hiding and losing the
// focus, after which the release may never come; the held pads and the
// sevenths pad are let go by release_all_pads.
void end_pointer_drags(PointerState &state, Model &model, DrawState &draw);
