// What a picture is made of before it becomes pixels: draw commands with their
// paths, transforms and colours, the shape builders the face and the video
// share, and the face's layout geometry, easing, hit regions and the state the
// drawing keeps from frame to frame. Plain values only: no window, no
// rasteriser, no clock (every time is passed in).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// ---------------------------------------------------------------------------
// Points, rectangles, colours and transforms (logical pixels)

struct Point {
  double x = 0.0;
  double y = 0.0;

  bool operator==(const Point &) const = default;
};

struct Rect {
  double x0 = 0.0;
  double y0 = 0.0;
  double x1 = 0.0;
  double y1 = 0.0;

  bool operator==(const Rect &) const = default;
};

// Straight (not premultiplied) colour, each channel 0..1.
struct Rgba {
  float r = 0.0f;
  float g = 0.0f;
  float b = 0.0f;
  float a = 1.0f;

  bool operator==(const Rgba &) const = default;
};

// A 0xRRGGBB word as a colour; the bits above 0xFFFFFF are ignored.
Rgba to_rgba(uint32_t word, float alpha = 1.0f);

// x' = a*x + c*y + e, y' = b*x + d*y + f. The default is the identity.
struct Transform2D {
  double a = 1.0;
  double b = 0.0;
  double c = 0.0;
  double d = 1.0;
  double e = 0.0;
  double f = 0.0;

  bool operator==(const Transform2D &) const = default;
};

// t1 * t2 applies t2 first.
Transform2D operator*(const Transform2D &t1, const Transform2D &t2);
Point apply(const Transform2D &t, Point p);

Transform2D translate(double tx, double ty);
Transform2D scale(double s);
// Radians; a positive angle turns clockwise on the y-down screen.
Transform2D rotate(double theta);
Transform2D scale_about(double s, Point centre);
Transform2D rotate_about(double theta, Point centre);

// ---------------------------------------------------------------------------
// Paths

struct MoveTo {
  Point p;
  bool operator==(const MoveTo &) const = default;
};
struct LineTo {
  Point p;
  bool operator==(const LineTo &) const = default;
};
// Quadratic Bézier: control p1, end p2.
struct QuadTo {
  Point p1, p2;
  bool operator==(const QuadTo &) const = default;
};
// Cubic Bézier: controls p1 and p2, end p3.
struct CurveTo {
  Point p1, p2, p3;
  bool operator==(const CurveTo &) const = default;
};
struct ClosePath {
  bool operator==(const ClosePath &) const = default;
};

// The variant index is the element's kind code (0 MoveTo ... 4 ClosePath).
using PathElement = std::variant<MoveTo, LineTo, QuadTo, CurveTo, ClosePath>;
using Path = std::vector<PathElement>;

// A rectangle with continuous (superellipse-like) corners: 18 elements. The
// radius is limited so that the corners fit the sides.
Path continuous_rounded_rect(const Rect &rect, double radius);

Path rect_path(double x0, double y0, double x1, double y1);

// Four quarter arcs clockwise from (cx + r, cy), closed.
Path circle_path(Point centre, double r);

// Circular corners, the radius limited to half the smaller side; closed.
Path rounded_rect_path(double x0, double y0, double x1, double y1, double r);

// An open circular arc (radians, positive sweep clockwise) as its own subpath:
// a MoveTo to the arc's start, then its curves. A zero or non-finite sweep
// leaves the bare MoveTo.
Path arc_path(Point centre, double r, double start, double sweep);

// The same arc's curves only, continuing the current subpath of `path`: for
// shapes whose outline runs into the arc, such as a wedge built as
// MoveTo(centre), LineTo(arc start), append_arc, ClosePath. The caller's
// last point must be the arc's start. A zero or non-finite sweep appends
// nothing.
void append_arc(Path &path, Point centre, double r, double start, double sweep);

// ---------------------------------------------------------------------------
// Draw commands

enum class FillRule : uint8_t { NonZero = 0, EvenOdd = 1 };
enum class LineJoin : uint8_t { Bevel = 0, Miter = 1, Round = 2 };
enum class LineCap : uint8_t { Butt = 0, Square = 1, Round = 2 };

// The defaults are the face's stroke.
struct StrokeStyle {
  double width = 1.3;
  double miter_limit = 4.0;
  std::vector<double> dashes;  // empty: solid
  double dash_offset = 0.0;
  LineJoin join = LineJoin::Round;
  LineCap start_cap = LineCap::Round;
  LineCap end_cap = LineCap::Round;

  bool operator==(const StrokeStyle &) const = default;
};

// A font inside a glyph run. The bytes are shared and never change; blob_id
// names them for glyph caches.
struct FontData {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  uint64_t blob_id = 0;
  uint32_t face_index = 0;

  bool operator==(const FontData &) const = default;
};

// One glyph at its baseline origin, in the run's own space.
struct Glyph {
  uint32_t id = 0;
  float x = 0.0f;
  float y = 0.0f;

  bool operator==(const Glyph &) const = default;
};

// Shared, read-only pixels of an image command: premultiplied RGBA8, rows top
// to bottom. Made only through make_image, so that every distinct image has
// its own id (which, unlike an address, is never reused).
struct RgbaImage {
  uint64_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
};

// Null when pixels does not hold width * height * 4 bytes.
std::shared_ptr<const RgbaImage> make_image(uint32_t width, uint32_t height,
                                            std::vector<uint8_t> pixels);

struct Fill {
  Path path;
  Transform2D transform;
  Rgba colour;
  FillRule rule = FillRule::NonZero;

  bool operator==(const Fill &) const = default;
};

struct Stroke {
  Path path;
  StrokeStyle style;
  Transform2D transform;
  Rgba colour;

  bool operator==(const Stroke &) const = default;
};

// Everything up to the matching PopLayer is clipped to the transformed clip
// path and composited at the opacity.
struct PushLayer {
  Path clip;
  Transform2D transform;
  float opacity = 1.0f;

  bool operator==(const PushLayer &) const = default;
};

struct PopLayer {
  bool operator==(const PopLayer &) const = default;
};

struct GlyphRun {
  std::vector<Glyph> glyphs;
  FontData font;
  Transform2D transform;
  Rgba colour;
  double outline_width = 0.0;  // above 0: the outlines are stroked too, emboldening
  float font_size = 0.0f;      // pixels per em

  bool operator==(const GlyphRun &) const = default;
};

struct Image {
  std::shared_ptr<const RgbaImage> image;
  float opacity = 1.0f;
  uint32_t sampling = 0;  // quality and edge modes, encoded as the rasteriser defines
  Rect destination;
  Transform2D transform;

  bool operator==(const Image &) const = default;
};

// The variant index is the command's kind (0 Fill ... 5 Image).
using DrawCommand = std::variant<Fill, Stroke, PushLayer, PopLayer, GlyphRun, Image>;
// One picture in paint order. Every PushLayer has its PopLayer in the same list.
using DrawList = std::vector<DrawCommand>;

// Every glyph run of the program strokes its outlines this wide.
inline constexpr double kGlyphOutlineWidth = 0.35;

void push_glyph_run(DrawList &list, FontData font, const Transform2D &transform, Rgba colour,
                    float font_size, std::vector<Glyph> glyphs);

// A Fill of continuous_rounded_rect(rect, 6) in the opaque colour word.
void fill_rounded_rect(DrawList &list, const Rect &rect, uint32_t colour);

// ---------------------------------------------------------------------------
// Layout geometry

enum class Layout : uint8_t { Tall = 0, Wide = 1 };

// The sizes of one layout, in logical pixels. The screen always sits at
// (12, 12); pads and knob lie on a 3 by 3 grid of pitch pad_size + 8 from the
// grid origin; the controls row is 28 tall.
struct LayoutGeometry {
  double window_width = 0.0;
  double window_height = 0.0;
  double screen_size = 0.0;
  double pad_size = 0.0;
  double grid_x = 0.0;
  double grid_y = 0.0;
  double controls_y = 0.0;  // top of the controls row
  Layout layout = Layout::Tall;

  bool operator==(const LayoutGeometry &) const = default;
};

inline constexpr double kLayoutSwitchMs = 280.0;

// The geometry to draw and size the window with at now_ms: the requested
// layout, or on its way there within kLayoutSwitchMs after a switch from
// `previous` at switch_ms.
LayoutGeometry layout_geometry(Layout layout, std::optional<Layout> previous, double switch_ms,
                               double now_ms);

// The CSS cubic-bezier timing function through (x1, y1), (x2, y2) at progress
// t, for 0 < t < 1 (callers settle the ends themselves).
double ease_cubic_bezier(double x1, double y1, double x2, double y2, double t);

// ---------------------------------------------------------------------------
// Hit regions

// The value is each kind's tag.
enum class HitKind : uint8_t {
  Screen,
  Pad,
  Tab,  // the sevenths pad
  Knob,
  Record,
  Play,
  Audio,
  Midi,
  Video,
  DropTake,
  Key,
  Bpm,
  Volume,
  Pin,
  PickerMode,
  PickerKey,
  Picker,  // the picker panel's background
  Edge,    // the resize strip and the corner grip
};

struct HitTarget {
  HitKind kind = HitKind::Screen;
  // Pad: the pad index 0..6; PickerMode: 1 for minor, 0 for major; PickerKey:
  // the pitch class 0..11. Ignored by every other kind.
  uint64_t value = 0;

  static HitTarget pad(uint64_t index) { return {HitKind::Pad, index}; }
  static HitTarget picker_mode(bool minor) { return {HitKind::PickerMode, minor ? 1u : 0u}; }
  static HitTarget picker_key(uint32_t pitch_class) { return {HitKind::PickerKey, pitch_class}; }

  // Kinds equal and, for Pad, PickerMode and PickerKey, values equal.
  friend bool operator==(const HitTarget &a, const HitTarget &b);
};

// "Knob", "Pad(3)", "PickerMode(true)", "PickerKey(11)".
std::string debug_text(const HitTarget &target);

// The rectangle holds its left and top edges, not its right and bottom ones.
struct HitRegion {
  Rect rect;
  HitTarget target;
};

bool contains(const Rect &rect, double x, double y);

// The target of the last region (the one drawn on top) that holds the point.
std::optional<HitTarget> hit_test(const std::vector<HitRegion> &regions, double x, double y);

// ---------------------------------------------------------------------------
// Draw state

enum class SweepKind : uint8_t { Normal = 0, Fast = 1 /* knob held */, Idle = 2 };

// What the face keeps from frame to frame; times are milliseconds on the
// process clock. The defaults are the state before the first frame.
struct DrawState {
  bool knob_angle_known = false;
  double knob_angle = 0.0;  // degrees, as drawn last frame
  bool knob_fading = false;
  uint32_t fade_start_colour = 0;  // 0xRRGGBB
  double fade_start_ms = 0.0;
  bool key_button_known = false;  // this frame drew the key button at key_button
  Rect key_button;
  std::vector<HitRegion> regions;  // this frame's, in paint order
  std::array<bool, 8> pad_pressed{};  // as of last frame, per pad index
  std::optional<Layout> previous_layout;  // before the last switch; none: no animation
  double layout_switch_ms = 0.0;
  double knob_sweep_from = 0.0;  // degrees
  double knob_sweep_to = 0.0;    // degrees
  double knob_sweep_start_ms = 0.0;
  SweepKind knob_sweep_kind = SweepKind::Idle;
  std::optional<HitTarget> hover;  // the picker button under the pointer
  std::array<double, 8> pad_press_ms{};  // when each pad was first seen pressed
  bool edge_hover = false;
  bool resize_drag = false;
  bool animating = false;  // a face animation ran during the last frame
};
