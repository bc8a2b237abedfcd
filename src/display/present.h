// Putting a finished draw list on a window. Every command is fingerprinted and
// compared with the window's previous frame, so that only the 32-pixel tiles
// that changed are rendered again; the window's whole frame is kept here, and
// only the changed rectangles are copied to the window's surface and shown.
//
// Everything runs on the thread that owns the window: the frame caches and
// surfaces are kept per thread, and a present from any other thread renders
// into that thread's own cache and shows nothing. No locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "display/draw.h"

class QWindow;

// One command's fingerprint. kind: 0 a drawing command, 1 PushLayer, 2 PopLayer.
struct CommandStamp {
  Rect bounds;  // draw_command_bounds, logical pixels
  uint64_t hash = 0;
  uint8_t kind = 0;

  bool operator==(const CommandStamp &) const = default;
};

// SipHash-1-3 (both keys zero) over every field of the command that changes
// its pixels, so that two commands with equal hashes paint alike.
CommandStamp command_stamp(const DrawCommand &command);

inline constexpr uint32_t kTileSize = 32;

// Physical pixels to render again and send.
struct DirtyRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;

  bool operator==(const DirtyRect &) const = default;
};

// The rectangles of tiles, none overlapping another, in which a frame of
// width x height physical pixels drawn from the list stamped `now` differs
// from one drawn from the list stamped `old`, at the scale: the tiles that
// the old and the new bounds of every changed command touch. None when the
// lists cannot be compared command by command (other lengths, or another
// kind of command at some place) or the frame is empty.
std::optional<std::vector<DirtyRect>> changed_tiles(std::span<const CommandStamp> old,
                                                    std::span<const CommandStamp> now, uint32_t width,
                                                    uint32_t height, double scale);

// The indices of the flags equal to 1, ascending.
std::vector<int32_t> dirty_tile_indices(std::span<const uint8_t> flags);

// Where a window's pixels go: a buffer on the window's side that keeps what
// was sent until it is sent again, and puts parts of it on the screen. Used on
// the window's owner thread only.
class WindowSurface {
 public:
  virtual ~WindowSurface() = default;
  // Copies the rectangles of the frame (width x height pixels of premultiplied
  // RGBA, rows top to bottom) into the buffer.
  virtual void send(const uint8_t *frame, uint32_t width, uint32_t height, std::span<const DirtyRect> rects) = 0;
  // Shows what the buffer holds within the area.
  virtual void flush(const DirtyRect &area) = 0;
};

// A window's identity as the presenter's caches know it.
using WindowHandle = std::uintptr_t;

// What the presenter reads from a window at each present.
struct PresentTarget {
  WindowHandle handle = 0;
  std::thread::id owner;      // the thread that owns the window
  double scale_factor = 1.0;  // the display's
  bool decorated = false;     // title bar and frame: never presented incrementally
  uint32_t width = 0;         // client area, physical pixels
  uint32_t height = 0;
  // A surface of width x height physical pixels for the window; null when
  // none can be made. Called on the owner thread during a present only.
  std::function<std::unique_ptr<WindowSurface>(uint32_t width, uint32_t height)> make_surface;
};

// Renders what changed since the window's last present from this thread and,
// on the owner thread, shows it. The scale is the window's scale factor times
// ui_scale. A client area that is empty, or larger than 65535 pixels a side
// (more than the rasteriser renders, and than any X11 window can be),
// presents nothing.
void present_window_frame(const PresentTarget &window, std::span<const DrawCommand> commands, double ui_scale);

// On the owner thread only: frees the window's surface and forgets its frame,
// so that its next present makes a new surface and sends the whole frame.
void release_window_surface(WindowHandle handle, std::thread::id owner);

// On the owner thread only: shows the window's whole surface again without
// rendering (the display server keeps no pixels for a window that was
// covered or unmapped). Nothing when the window has no surface.
void reflush_window_surface(WindowHandle handle, std::thread::id owner);

// Frees every surface and frame of the calling thread. A thread's exit does
// this too, but surfaces on the GUI thread must go before the application
// object does: call it then.
void release_window_surfaces();

// The same for a Qt window, presented through a QBackingStore, with the
// window's size, device pixel ratio, frame flag and thread. Call them on the
// window's thread (Qt windows are not to be read from elsewhere); a
// frameless window needs an 8-bit alpha format, set before it is created, for
// its frame's alpha to reach the screen. Release a window's surface before
// the window is destroyed.
void present_window_frame(QWindow &window, std::span<const DrawCommand> commands, double ui_scale);
void release_window_surface(QWindow &window);
// For the window's expose events.
void reflush_window_surface(QWindow &window);
