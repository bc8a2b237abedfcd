// The arithmetic of the main window's size and place: the UI scale chosen for
// the screen it is shown on, where it pops up next to the tray icon, when a
// resize is due, and when a tray click may reopen it. Plain numbers and
// rectangles in, plain numbers out; the window layer applies the results.
#pragma once

#include <cstdint>
#include <optional>

#include "display/draw.h"

// The primary monitor's desktop area not covered by the taskbar, in physical
// pixels. The defaults are what is used when the system cannot tell.
struct WorkArea {
  double left = 0.0;
  double top = 0.0;
  double right = 1920.0;
  double bottom = 1040.0;

  bool operator==(const WorkArea &) const = default;
};

// The tray icon's rectangle as the tray reports it, in physical pixels.
struct TrayRect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;

  bool operator==(const TrayRect &) const = default;
};

// A window position in physical pixels.
struct WindowPosition {
  int32_t x = 0;
  int32_t y = 0;

  bool operator==(const WindowPosition &) const = default;
};

// An inner size request in logical pixels.
struct LogicalSize {
  int32_t width = 0;
  int32_t height = 0;

  bool operator==(const LogicalSize &) const = default;
};

// The factor by which the face is scaled on a monitor of this scale factor
// and work area: 1 unless the tall face would take more than three quarters
// of the work area's height; then the largest physical scale in sixteenths
// that fits, but never below 0.72 of the scale factor (rounded up to a
// sixteenth). A scale factor or work area that is not positive, or NaN,
// gives 1. Always in [0.72, 1].
double choose_ui_scale(double scale_factor, const WorkArea &area);

// The logical inner size the window of this layout is given when shown,
// rounded half away from zero and saturated.
LogicalSize show_size(Layout layout, double ui_scale);

// Where the window of this layout, UI scale and scale factor goes when shown:
// centred 12 logical pixels above the work area's bottom, or, given the tray
// icon's rectangle, next to the icon on the taskbar's side; always kept 8
// logical pixels inside the work area (the left and top margins win over the
// right and bottom ones). Rounded half away from zero and saturated; NaN
// gives 0.
WindowPosition show_position(Layout layout, double ui_scale, double scale_factor, const WorkArea &area,
                             std::optional<TrayRect> tray);

// The logical inner size for a (possibly animated) layout geometry at this UI
// scale, when the window's physical inner size is a quarter of a logical
// pixel or more away from it (a size that cannot be compared counts as
// away); none when the window already has it. Rounded half away from zero and
// saturated; NaN gives 0.
std::optional<LogicalSize> fit_size(const LayoutGeometry &geometry, double ui_scale, double scale_factor,
                                    double inner_width, double inner_height);

// The top-left corner nearest to top_left at which a window of this size lies
// inside the work area, all in the same units: after a layout switch the
// window grows from where it was, and must not grow off the screen. On an
// axis where the window is larger than the work area it keeps to the work
// area's left or top edge.
Point inside_work_area(Point top_left, double width, double height, const WorkArea &area);

// A tray click shows a hidden window only when more than this long has
// passed since the window hid on losing focus: the click that took the focus
// away must not reopen it.
inline constexpr double kTrayReopenGuardMs = 400.0;

// Whether a tray click at now_ms may show the window hidden at hide_ms (both
// on the process clock; kNeverMs when it never hid on focus loss).
bool tray_click_may_show(double now_ms, double hide_ms);
